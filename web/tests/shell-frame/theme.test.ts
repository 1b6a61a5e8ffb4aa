import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, effectScope, h, inject, nextTick, ref } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import { deliverFromHost, mockInvoke } from '@/host/core'
import { applyColorClass, resolveColorMode, THEME_MODE_KEY, useColorModeBinding } from '@/shell/theme'
import { createStoreContainer } from '@/shell/persist'
import { createAppRouter } from '@/shell/router'
import { useGeneralSettingsStore } from '@/shell/settings/general'
import App from '@/App.vue'

// A controllable "(prefers-color-scheme: dark)".
function fakeMedia(initial: boolean) {
  const listeners = new Set<(e: { matches: boolean }) => void>()
  const mql = {
    matches: initial,
    addEventListener: (_: string, fn: (e: { matches: boolean }) => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: (e: { matches: boolean }) => void) => listeners.delete(fn),
  }
  const orig = window.matchMedia
  window.matchMedia = (() => mql) as unknown as typeof window.matchMedia
  return {
    set(dark: boolean) {
      mql.matches = dark
      for (const l of listeners) l({ matches: dark })
    },
    restore: () => (window.matchMedia = orig),
  }
}

const root = () => document.documentElement.classList

describe('colour mode', () => {
  beforeEach(() => {
    mockInvoke(() => null)
    localStorage.clear()
  })
  afterEach(() => mockInvoke(undefined))

  it.each([
    ['light', false, 'light'],
    ['dark', false, 'dark'],
    ['auto', false, 'light'],
    ['auto', true, 'dark'],
    ['sepia', true, 'sepia'],
  ])('setting %s with system dark %s gives %s', (setting, dark, mode) => {
    expect(resolveColorMode(setting, dark)).toBe(mode)
  })

  it('an unknown value replaces the palette class, so the light colours show', () => {
    applyColorClass('dark')
    applyColorClass('sepia')
    expect([...root()].filter((c) => ['light', 'dark', 'sepia'].includes(c))).toEqual(['sepia'])
    applyColorClass('light')
    expect(root().contains('sepia')).toBe(false)
  })

  it('suppresses transitions only while the class changes', () => {
    const before = document.head.querySelectorAll('style').length
    applyColorClass('dark')
    expect(document.head.querySelectorAll('style').length).toBe(before)
  })

  it('"auto" follows the system live, through the media query and through host theme events', async () => {
    const media = fakeMedia(false)
    const scope = effectScope()
    try {
      const setting = ref('auto')
      scope.run(() => useColorModeBinding(setting))
      expect(root().contains('light')).toBe(true)
      media.set(true)
      await nextTick()
      expect(root().contains('dark')).toBe(true)
      deliverFromHost('event', 'pondle://theme-changed', { label: 'main', theme: 'light' })
      await nextTick()
      expect(root().contains('light')).toBe(true)
      deliverFromHost('event', 'pondle://theme-changed', { label: 'about', theme: 'dark' })
      await nextTick()
      expect(root().contains('light')).toBe(true)
      setting.value = 'dark'
      await nextTick()
      expect(root().contains('dark')).toBe(true)
      media.set(false)
      await nextTick()
      expect(root().contains('dark')).toBe(true)
    } finally {
      scope.stop()
      media.restore()
    }
  })

  it('App provides themeMode: writing it switches the palette at once and stores the value', async () => {
    const media = fakeMedia(false)
    let themeMode: ReturnType<typeof inject> | undefined
    const Probe = defineComponent({
      setup() {
        themeMode = inject(THEME_MODE_KEY)
        return () => h('div')
      },
    })
    try {
      const router = createAppRouter(createMemoryHistory())
      router.addRoute({ path: '/probe', component: Probe })
      const stores = createStoreContainer()
      await router.push('/probe')
      const w = mount(App, { global: { plugins: [stores, router] } })
      await flushPromises()
      const mode = themeMode as { value: string }
      expect(mode.value).toBe('auto')
      expect(root().contains('light')).toBe(true)
      mode.value = 'dark'
      await nextTick()
      expect(root().contains('dark')).toBe(true)
      expect(useGeneralSettingsStore().theme).toBe('dark')
      await flushPromises()
      expect(JSON.parse(localStorage.getItem('general-settings')!).theme).toBe('dark')
      w.unmount()
    } finally {
      media.restore()
    }
  })

  it('a stored theme is applied at start', async () => {
    const media = fakeMedia(false)
    localStorage.setItem('general-settings', JSON.stringify({ theme: 'dark' }))
    try {
      const router = createAppRouter(createMemoryHistory())
      await router.push('/about')
      const w = mount(App, { global: { plugins: [createStoreContainer(), router] } })
      await flushPromises()
      expect(root().contains('dark')).toBe(true)
      w.unmount()
    } finally {
      media.restore()
    }
  })
})
