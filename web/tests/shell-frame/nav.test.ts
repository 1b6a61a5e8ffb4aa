import { describe, expect, it } from 'vitest'
import { defineComponent } from 'vue'
import type { RouteRecordRaw } from 'vue-router'
import { routeTable } from '@/shell/router'
import { hasActiveNavItem, navItems } from '@/shell/sidebar/nav'
import { assetIcon } from '@/shell/utils'

const Page = defineComponent({ render: () => null })

describe('sidebar navigation', () => {
  it('lists chat, code, service, test, tool with their icons', () => {
    const items = navItems(routeTable)
    expect(items.map((i) => i.path)).toEqual(['/chat', '/code', '/service', '/test', '/tool'])
    expect(items[0].icon).toEqual({ normal: assetIcon('navbar/chat.svg'), active: assetIcon('navbar/chat-active.svg') })
    expect(items.every((i) => i.icon.normal && i.icon.active && i.position === Infinity)).toBe(true)
  })

  it('sorts by position, absent last, ties in table order, nested entries included', () => {
    const nav = (path: string, position?: number, children?: RouteRecordRaw[]): RouteRecordRaw => ({
      path,
      component: Page,
      meta: { navDisplay: true, ...(position === undefined ? {} : { position }) },
      ...(children ? { children } : {}),
    })
    const routes: RouteRecordRaw[] = [
      nav('/a'),
      nav('/b', 2),
      { path: '/hidden', component: Page },
      nav('/c', 1, [nav('inner', 2)]),
      nav('/d', 1),
      nav('/e'),
    ]
    expect(navItems(routes).map((i) => i.path)).toEqual(['/c', '/d', '/b', '/c/inner', '/a', '/e'])
  })

  it.each([
    ['/chat', true],
    ['/chat/user/10001', true],
    ['/tool', true],
    ['/settings/general', false],
    ['/about', false],
    ['/', false],
  ])('path %s keeps the active highlight: %s', (path, shown) => {
    expect(hasActiveNavItem(navItems(routeTable), path)).toBe(shown)
  })
})
