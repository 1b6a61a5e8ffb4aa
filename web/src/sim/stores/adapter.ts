// The store "adapter": one engine of each protocol version, made when the
// store is made, and `bot`, the engine that the setting `protocol` selects.
// Memory only.
import { defineStore, getActivePinia, type Pinia } from 'pinia'
import { markRaw, toRaw, watch } from 'vue'
import { useConnectSettingsStore } from '@/connection/settings'
import { engineClasses } from '@/onebot'
import type { Adapter } from '../adapter'
import { useChatStore } from '../chatlog'
import { useStateStore } from './state'

export const NO_PROTOCOL_ERROR = 'Protocol must be specified.'

/** The engine whose protocol id is `protocol`, first in list order; none when no engine has it. */
export function findEngine(engines: readonly Adapter[], protocol: unknown): Adapter | undefined {
  return engines.find((e) => e.protocolId === protocol)
}

const useAdapterStoreBase = defineStore('adapter', () => {
  const pinia = getActivePinia() as Pinia
  const config = useConnectSettingsStore(pinia)
  const engines: Adapter[] = engineClasses.map((Engine) =>
    markRaw(new Engine(config).attach({ state: () => useStateStore(pinia), chat: () => useChatStore(pinia) })),
  )

  function selectEngine(): Adapter {
    const engine = findEngine(engines, config.protocol)
    if (!engine) throw new Error(NO_PROTOCOL_ERROR)
    return engine
  }

  // Switches run one after another; each stops every engine but the one the
  // setting names at that moment, waits for that, and then starts it.
  let switching: Promise<void> = Promise.resolve()
  function switchEngines(): Promise<void> {
    switching = switching.then(async () => {
      const next = findEngine(engines, config.protocol)
      await Promise.all(engines.filter((e) => e !== next).map((e) => e.shutdown()))
      if (!next) return
      try {
        await next.startup()
      } catch (e) {
        console.error(e)
      }
    })
    return switching
  }

  watch(
    () => config.protocol,
    (now, before) => {
      if (findEngine(engines, now) !== findEngine(engines, before)) void switchEngines()
    },
  )

  return {
    engines,
    selectEngine,
    /** The active engine, or nothing when the setting names none (for display). */
    activeEngine: () => findEngine(engines, config.protocol),
    /** Resolves when the engine switches asked for so far have ended. */
    switched: () => switching,
  }
})

export type AdapterStore = ReturnType<typeof useAdapterStoreBase> & {
  /** The active engine; fails with "Protocol must be specified." when the setting names none. */
  readonly bot: Adapter
}

export function useAdapterStore(pinia?: Pinia | null): AdapterStore {
  const store = useAdapterStoreBase(pinia)
  const raw = toRaw(store) as object
  if (!Object.prototype.hasOwnProperty.call(raw, 'bot')) {
    // A getter rather than a computed value: every use reads the setting anew
    // and fails anew while it names no engine.
    Object.defineProperty(raw, 'bot', { get: () => store.selectEngine(), enumerable: false, configurable: true })
  }
  return store as AdapterStore
}
