// The route table and the rule that wraps pages in their layouts.
import {
  createRouter,
  createWebHistory,
  type Router,
  type RouteComponent,
  type RouteRecordRaw,
  type RouterHistory,
} from 'vue-router'
import DefaultLayout from './layouts/DefaultLayout.vue'
import NativeLayout from './layouts/NativeLayout.vue'

declare module 'vue-router' {
  interface RouteMeta {
    /** Layout name; absent means "default", false means none. */
    layout?: string | false
    /** Set only on the wrapper records made by `wrapLayouts`. */
    isLayout?: true
    /** Listed in the sidebar navigation. */
    navDisplay?: true
    /** Icon file names under "navbar/", normal and active. */
    icon?: string
    activeIcon?: string
    /** A section of the settings frame. */
    isSettings?: true
    title?: string
    description?: string
    /** Sort key of navigation and settings entries; absent sorts last. */
    position?: number
  }
}

export const layouts: Record<string, RouteComponent> = {
  default: DefaultLayout,
  native: NativeLayout,
}

const DevPlaceholder = () => import('./pages/DevPlaceholder.vue')

// In this order: the order breaks ties in the sidebar and the settings list.
export const routeTable: RouteRecordRaw[] = [
  // The start page is never shown: it redirects.
  { path: '/', name: '/', component: () => import('./pages/Empty.vue'), redirect: '/chat', children: [] },
  { path: '/:all(.*)', name: '/[...all]', component: () => import('./pages/NotFound.vue') },
  { path: '/about', name: '/about', component: () => import('./pages/placeholders/AboutInfo.vue'), meta: { layout: 'native' } },
  {
    path: '/chat',
    name: '/chat',
    component: () => import('./pages/placeholders/ChatPage.vue'),
    meta: { navDisplay: true, icon: 'chat.svg', activeIcon: 'chat-active.svg' },
    children: [
      {
        path: ':chatType/:chatId',
        name: '/chat/[chatType].[chatId]',
        component: () => import('./pages/placeholders/ChatView.vue'),
      },
    ],
  },
  { path: '/code', name: '/code', component: DevPlaceholder, meta: { navDisplay: true, icon: 'code.svg', activeIcon: 'code-active.svg' } },
  {
    path: '/preview',
    name: '/preview',
    component: () => import('./pages/PreviewFrame.vue'),
    meta: { layout: 'native' },
    children: [
      { path: 'image', name: '/preview/image', component: () => import('./pages/placeholders/PreviewImage.vue') },
      { path: 'video', name: '/preview/video', component: () => import('./pages/placeholders/PreviewVideo.vue') },
    ],
  },
  { path: '/service', name: '/service', component: DevPlaceholder, meta: { navDisplay: true, icon: 'service.svg', activeIcon: 'service-active.svg' } },
  {
    path: '/settings',
    name: '/settings',
    component: () => import('./pages/placeholders/SettingsFrame.vue'),
    children: [
      {
        path: 'connect',
        name: '/settings/connect',
        component: () => import('./pages/placeholders/ConnectSettings.vue'),
        meta: { isSettings: true, title: '连接', description: '配置机器人的连接信息', position: 1 },
      },
      {
        path: 'general',
        name: '/settings/general',
        component: () => import('./pages/placeholders/GeneralSettings.vue'),
        meta: { isSettings: true, title: '通用', description: '配置 Pondle 应用的通用设置', position: 0 },
      },
    ],
  },
  { path: '/test', name: '/test', component: DevPlaceholder, meta: { navDisplay: true, icon: 'test.svg', activeIcon: 'test-active.svg' } },
  { path: '/tool', name: '/tool', component: DevPlaceholder, meta: { navDisplay: true, icon: 'tool.svg', activeIcon: 'tool-active.svg' } },
]

function wrap(route: RouteRecordRaw, layoutTable: Record<string, RouteComponent>, nested: boolean): RouteRecordRaw {
  const children = route.children?.map((c) => wrap(c, layoutTable, true))
  const self = { ...route, ...(children ? { children } : {}) } as RouteRecordRaw
  const layout = route.meta?.layout
  // Top-level routes get their layout unless they opt out; nested ones only when they name one.
  const wanted = nested ? typeof layout === 'string' : layout !== false
  if (!wanted) return self
  const name = typeof layout === 'string' ? layout : 'default'
  const component = layoutTable[name]
  if (!component) throw new Error(`unknown layout "${name}"`)
  return {
    path: route.path,
    component,
    meta: { isLayout: true },
    children: [{ ...self, path: route.path === '/' ? '/' : '' } as RouteRecordRaw],
  }
}

/** Replaces each route by a wrapper record of its layout holding the route as its only child. */
export function wrapLayouts(routes: RouteRecordRaw[], layoutTable: Record<string, RouteComponent> = layouts): RouteRecordRaw[] {
  return routes.map((r) => wrap(r, layoutTable, false))
}

function joinPath(parent: string, child: string): string {
  if (child.startsWith('/')) return child
  if (!child) return parent
  return `${parent.replace(/\/$/, '')}/${child}`
}

/** Every record of the table with its full path, parents before children, in table order. */
export function flattenRoutes(routes: RouteRecordRaw[], parent = ''): Array<{ path: string; route: RouteRecordRaw }> {
  const out: Array<{ path: string; route: RouteRecordRaw }> = []
  for (const r of routes) {
    const path = parent ? joinPath(parent, r.path) : r.path
    out.push({ path, route: r })
    if (r.children) out.push(...flattenRoutes(r.children, path))
  }
  return out
}

/** Stable sort by `position`; absent positions sort last. */
export function byPosition<T>(items: T[], position: (item: T) => number | undefined): T[] {
  return items
    .map((item, index) => ({ item, index, key: position(item) ?? Number.POSITIVE_INFINITY }))
    .sort((a, b) => (a.key === b.key ? a.index - b.index : a.key - b.key))
    .map((x) => x.item)
}

/** The settings sections, in their list order. */
export function settingsRoutes(routes: RouteRecordRaw[] = routeTable) {
  return byPosition(
    flattenRoutes(routes).filter((r) => r.route.meta?.isSettings),
    (r) => r.route.meta?.position,
  )
}

export function createAppRouter(history: RouterHistory = createWebHistory()): Router {
  return createRouter({ history, routes: wrapLayouts(routeTable) })
}
