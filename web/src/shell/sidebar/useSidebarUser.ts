// Where the sidebar reads the current user and the connection flag. The
// simulation state store is not built yet; until it is, there is no user.
import { ref, type Ref } from 'vue'

export interface SidebarUser {
  name: string
  avatar?: string
}

export interface SidebarUserSource {
  user: Ref<SidebarUser | undefined>
  isConnected: Ref<boolean>
}

let source: () => SidebarUserSource = () => ({ user: ref(undefined), isConnected: ref(false) })

export function useSidebarUser(): SidebarUserSource {
  return source()
}

/** Points the sidebar at the real store (and lets tests give a user). */
export function setSidebarUserSource(fn: () => SidebarUserSource): void {
  source = fn
}
