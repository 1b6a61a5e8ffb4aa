// Start of the web application, the same in every window.
import { createApp, type App as VueApp } from 'vue'
import { vAutoAnimate } from '@formkit/auto-animate/vue'
import App from '../App.vue'
import { createAppRouter } from './router'
import { createStoreContainer } from './persist'
import { showToast } from './toast'
import { bindSimUi } from '../sim/ui'

/** Screen size in logical pixels, read once at start (preview windows are fitted to it). */
export const screenSize = { width: 0, height: 0 }

export function recordScreenSize(): void {
  screenSize.width = window.screen?.width ?? 0
  screenSize.height = window.screen?.height ?? 0
}

export function boot(selector = '#app'): VueApp {
  recordScreenSize()
  const router = createAppRouter()
  // The simulation model shows its toasts and follows the chat route through these.
  bindSimUi({ toast: (kind, title, description) => void showToast(kind, title, description), router })
  const stores = createStoreContainer()
  const app = createApp(App)
  app.use(stores)
  app.use(router)
  app.directive('auto-animate', vAutoAnimate)
  app.mount(selector)
  return app
}
