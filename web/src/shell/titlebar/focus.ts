// `focused`: true while this window has the input focus. The chrome is more
// translucent then.
import { ref, type Ref } from 'vue'
import { getCurrentWindow } from '@/host/window'

let focused: Ref<boolean> | undefined

export function useFocused(): Ref<boolean> {
  if (focused) return focused
  const flag = ref(typeof document !== 'undefined' ? document.hasFocus() : false)
  window.addEventListener('blur', () => (flag.value = false))
  window.addEventListener('focus', () => (flag.value = true))
  // The host also reports the toplevel's focus, which the page may not see as blur/focus.
  getCurrentWindow().onFocusChanged((f) => (flag.value = f)).catch(() => {})
  focused = flag
  return flag
}

export type ChromePiece = 'sidebar' | 'appTitlebar' | 'defaultPage' | 'nativeTitlebar' | 'nativePage'

// Opacity of the theme background behind each piece of chrome.
const FOCUSED_THIN = 'bg-background/40 dark:bg-background/60'
const UNFOCUSED_THIN = 'bg-background/70 dark:bg-background/90'
const FOCUSED_THICK = 'bg-background/80 dark:bg-background/90'
const UNFOCUSED_THICK = 'bg-background'

export function chromeClass(piece: ChromePiece, isFocused: boolean): string {
  const thick = piece === 'appTitlebar' || piece === 'defaultPage'
  if (thick) return isFocused ? FOCUSED_THICK : UNFOCUSED_THICK
  return isFocused ? FOCUSED_THIN : UNFOCUSED_THIN
}
