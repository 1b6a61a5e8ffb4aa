import { describe, expect, it } from 'vitest'
import { defineComponent } from 'vue'
import { createMemoryHistory, createRouter, type RouteRecordRaw } from 'vue-router'
import { createAppRouter, flattenRoutes, routeTable, settingsRoutes, wrapLayouts } from '@/shell/router'
import DefaultLayout from '@/shell/layouts/DefaultLayout.vue'
import NativeLayout from '@/shell/layouts/NativeLayout.vue'

const Page = defineComponent({ render: () => null })
const L1 = defineComponent({ name: 'L1', render: () => null })
const L2 = defineComponent({ name: 'L2', render: () => null })
const testLayouts = { default: L1, other: L2 }

describe('layout wrapping', () => {
  it.each([
    ['no layout → default', { path: '/a', name: 'a', component: Page }, L1, ''],
    ['a named layout', { path: '/b', name: 'b', component: Page, meta: { layout: 'other' } }, L2, ''],
    ['the root keeps its path', { path: '/', name: '/', component: Page }, L1, '/'],
  ] as const)('%s', (_n, route, layout, childPath) => {
    const [w] = wrapLayouts([route as RouteRecordRaw], testLayouts)
    expect(w.path).toBe(route.path)
    expect(w.component).toBe(layout)
    expect(w.meta).toEqual({ isLayout: true })
    expect(w.name).toBeUndefined()
    expect(w.children).toHaveLength(1)
    expect(w.children![0].name).toBe(route.name)
    expect(w.children![0].path).toBe(childPath)
    expect(w.children![0].component).toBe(Page)
  })

  it('leaves a route with layout false alone', () => {
    const r = { path: '/x', name: 'x', component: Page, meta: { layout: false as const } }
    expect(wrapLayouts([r], testLayouts)).toEqual([r])
  })

  it('wraps children first, and only those that name a layout', () => {
    const [w] = wrapLayouts(
      [
        {
          path: '/p',
          component: Page,
          children: [
            { path: 'plain', name: 'plain', component: Page },
            { path: 'framed', name: 'framed', component: Page, meta: { layout: 'other' } },
          ],
        },
      ],
      testLayouts,
    )
    const kids = w.children![0].children!
    expect(kids[0]).toMatchObject({ path: 'plain', name: 'plain', component: Page })
    expect(kids[1]).toMatchObject({ path: 'framed', component: L2, meta: { isLayout: true } })
    expect(kids[1].children![0]).toMatchObject({ path: '', name: 'framed' })
  })

  it('refuses an unknown layout name', () => {
    expect(() => wrapLayouts([{ path: '/q', component: Page, meta: { layout: 'nope' } }], testLayouts)).toThrow('nope')
  })
})

describe('route table', () => {
  const router = createAppRouter(createMemoryHistory())

  it.each([
    ['/chat', '/chat', DefaultLayout, 2],
    ['/chat/user/10001', '/chat/[chatType].[chatId]', DefaultLayout, 3],
    ['/about', '/about', NativeLayout, 2],
    ['/preview/image', '/preview/image', NativeLayout, 3],
    ['/preview/video', '/preview/video', NativeLayout, 3],
    ['/settings/general', '/settings/general', DefaultLayout, 3],
    ['/settings/connect', '/settings/connect', DefaultLayout, 3],
    ['/code', '/code', DefaultLayout, 2],
    ['/no/such/page', '/[...all]', DefaultLayout, 2],
  ])('%s matches %s inside its layout', (path, name, layout, depth) => {
    const r = router.resolve(path)
    expect(r.name).toBe(name)
    expect(r.matched).toHaveLength(depth)
    expect(r.matched[0].components?.default).toBe(layout)
    expect(r.matched[0].meta.isLayout).toBe(true)
  })

  it('sends "/" on to "/chat"', async () => {
    const r = createAppRouter(createMemoryHistory())
    await r.push('/')
    expect(r.currentRoute.value.fullPath).toBe('/chat')
  })

  it('lists the settings sections by position', () => {
    expect(settingsRoutes().map((s) => [s.path, s.route.meta?.title])).toEqual([
      ['/settings/general', '通用'],
      ['/settings/connect', '连接'],
    ])
  })

  it('names every route in table order', () => {
    expect(flattenRoutes(routeTable).map((r) => r.route.name)).toEqual([
      '/', '/[...all]', '/about', '/chat', '/chat/[chatType].[chatId]', '/code', '/preview', '/preview/image',
      '/preview/video', '/service', '/settings', '/settings/connect', '/settings/general', '/test', '/tool',
    ])
  })

  it('builds a router vue-router accepts without warnings about the wrappers', () => {
    const warn: unknown[] = []
    const orig = console.warn
    console.warn = (...a: unknown[]) => warn.push(a)
    try {
      createRouter({ history: createMemoryHistory(), routes: wrapLayouts(routeTable) })
    } finally {
      console.warn = orig
    }
    expect(warn).toEqual([])
  })
})
