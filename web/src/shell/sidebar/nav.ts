import type { RouteRecordRaw } from 'vue-router'
import { assetIcon } from '../utils'
import { byPosition, flattenRoutes } from '../router'

export interface NavItem {
  path: string
  position: number
  icon: { normal: string | undefined; active: string | undefined }
}

/** Every route (nested ones too) whose own meta has `navDisplay`, by position, ties in table order. */
export function navItems(routes: RouteRecordRaw[]): NavItem[] {
  const items = flattenRoutes(routes)
    .filter(({ route }) => route.meta?.navDisplay)
    .map(({ path, route }) => ({
      path,
      position: route.meta?.position ?? Number.POSITIVE_INFINITY,
      icon: { normal: assetIcon(`navbar/${route.meta?.icon}`), active: assetIcon(`navbar/${route.meta?.activeIcon}`) },
    }))
  return byPosition(items, (i) => i.position)
}

/** The active highlight shows only while the current path begins with the path of some entry. */
export function hasActiveNavItem(items: NavItem[], currentPath: string): boolean {
  return items.some((i) => currentPath.startsWith(i.path))
}
