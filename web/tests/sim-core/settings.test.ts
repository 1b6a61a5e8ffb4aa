import { bindSimUi } from '@/sim/ui'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { internals } from '@/host/core'
import {
  ACCESS_TOKEN_SECRET_KEY,
  CONNECT_SETTINGS_ID,
  defaultConnectSettings,
  useConnectSettingsStore,
} from '@/connection/settings'
import { activateStoreContainer } from '../shell/store-container'
import { flush, installFakeHost, type FakeHost } from './fakes'

const toasts: unknown[][] = []
bindSimUi({ toast: (...args: unknown[]) => void toasts.push(args) })

let host: FakeHost
beforeEach(() => {
  localStorage.clear()
  toasts.length = 0
  internals().label = 'main'
  host = installFakeHost()
})

/** A new launch: a fresh store container reading what the last one left. */
async function launch() {
  activateStoreContainer()
  const store = useConnectSettingsStore()
  await store.tokenLoaded
  await flush()
  return store
}

const storedText = () => localStorage.getItem(CONNECT_SETTINGS_ID)
const stored = () => JSON.parse(storedText() ?? 'null')

describe('connection settings', () => {
  it('a first start gives the defaults', async () => {
    const s = await launch()
    const d = defaultConnectSettings()
    for (const [k, v] of Object.entries(d)) expect(s[k as keyof typeof d], k).toEqual(v)
    expect(d).toMatchObject({
      protocol: 'OneBot.V11.Standard',
      comm: 'websocketClient',
      host: '127.0.0.1',
      port: 8120,
      url: 'ws://127.0.0.1:8120/onebot/v11/ws',
      reconnectInterval: 3,
      heartbeatInterval: 3,
      timeout: 3,
      postSelfEvents: false,
      showError: true,
      autoReconnect: true,
    })
  })

  it('a stored text without showError keeps its values and the default showError', async () => {
    localStorage.setItem(CONNECT_SETTINGS_ID, JSON.stringify({ url: 'ws://10.0.0.1:1/ws', heartbeatInterval: 0 }))
    const s = await launch()
    expect([s.url, s.heartbeatInterval, s.showError]).toEqual(['ws://10.0.0.1:1/ws', 0, true])
  })

  it('stores every field but the token, in declaration order, and keeps the token in protected storage', async () => {
    const s = await launch()
    s.accessToken = 'tok-1'
    s.port = 9000
    await nextTick()
    await s.tokenSaved()
    expect(storedText()).not.toContain('tok-1')
    expect(Object.keys(stored())).toEqual([
      'protocol', 'comm', 'host', 'port', 'url', 'reconnectInterval', 'heartbeatInterval', 'timeout', 'postSelfEvents', 'showError', 'autoReconnect',
    ])
    expect(host.secrets.get(ACCESS_TOKEN_SECRET_KEY)).toBe('tok-1')

    const again = await launch()
    expect(again.accessToken).toBe('tok-1')
    expect(again.port).toBe(9000)
  })

  it.each([[''], [undefined]])('clearing the token (%j) removes the stored one', async (empty) => {
    host.secrets.set(ACCESS_TOKEN_SECRET_KEY, 'old')
    const s = await launch()
    expect(s.accessToken).toBe('old')
    s.accessToken = empty
    await nextTick()
    await s.tokenSaved()
    expect(host.secrets.has(ACCESS_TOKEN_SECRET_KEY)).toBe(false)
  })

  it('takes a token of an older stored text into protected storage and rewrites the text without it', async () => {
    localStorage.setItem(CONNECT_SETTINGS_ID, JSON.stringify({ url: 'ws://h:1/', accessToken: 'legacy', showError: false }))
    const s = await launch()
    expect(s.accessToken).toBe('legacy')
    expect(host.secrets.get(ACCESS_TOKEN_SECRET_KEY)).toBe('legacy')
    expect(storedText()).not.toContain('legacy')
    expect(stored()).toMatchObject({ url: 'ws://h:1/', showError: false })
  })

  it('without a Secret Service it reports a clear error and never puts the token in the clear', async () => {
    host.secretFailure = 'secure storage is unavailable: Cannot autolaunch D-Bus without X11 $DISPLAY'
    const s = await launch()
    expect(s.tokenError).toContain('secure storage is unavailable')
    s.accessToken = 'secret-token'
    await nextTick()
    await s.tokenSaved()
    expect(storedText() ?? '').not.toContain('secret-token')
    expect(s.accessToken).toBe('secret-token')
    expect(toasts.map((t) => t[1])).toEqual(['无法读取访问令牌', '访问令牌无法安全保存'])
    expect(host.logs.filter((l) => l.level === 5).map((l) => l.message)).toEqual([
      `无法读取访问令牌: ${host.secretFailure}`,
      `访问令牌无法安全保存: ${host.secretFailure}`,
    ])
  })

  it('tokenLoaded settles only after the stored token arrived; a token typed meanwhile wins', async () => {
    host.secrets.set(ACCESS_TOKEN_SECRET_KEY, 'stored')
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    const { mockInvoke } = await import('@/host/core')
    const calls: string[] = []
    mockInvoke(async (cmd, args) => {
      calls.push(cmd)
      if (cmd === 'plugin:secret|get') {
        await gate
        return 'stored'
      }
      if (cmd === 'plugin:secret|set') host.secrets.set(ACCESS_TOKEN_SECRET_KEY, (args as { value: string }).value)
      return null
    })
    activateStoreContainer()
    const s = useConnectSettingsStore()
    let loaded = false
    void s.tokenLoaded.then(() => (loaded = true))
    await flush()
    expect(loaded).toBe(false)
    s.accessToken = 'typed'
    await flush()
    release()
    await s.tokenLoaded
    await s.tokenSaved()
    expect(loaded).toBe(true)
    expect(s.accessToken).toBe('typed')
    expect(host.secrets.get(ACCESS_TOKEN_SECRET_KEY)).toBe('typed')
  })

  it('in another window it never calls the protected storage', async () => {
    internals().label = 'about'
    const s = await launch()
    s.accessToken = 'x'
    await flush()
    expect(host.calls.filter((c) => c.cmd.startsWith('plugin:secret|'))).toEqual([])
    expect(storedText() ?? '').not.toContain('"x"')
  })
})
