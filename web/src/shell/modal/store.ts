// The store "modal": dialogs are opened by name from anywhere in the main
// window and rendered by ModalWindow, never inside the page that opens them.
import { defineStore } from 'pinia'
import { markRaw, ref, watch, type Component } from 'vue'
import { modalRegistry, type ModalName } from './registry'

export interface ModalEntry {
  component: Component
  props?: Record<string, unknown>
  isOpen: boolean
  key: string
  keepAlive: boolean
}

/** Quiet time after the last change before closed dialogs are dropped (lets them animate out). */
export const MODAL_CLEANUP_DELAY = 500

export function modalKey(name: string, keySuffix?: string): string {
  return keySuffix ? `${name}-${keySuffix}` : name
}

export const useModalStore = defineStore('modal', () => {
  const modalStack = ref(new Map<string, ModalEntry>())

  function open(name: ModalName, props?: Record<string, unknown>, keySuffix?: string, keepAlive = false): void {
    const key = modalKey(name, keySuffix)
    // Map.set on an existing key keeps its place in the order.
    modalStack.value.set(key, { component: markRaw(modalRegistry[name]), props, isOpen: true, key, keepAlive })
  }

  function setOpen(key: string, isOpen: boolean): void {
    const entry = modalStack.value.get(key)
    if (entry) entry.isOpen = isOpen
  }

  let timer: ReturnType<typeof setTimeout> | undefined
  function cleanUp() {
    timer = undefined
    const entries = [...modalStack.value.values()]
    if (!entries.some((e) => !e.isOpen && !e.keepAlive)) return
    modalStack.value = new Map(entries.filter((e) => e.isOpen || e.keepAlive).map((e) => [e.key, e]))
  }
  watch(
    modalStack,
    () => {
      if (timer !== undefined) clearTimeout(timer)
      timer = setTimeout(cleanUp, MODAL_CLEANUP_DELAY)
    },
    { deep: true },
  )

  return { modalStack, open, setOpen }
})
