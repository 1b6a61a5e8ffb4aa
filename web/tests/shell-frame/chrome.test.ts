import { describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { deliverFromHost, mockInvoke } from '@/host/core'
import { chromeClass, useFocused, type ChromePiece } from '@/shell/titlebar'

describe('focus translucency', () => {
  it.each<[ChromePiece, boolean, string]>([
    ['sidebar', true, 'bg-background/40 dark:bg-background/60'],
    ['sidebar', false, 'bg-background/70 dark:bg-background/90'],
    ['appTitlebar', true, 'bg-background/80 dark:bg-background/90'],
    ['appTitlebar', false, 'bg-background'],
    ['defaultPage', true, 'bg-background/80 dark:bg-background/90'],
    ['defaultPage', false, 'bg-background'],
    ['nativeTitlebar', true, 'bg-background/40 dark:bg-background/60'],
    ['nativeTitlebar', false, 'bg-background/70 dark:bg-background/90'],
    ['nativePage', true, 'bg-background/40 dark:bg-background/60'],
    ['nativePage', false, 'bg-background/70 dark:bg-background/90'],
  ])('%s focused %s: %s', (piece, focused, cls) => {
    expect(chromeClass(piece, focused)).toBe(cls)
  })

  it('follows the window blur and focus events and the host focus events for this window', async () => {
    mockInvoke(() => null)
    try {
      const focused = useFocused()
      window.dispatchEvent(new Event('focus'))
      expect(focused.value).toBe(true)
      window.dispatchEvent(new Event('blur'))
      expect(focused.value).toBe(false)
      await flushPromises()
      deliverFromHost('event', 'pondle://focus', { label: 'main', focused: true })
      expect(focused.value).toBe(true)
      deliverFromHost('event', 'pondle://focus', { label: 'preview', focused: false })
      expect(focused.value).toBe(true)
      expect(useFocused()).toBe(focused)
    } finally {
      mockInvoke(undefined)
    }
  })
})
