import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { toast } from 'vue-sonner'
import Toaster from '@/shell/toast/Toaster.vue'
import ToastIcon from '@/shell/toast/ToastIcon.vue'
import { showToast } from '@/shell/toast'

let wrapper: VueWrapper | undefined

const settle = async () => {
  for (let i = 0; i < 4; i++) {
    await nextTick()
    await new Promise((r) => setTimeout(r, 0))
  }
}

afterEach(async () => {
  toast.dismiss()
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
})

describe('ToastIcon', () => {
  it.each([
    ['info', 'rgb(239_246_255)', 'rgb(147_197_253)'],
    ['warning', 'rgb(255_247_237)', 'rgb(253_186_116)'],
    ['error', 'rgb(254_242_242)', 'rgb(252_165_165)'],
    ['success', 'rgb(240_253_244)', 'rgb(134_239_172)'],
  ] as const)('%s: a 2rem tile with its colours and a 1.25rem icon', (type, tile, icon) => {
    const w = mount(ToastIcon, { props: { type } })
    const cls = w.classes()
    expect(cls).toEqual(expect.arrayContaining(['size-8', 'rounded-lg', `bg-[${tile}]`, `text-[${icon}]`]))
    expect(w.find('svg').classes()).toContain('size-5')
  })

  it('loading: a spinning ring labelled for assistive technology, without a tile', () => {
    const w = mount(ToastIcon, { props: { type: 'loading' } })
    expect(w.attributes('role')).toBe('status')
    expect(w.attributes('aria-label')).toBe('loading')
    expect(w.find('.sr-only').text()).toBe('Loading...')
    expect(w.find('.animate-spin').classes()).toEqual(expect.arrayContaining(['border-3', 'border-t-transparent']))
    expect(w.classes().some((c) => c.startsWith('bg-'))).toBe(false)
  })
})

describe('Toaster', () => {
  it('shows a toast at the bottom right with its icon, title, description, action and close button last', async () => {
    wrapper = mount(Toaster, { attachTo: document.body })
    await settle()
    let clicked = 0
    showToast('error', '资源服务器错误', 'bind failed', { label: '重试', onClick: () => clicked++ })
    await settle()
    const list = document.querySelector('[data-sonner-toaster]') as HTMLElement
    expect(list.dataset.yPosition).toBe('bottom')
    expect(list.dataset.xPosition).toBe('right')
    expect(list.style.getPropertyValue('--width')).toBe('20rem')
    expect(list.style.getPropertyValue('--gap')).toBe('14px')
    const li = document.querySelector('[data-sonner-toast]') as HTMLElement
    expect(li.dataset.type).toBe('error')
    expect(li.querySelector('[data-toast-icon="error"]')).not.toBeNull()
    expect(li.querySelector('[data-title]')?.textContent).toBe('资源服务器错误')
    expect(li.querySelector('[data-description]')?.textContent).toBe('bind failed')
    const close = li.querySelector('[data-close-button]') as HTMLElement
    expect(close.className).toContain('order-last')
    const action = li.querySelector('[data-action]') as HTMLElement
    expect(action.textContent).toBe('重试')
    action.click()
    expect(clicked).toBe(1)
  })

  it('shows at most three toasts at once', async () => {
    wrapper = mount(Toaster, { attachTo: document.body })
    await settle()
    for (const t of ['a', 'b', 'c', 'd']) showToast('success', t)
    await settle()
    const visible = [...document.querySelectorAll('[data-sonner-toast]')].filter((e) => (e as HTMLElement).dataset.visible === 'true')
    expect(visible).toHaveLength(3)
  })

  it('gives a loading toast no close button', async () => {
    wrapper = mount(Toaster, { attachTo: document.body })
    await settle()
    showToast('loading', '正在下载')
    await settle()
    const li = document.querySelector('[data-sonner-toast]') as HTMLElement
    expect(li.querySelector('[data-close-button]')).toBeNull()
    expect(li.querySelector('[data-toast-icon="loading"]')).not.toBeNull()
  })
})

describe('Toaster timing', () => {
  afterEach(() => vi.useRealTimers())

  it.each([
    ['a success toast closes by itself after 4 seconds', 'success', 0],
    ['a loading toast stays', 'loading', 1],
  ] as const)('%s', async (_n, kind, left) => {
    vi.useFakeTimers()
    wrapper = mount(Toaster, { attachTo: document.body })
    await vi.advanceTimersByTimeAsync(10)
    showToast(kind, 't')
    await vi.advanceTimersByTimeAsync(3500)
    expect(document.querySelectorAll('[data-sonner-toast]:not([data-removed="true"])')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1500)
    expect(document.querySelectorAll('[data-sonner-toast]:not([data-removed="true"])')).toHaveLength(left)
  })
})
