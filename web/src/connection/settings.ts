// The store "connect-settings": which OneBot version the simulator speaks and
// how it reaches the bot framework. Every field but the access token is kept
// in local storage; the token lives in the host's protected storage and is
// loaded when the store is made. `tokenLoaded` settles once that load is over,
// and the engines wait for it before the first connection.
import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { currentLabel } from '@/host/core'
import { deleteSecret, getSecret, setSecret } from '@/host/secret'
import { logError } from '@/shell/log'
import { parseStoredJson } from '@/shell/persist'
import { simUi } from '@/sim/ui'

export const CONNECT_SETTINGS_ID = 'connect-settings'
/** The protected-storage key of the access token. */
export const ACCESS_TOKEN_SECRET_KEY = 'connect-settings.token'

export type ProtocolId = 'OneBot.V11.Standard' | 'OneBot.V12.Standard'
export type CommMode = 'websocketServer' | 'websocketClient' | 'http'

export interface ConnectSettingsFields {
  /** An imported settings file can put any text here. */
  protocol: ProtocolId | string
  comm: CommMode | string
  host: string
  port: number
  url: string
  accessToken?: string
  /** Seconds; 0 = no reconnect. */
  reconnectInterval: number
  /** Seconds; 0 = no heartbeat. */
  heartbeatInterval: number
  timeout: number
  postSelfEvents: boolean
  showError: boolean
  autoReconnect: boolean
}

/** The store as the engines and the driver see it. */
export interface ConnectSettings extends ConnectSettingsFields {
  /** Settles (never fails) when the stored access token has been read. */
  readonly tokenLoaded: Promise<void>
  /** Text of the last failure of the protected storage, if any. */
  readonly tokenError?: string
}

export function defaultConnectSettings(): ConnectSettingsFields {
  return {
    protocol: 'OneBot.V11.Standard',
    comm: 'websocketClient',
    host: '127.0.0.1',
    port: 8120,
    url: 'ws://127.0.0.1:8120/onebot/v11/ws',
    accessToken: undefined,
    reconnectInterval: 3,
    heartbeatInterval: 3,
    timeout: 3,
    postSelfEvents: false,
    showError: true,
    autoReconnect: true,
  }
}

/** The stored fields, in declaration order: all but the token. */
export const PERSISTED_CONNECT_KEYS = Object.keys(defaultConnectSettings()).filter((k) => k !== 'accessToken')

const norm = (token: unknown): string => (typeof token === 'string' ? token : '')

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

/** A token that an older version left in the stored text, if any. */
function readLegacyToken(): string | undefined {
  try {
    const text = globalThis.localStorage?.getItem(CONNECT_SETTINGS_ID)
    if (!text) return undefined
    const data = parseStoredJson(text) as Record<string, unknown> | null
    if (data && typeof data === 'object' && typeof data.accessToken === 'string' && data.accessToken !== '') return data.accessToken
  } catch {
    // unreadable text: the persistence leaves the defaults
  }
  return undefined
}

export const useConnectSettingsStore = defineStore(
  CONNECT_SETTINGS_ID,
  () => {
    const d = defaultConnectSettings()
    const protocol = ref<string>(d.protocol)
    const comm = ref<string>(d.comm)
    const host = ref(d.host)
    const port = ref(d.port)
    const url = ref(d.url)
    const accessToken = ref<string | undefined>(undefined)
    const reconnectInterval = ref(d.reconnectInterval)
    const heartbeatInterval = ref(d.heartbeatInterval)
    const timeout = ref(d.timeout)
    const postSelfEvents = ref(d.postSelfEvents)
    const showError = ref(d.showError)
    const autoReconnect = ref(d.autoReconnect)
    // Not state: it must not reach the stored text or an exported settings file.
    const lastTokenError = ref<string | undefined>(undefined)
    const tokenError = computed(() => lastTokenError.value)

    const fields = { protocol, comm, host, port, url, reconnectInterval, heartbeatInterval, timeout, postSelfEvents, showError, autoReconnect }
    const canUseSecrets = currentLabel() === 'main'

    // What the protected storage holds, as far as this window knows.
    let stored = ''
    let loading = true
    let changedWhileLoading = false
    let writes: Promise<void> = Promise.resolve()

    function reportFailure(what: string, e: unknown) {
      const text = errorText(e)
      lastTokenError.value = text
      simUi.toast('error', what, text)
      void logError(`${what}: ${text}`).catch(() => {})
    }

    function saveToken(value: string): Promise<void> {
      writes = writes.then(async () => {
        if (value === stored) return
        try {
          if (value === '') await deleteSecret(ACCESS_TOKEN_SECRET_KEY)
          else await setSecret(ACCESS_TOKEN_SECRET_KEY, value)
          stored = value
          lastTokenError.value = undefined
        } catch (e) {
          // The token stays usable for this run but is not kept anywhere in the clear.
          reportFailure('访问令牌无法安全保存', e)
        }
      })
      return writes
    }

    watch(accessToken, (value) => {
      if (loading) {
        changedWhileLoading = true
        return
      }
      if (!canUseSecrets) return
      void saveToken(norm(value))
    })

    /** Rewrites the stored text from the current state: the token never stands in it. */
    function rewriteStoredText() {
      try {
        const out: Record<string, unknown> = {}
        for (const k of PERSISTED_CONNECT_KEYS) out[k] = fields[k as keyof typeof fields].value
        globalThis.localStorage?.setItem(CONNECT_SETTINGS_ID, JSON.stringify(out))
      } catch {
        // a failed write is lost, like every persistence write
      }
    }

    const legacyToken = readLegacyToken()

    const tokenLoaded: Promise<void> = (async () => {
      // Let the persistence merge the stored text first.
      await Promise.resolve()
      if (legacyToken !== undefined) rewriteStoredText()
      if (!canUseSecrets) {
        loading = false
        return
      }
      let loaded = ''
      try {
        if (legacyToken !== undefined) {
          loaded = legacyToken
          try {
            await setSecret(ACCESS_TOKEN_SECRET_KEY, legacyToken)
            stored = legacyToken
          } catch (e) {
            reportFailure('访问令牌无法安全保存', e)
          }
        } else {
          loaded = norm(await getSecret(ACCESS_TOKEN_SECRET_KEY))
          stored = loaded
        }
      } catch (e) {
        reportFailure('无法读取访问令牌', e)
      }
      loading = false
      if (changedWhileLoading) {
        // A value entered while the load ran is newer than the stored one.
        await saveToken(norm(accessToken.value))
      } else {
        accessToken.value = loaded === '' ? undefined : loaded
      }
    })()

    return {
      protocol,
      comm,
      host,
      port,
      url,
      accessToken,
      reconnectInterval,
      heartbeatInterval,
      timeout,
      postSelfEvents,
      showError,
      autoReconnect,
      tokenError,
      tokenLoaded,
      /** Resolves when every token write asked for so far has ended. */
      tokenSaved: () => writes,
    }
  },
  { persist: { pick: PERSISTED_CONNECT_KEYS } },
)

export type ConnectSettingsStore = ReturnType<typeof useConnectSettingsStore>
