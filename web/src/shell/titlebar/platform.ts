import { ref, type Ref } from 'vue'
import { osType } from '@/host/os'

let type: Ref<string | undefined> | undefined

/** The operating-system type ("windows", "macos", "linux", ...), once the host has answered. */
export function useOsType(): Ref<string | undefined> {
  if (type) return type
  const t = ref<string>()
  osType().then((v) => (t.value = v), () => {})
  type = t
  return t
}
