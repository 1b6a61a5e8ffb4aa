// What the simulation model asks of the screen: toasts and the chat route.
// The model imports no UI code; the shell binds these at boot, and until it
// does (tests, headless use) toasts go to the console and no route is known.
import type { Ref } from 'vue'

export type SimToastKind = 'success' | 'error' | 'info' | 'warning'

export interface SimRouter {
  readonly currentRoute: Ref<{ params: Record<string, unknown> }>
  push(path: string): unknown
}

export interface SimUi {
  toast(kind: SimToastKind, title: string, description?: string): void
  router?: SimRouter
}

export const simUi: SimUi = {
  toast(kind, title, description) {
    const line = description === undefined ? title : `${title}: ${description}`
    if (kind === 'error' || kind === 'warning') console.warn(line)
    else console.info(line)
  },
}

export function bindSimUi(ui: Partial<SimUi>): void {
  Object.assign(simUi, ui)
}
