import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createMemoryHistory, type Router } from 'vue-router'
import { mockInvoke } from '@/host/core'
import { createAppRouter } from '@/shell/router'
import { createStoreContainer } from '@/shell/persist'
import App from '@/App.vue'
import DefaultLayout from '@/shell/layouts/DefaultLayout.vue'
import { setSidebarUserSource } from '@/shell/sidebar'
import { ref } from 'vue'

let calls: Array<[string, unknown]>

async function mountAt(path: string): Promise<{ w: VueWrapper; router: Router }> {
  const router = createAppRouter(createMemoryHistory())
  const stores = createStoreContainer()
  await router.push(path)
  const w = mount(App, { global: { plugins: [stores, router] }, attachTo: document.body })
  await router.isReady()
  await flushPromises()
  // Lazy pages resolve over a few ticks.
  for (let i = 0; i < 5; i++) await flushPromises()
  return { w, router }
}

async function go(router: Router, path: string) {
  await router.push(path)
  for (let i = 0; i < 5; i++) await flushPromises()
}

const highlight = (w: VueWrapper, which: string) =>
  (w.find(`[data-highlight="${which}"]`).element as HTMLElement).style.opacity

describe('main window frame', () => {
  beforeEach(() => {
    localStorage.clear()
    calls = []
    mockInvoke((cmd, args) => {
      calls.push([cmd, args])
      if (cmd === 'plugin:os|os_type') return 'linux'
      if (cmd === 'plugin:window|is_maximized') return false
      return null
    })
  })
  afterEach(() => {
    mockInvoke(undefined)
    document.body.innerHTML = ''
  })

  it('starts at "/" on "/chat" with the chat tile highlighted and asks for the assets server once', async () => {
    const { w, router } = await mountAt('/')
    expect(router.currentRoute.value.fullPath).toBe('/chat')
    const active = w.findAll('a.router-link-active')
    expect(active.map((a) => a.attributes('data-path'))).toEqual(['/chat'])
    expect(highlight(w, 'active')).toBe('0.6')
    expect(w.find('[data-testid="sidebar"]').exists()).toBe(true)
    expect(w.find('[data-placeholder="chat"]').exists()).toBe(true)
    expect(calls.filter(([c]) => c === 'start_assets_server')).toEqual([
      ['start_assets_server', { host: '127.0.0.1', port: 8720 }],
    ])
    w.unmount()
  })

  it('keeps one default layout across navigation; the settings pages hide the highlight', async () => {
    const { w, router } = await mountAt('/chat')
    const layout = w.findComponent(DefaultLayout)
    const uid = layout.vm.$.uid
    await go(router, '/settings/general')
    expect(highlight(w, 'active')).toBe('0')
    expect(w.findAll('a.router-link-active')).toHaveLength(0)
    expect(w.find('[data-placeholder="general"]').exists()).toBe(true)
    await go(router, '/chat')
    expect(highlight(w, 'active')).toBe('0.6')
    await go(router, '/tool')
    expect(w.text()).toContain('功能开发中')
    expect(w.findComponent(DefaultLayout).vm.$.uid).toBe(uid)
    expect(calls.filter(([c]) => c === 'start_assets_server')).toHaveLength(1)
    w.unmount()
  })

  it('shows the not-found page inside the default layout', async () => {
    const { w } = await mountAt('/no/such/page')
    expect(w.find('h1').text()).toBe('404')
    expect(w.find('p').text()).toBe('页面不存在')
    expect(w.find('[data-testid="sidebar"]').exists()).toBe(true)
    w.unmount()
  })

  it('opens "/about" in the native layout: title bar, no sidebar, no assets server', async () => {
    const { w } = await mountAt('/about')
    expect(w.find('[data-testid="sidebar"]').exists()).toBe(false)
    expect(w.find('header[data-drag-region]').exists()).toBe(true)
    expect(w.find('[data-placeholder="about"]').exists()).toBe(true)
    expect(calls.some(([c]) => c === 'start_assets_server')).toBe(false)
    w.unmount()
  })

  it.each([
    [undefined, false, 'sidebar-add-user', undefined],
    [{ name: 'Alice' }, true, 'sidebar-avatar', 'true'],
    [{ name: 'Bob' }, false, 'sidebar-avatar', 'false'],
  ])('avatar for user %o (connected %s)', async (user, connected, testid, dot) => {
    setSidebarUserSource(() => ({ user: ref(user), isConnected: ref(connected) }))
    try {
      const { w } = await mountAt('/chat')
      const button = w.find(`[data-testid="${testid}"]`)
      expect(button.exists()).toBe(true)
      if (dot) expect(button.find('[data-connected]').attributes('data-connected')).toBe(dot)
      if (user) expect(button.text()).toContain(user.name)
      await button.trigger('click')
      await flushPromises()
      const { useModalStore } = await import('@/shell/modal')
      expect([...useModalStore().modalStack.keys()]).toEqual(['userManage'])
      w.unmount()
    } finally {
      setSidebarUserSource(undefined)
    }
  })

  it('reads the user from the store "state" once it exists, without creating it', async () => {
    const { w } = await mountAt('/settings/general')
    const pinia = (w.vm as unknown as { $pinia: { state: { value: Record<string, unknown> } } }).$pinia
    expect(pinia.state.value.state).toBeUndefined()
    expect(w.find('[data-testid="sidebar-add-user"]').exists()).toBe(true)
    pinia.state.value.state = { user: { name: 'Carol', avatar: '' }, isConnected: true }
    await flushPromises()
    const avatar = w.find('[data-testid="sidebar-avatar"]')
    expect(avatar.text()).toContain('Carol')
    expect(avatar.find('[data-connected]').attributes('data-connected')).toBe('true')
    w.unmount()
  })

  it('the title bar drags the window and its buttons drive it', async () => {
    const { w } = await mountAt('/chat')
    const bar = w.find('header[data-drag-region]')
    await bar.trigger('mousedown', { button: 0 })
    await bar.trigger('mousedown', { button: 2 })
    for (const label of ['minimize', 'maximize', 'close']) await bar.find(`button[aria-label="${label}"]`).trigger('click')
    await flushPromises()
    const windowCalls = calls.map(([c]) => c).filter((c) => /start_dragging|minimize|toggle_maximize|close$/.test(c))
    expect(windowCalls).toEqual([
      'plugin:window|start_dragging',
      'plugin:window|minimize',
      'plugin:window|toggle_maximize',
      'plugin:window|close',
    ])
    w.unmount()
  })
})
