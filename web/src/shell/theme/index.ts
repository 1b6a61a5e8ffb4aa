// The colour mode: the class "light" or "dark" on the root element, chosen by
// the setting `theme`; "auto" follows the system preference while running.
import { computed, inject, onScopeDispose, ref, watch, type InjectionKey, type Ref, type WritableComputedRef } from 'vue'
import { getCurrentWindow } from '@/host/window'

export type ColorMode = string

/** Provided by App; reading gives the setting ("auto" included), writing sets it. */
export const THEME_MODE_KEY = 'themeMode' as unknown as InjectionKey<WritableComputedRef<string>>

export function useThemeModeInjected(): WritableComputedRef<string> {
  const mode = inject(THEME_MODE_KEY)
  if (!mode) throw new Error('themeMode is provided by App')
  return mode
}

const DARK_QUERY = '(prefers-color-scheme: dark)'

/**
 * Whether the system prefers dark. Two sources feed it, and the latest report
 * wins: the media query (the web view follows the desktop theme) and the host's
 * theme events for this window.
 */
export function useSystemDark(): Ref<boolean> {
  const mql = typeof window !== 'undefined' && window.matchMedia ? window.matchMedia(DARK_QUERY) : undefined
  const dark = ref(mql?.matches ?? false)
  const onMedia = (e: MediaQueryListEvent) => (dark.value = e.matches)
  mql?.addEventListener?.('change', onMedia)
  let stopHost: (() => void) | undefined
  let disposed = false
  getCurrentWindow()
    .onThemeChanged((theme) => (dark.value = theme === 'dark'))
    .then((off) => (disposed ? off() : (stopHost = off)))
    .catch(() => {})
  onScopeDispose(() => {
    disposed = true
    mql?.removeEventListener?.('change', onMedia)
    stopHost?.()
  })
  return dark
}

const MODE_CLASSES = new Set(['light', 'dark'])
let appliedClass: string | undefined

/** Puts `mode` as the colour class on the root element, with every transition suppressed meanwhile. */
export function applyColorClass(mode: string, root: HTMLElement = document.documentElement): void {
  const style = document.createElement('style')
  style.textContent = '*,*::before,*::after{-webkit-transition:none!important;transition:none!important}'
  document.head.appendChild(style)
  for (const c of MODE_CLASSES) root.classList.remove(c)
  if (appliedClass) root.classList.remove(appliedClass)
  if (mode) root.classList.add(mode)
  appliedClass = mode || undefined
  // Force a style flush so the colours switch before transitions come back.
  void window.getComputedStyle(style).opacity
  document.head.removeChild(style)
}

export function resolveColorMode(setting: string, systemDark: boolean): string {
  if (setting === 'auto') return systemDark ? 'dark' : 'light'
  return setting
}

/** Binds the colour mode to a setting; returns the writable `themeMode` value. */
export function useColorModeBinding(setting: Ref<string>): WritableComputedRef<string> {
  const systemDark = useSystemDark()
  const resolved = computed(() => resolveColorMode(setting.value, systemDark.value))
  watch(resolved, (mode) => applyColorClass(mode), { immediate: true })
  return computed({
    get: () => setting.value,
    set: (v: string) => {
      setting.value = v
    },
  })
}
