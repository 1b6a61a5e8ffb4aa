// The store container and its local-storage persistence.
//
// A store opts in with the option `persist`: true stores the whole state,
// { pick: [...] } only the named keys. The stored text is read once, when the
// store is created, and merged into the state as an ordinary change, so the
// store's own watchers see it. Every later change is written back, once per
// batch (Vue's scheduler coalesces changes made before the next flush).
import { createPinia, type Pinia, type PiniaPluginContext, type StateTree } from 'pinia'
import { watch } from 'vue'

export interface PersistOptions {
  /** Only these state keys are read and written. */
  pick?: string[]
}

declare module 'pinia' {
  // eslint-disable-next-line @typescript-eslint/no-unused-vars
  export interface DefineStoreOptionsBase<S extends StateTree, Store> {
    /** Keep the state (or the picked keys) in local storage under the store id. */
    persist?: boolean | PersistOptions
  }
}

type Json = Record<string, unknown>

function isPlainObject(v: unknown): v is Json {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return false
  const proto = Object.getPrototypeOf(v)
  return proto === Object.prototype || proto === null
}

/** JSON.parse that drops keys able to reach an object's prototype. */
export function parseStoredJson(text: string): unknown {
  return JSON.parse(text, function (key, value) {
    if (key === '__proto__') {
      console.warn(`Dropped the key "__proto__" from stored state`)
      return undefined
    }
    if (key === 'constructor' && value !== null && typeof value === 'object' && 'prototype' in value) {
      console.warn(`Dropped the key "constructor" from stored state`)
      return undefined
    }
    return value
  })
}

/** Objects merge key by key; every other value replaces. */
export function mergeState(target: Json, source: Json): void {
  for (const key of Object.keys(source)) {
    const value = source[key]
    const current = target[key]
    if (isPlainObject(value) && current !== null && typeof current === 'object' && !Array.isArray(current)) {
      mergeState(current as Json, value)
    } else {
      target[key] = value
    }
  }
}

function storedPart(state: Json, pick: string[] | undefined): Json {
  if (!pick) return state
  const out: Json = {}
  for (const key of Object.keys(state)) if (pick.includes(key)) out[key] = state[key]
  return out
}

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage
  } catch {
    return undefined
  }
}

export function persistPlugin({ store, options }: PiniaPluginContext): void {
  const persist = options.persist
  if (!persist) return
  const pick = persist === true ? undefined : persist.pick
  const key = store.$id

  // Watch first: the hydration below is a change like any other and is written back.
  watch(
    () => storedPart(store.$state as Json, pick),
    (value) => {
      try {
        storage()?.setItem(key, JSON.stringify(value))
      } catch {
        // a failed write is lost, by design
      }
    },
    { deep: true },
  )

  let data: unknown
  try {
    const text = storage()?.getItem(key)
    if (text === null || text === undefined) return
    data = parseStoredJson(text)
  } catch {
    return
  }
  if (!isPlainObject(data)) return
  const picked = pick ? Object.fromEntries(Object.entries(data).filter(([k]) => pick.includes(k))) : data
  try {
    store.$patch((state) => mergeState(state as Json, picked))
  } catch {
    // a stored value that does not fit leaves what was merged so far
  }
}

/** The store container of one window, with persistence installed. */
export function createStoreContainer(): Pinia {
  const pinia = createPinia()
  pinia.use(persistPlugin)
  return pinia
}
