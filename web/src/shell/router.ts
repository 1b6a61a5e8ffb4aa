import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'

export const routes: RouteRecordRaw[] = [
  { path: '/', name: '/', redirect: '/chat' },
  { path: '/:all(.*)', name: '/[...all]', component: () => import('./pages/NotFound.vue') },
  { path: '/chat', name: '/chat', component: () => import('./pages/Empty.vue') },
  { path: '/about', name: '/about', component: () => import('./pages/Empty.vue') },
]

export function createAppRouter() {
  return createRouter({ history: createWebHistory(), routes })
}
