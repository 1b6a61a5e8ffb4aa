import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineStore } from 'pinia'
import { nextTick, ref, watch } from 'vue'
import { parseStoredJson } from '@/shell/persist'
import { activateStoreContainer } from './store-container'

let seq = 0
const uid = () => `persist-test-${++seq}`

function wholeStore(id: string, onCount?: (v: number) => void) {
  return defineStore(
    id,
    () => {
      const name = ref('default')
      const count = ref(0)
      const nested = ref<{ a: number; b: number; c?: number }>({ a: 1, b: 2 })
      watch(count, (v) => onCount?.(v))
      return { name, count, nested }
    },
    { persist: true },
  )
}

function pickedStore(id: string) {
  return defineStore(
    id,
    () => {
      const kept = ref('k')
      const transient = ref('t')
      return { kept, transient }
    },
    { persist: { pick: ['kept'] } },
  )
}

const stored = (id: string) => {
  const t = localStorage.getItem(id)
  return t === null ? null : JSON.parse(t)
}

beforeEach(() => {
  localStorage.clear()
  activateStoreContainer()
})
afterEach(() => {
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

/** Wraps local storage so that writes can be counted or made to fail. */
function spyWrites(impl?: (k: string, v: string) => void) {
  const real = globalThis.localStorage
  const setItem = vi.fn(impl ?? ((k: string, v: string) => real.setItem(k, v)))
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => real.getItem(k),
    setItem,
    removeItem: (k: string) => real.removeItem(k),
    clear: () => real.clear(),
  })
  return setItem
}

describe('hydration at creation', () => {
  it.each([
    ['nothing stored', null, { name: 'default', count: 0, nested: { a: 1, b: 2 } }],
    ['a field replaces the default', '{"name":"x"}', { name: 'x', count: 0, nested: { a: 1, b: 2 } }],
    ['objects merge key by key', '{"nested":{"b":5,"c":6}}', { name: 'default', count: 0, nested: { a: 1, b: 5, c: 6 } }],
    ['an unknown key is added', '{"extra":[1,2]}', { name: 'default', count: 0, nested: { a: 1, b: 2 }, extra: [1, 2] }],
    ['a non-object value replaces an object field', '{"nested":3}', { name: 'default', count: 0, nested: 3 }],
    ['an array leaves the defaults', '[1,2]', { name: 'default', count: 0, nested: { a: 1, b: 2 } }],
    ['a number leaves the defaults', '42', { name: 'default', count: 0, nested: { a: 1, b: 2 } }],
    ['null leaves the defaults', 'null', { name: 'default', count: 0, nested: { a: 1, b: 2 } }],
    ['unreadable text leaves the defaults', '{name: x', { name: 'default', count: 0, nested: { a: 1, b: 2 } }],
  ])('%s', (_n, text, expected) => {
    const id = uid()
    if (text !== null) localStorage.setItem(id, text)
    const store = wholeStore(id)()
    expect(JSON.parse(JSON.stringify(store.$state))).toEqual(expected)
  })

  it.each([
    ['"__proto__"', '{"__proto__":{"polluted":true},"name":"y"}', 1],
    ['"constructor" with a prototype member', '{"constructor":{"prototype":{"polluted":true}},"name":"y"}', 1],
  ])('drops %s with a warning', (_n, text, warnings) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const id = uid()
    localStorage.setItem(id, text)
    const store = wholeStore(id)()
    expect(store.name).toBe('y')
    expect(Object.keys(store.$state)).toEqual(['name', 'count', 'nested'])
    expect(({} as Record<string, unknown>).polluted).toBeUndefined()
    expect(warn).toHaveBeenCalledTimes(warnings)
  })

  it('keeps a "constructor" key that is not an object with a prototype', () => {
    expect(parseStoredJson('{"constructor":"c","x":{"constructor":{"a":1}}}')).toEqual({
      constructor: 'c',
      x: { constructor: { a: 1 } },
    })
  })

  it('is visible synchronously, before anything reads the store', () => {
    const id = uid()
    localStorage.setItem(id, '{"count":7}')
    expect(wholeStore(id)().count).toBe(7)
  })

  it('counts as a change: store watchers fire when the stored value differs', async () => {
    const id = uid()
    localStorage.setItem(id, '{"count":7}')
    const seen: number[] = []
    wholeStore(id, (v) => seen.push(v))()
    await nextTick()
    expect(seen).toEqual([7])
  })

  it('fires no watcher when the stored value equals the default', async () => {
    const id = uid()
    localStorage.setItem(id, '{"count":0}')
    const seen: number[] = []
    wholeStore(id, (v) => seen.push(v))()
    await nextTick()
    expect(seen).toEqual([])
  })
})

describe('writing', () => {
  it('writes the whole state in field order after a change', async () => {
    const id = uid()
    const store = wholeStore(id)()
    store.count = 3
    await nextTick()
    expect(localStorage.getItem(id)).toBe('{"name":"default","count":3,"nested":{"a":1,"b":2}}')
  })

  it('writes a batch of changes once', async () => {
    const id = uid()
    const store = wholeStore(id)()
    await nextTick()
    const set = spyWrites()
    store.count = 1
    store.name = 'n'
    store.nested.a = 9
    await nextTick()
    store.$patch({ count: 2, name: 'm' })
    await nextTick()
    expect(set.mock.calls.filter(([k]) => k === id)).toHaveLength(2)
    expect(stored(id)).toEqual({ name: 'm', count: 2, nested: { a: 9, b: 2 } })
  })

  it('writes an unknown stored key back on the next change', async () => {
    const id = uid()
    localStorage.setItem(id, '{"count":1,"extra":"keep"}')
    const store = wholeStore(id)()
    store.count = 2
    await nextTick()
    expect(stored(id)).toEqual({ name: 'default', count: 2, nested: { a: 1, b: 2 }, extra: 'keep' })
  })

  it('ignores a failed write', async () => {
    const id = uid()
    const store = wholeStore(id)()
    spyWrites(() => {
      throw new Error('quota')
    })
    store.count = 5
    await nextTick()
    expect(store.count).toBe(5)
  })

  it('leaves stores without the option in memory', async () => {
    const id = uid()
    const store = defineStore(id, () => ({ v: ref(1) }))()
    store.v = 2
    await nextTick()
    expect(localStorage.getItem(id)).toBeNull()
  })
})

describe('picked keys', () => {
  it('reads and writes only the picked keys', async () => {
    const id = uid()
    localStorage.setItem(id, '{"kept":"K","transient":"T"}')
    const store = pickedStore(id)()
    expect(store.kept).toBe('K')
    expect(store.transient).toBe('t')
    store.transient = 'changed'
    await nextTick()
    expect(stored(id)).toEqual({ kept: 'K' })
    const set = spyWrites()
    store.transient = 'again'
    await nextTick()
    expect(set).not.toHaveBeenCalled()
    store.kept = 'K2'
    await nextTick()
    expect(stored(id)).toEqual({ kept: 'K2' })
  })
})
