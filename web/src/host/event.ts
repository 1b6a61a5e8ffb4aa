// Host events: by name, with a JSON payload, to every window or to one.
import { currentLabel, invoke, onHostEvent } from './core'

export interface HostEvent<T> {
  event: string
  id: number
  payload: T
}
export type UnlistenFn = () => void

let nextHandlerId = 1

export async function listen<T>(event: string, handler: (e: HostEvent<T>) => void): Promise<UnlistenFn> {
  const id = nextHandlerId++
  await invoke('plugin:event|listen', { event, target: { kind: 'Window', label: currentLabel() }, handler: id })
  const off = onHostEvent((name, payload) => {
    if (name === event) handler({ event: name, id, payload: payload as T })
  })
  return () => {
    off()
    void invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {})
  }
}

export async function once<T>(event: string, handler: (e: HostEvent<T>) => void): Promise<UnlistenFn> {
  const unlisten = await listen<T>(event, (e) => {
    unlisten()
    handler(e)
  })
  return unlisten
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload: payload ?? null })
}

export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit_to', { target: { kind: 'Window', label: target }, event, payload: payload ?? null })
}
