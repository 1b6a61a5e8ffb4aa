// The reverse-WebSocket driver on a fake facility and fake timers: every move
// of its state machine (connect, fail, close, reconnect, stop), the heartbeat,
// the frame encodings and the exact log and toast texts.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { encode } from '@msgpack/msgpack'
import {
  ActionHandler,
  Adapter,
  EventHandler,
  UnsupportedActionError,
  getDriverRegistry,
  type ActionRequest,
  type ActionResponse,
  type EngineState,
} from '@/sim/adapter'
import { defaultConnectSettings, type ConnectSettings } from '@/connection/settings'
import { CLIENT_CLOSE, Driver, WebSocketClientDriver, WebSocketServerDriver, drivers, periodMs } from '@/connection/driver'
import { hostSocketFacility } from '@/connection/driver/facility'
import { mockInvoke } from '@/host/core'
import { FakeFacility, type FakeConnection } from './fake-socket'

const out = vi.hoisted(() => ({
  logs: [] as Array<[string, string]>,
  toasts: [] as Array<[string, string, string | undefined]>,
}))

vi.mock('@/shell/log', async (importOriginal) => ({
  ...(await importOriginal<object>()),
  logInfo: async (m: string) => void out.logs.push(['info', m]),
  logError: async (m: string) => void out.logs.push(['error', m]),
}))
vi.mock('@/shell/toast', async (importOriginal) => ({
  ...(await importOriginal<object>()),
  showToast: (kind: string, title: string, description?: string) => {
    out.toasts.push([kind, title, description])
    return 1
  },
}))

const URL_ = 'ws://127.0.0.1:8120/onebot/v11/ws'
const TRYING = `正在尝试连接到反向 WebSocket 服务器 ${URL_}`
const CONNECTED = `已连接到反向 WebSocket 服务器 ${URL_}`
const failedLine = (e: string) => `[WebSocket] 连接到反向 WebSocket 服务器 ${URL_} 失败: ${e}`
const closedLine = (r: string) => `[WebSocket] 反向 WebSocket 服务器 ${URL_} 的连接被关闭: ${r}`
const unexpectedLine = (t: string) => `[WebSocket] 反向 WebSocket 服务器 ${URL_} 出现意外错误: ${t}`
const OK_TOAST = ['success', '连接成功', '已连接到反向 WebSocket 服务器']
const failToast = (e: string) => ['error', '连接错误', `无法连接到 WebSocket 服务器: ${e}`]
const CLOSED_TOAST = ['error', '连接错误', 'WebSocket 服务器的连接被关闭']
const UNEXPECTED_TOAST = ['error', '连接错误', 'WebSocket 服务器出现意外错误']
const CLOSE_FRAME = { type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } }

class Handler extends ActionHandler {
  readonly gates = new Map<string, () => void>()
  async handle(request: ActionRequest): Promise<ActionResponse> {
    const params = (request.params ?? {}) as Record<string, unknown>
    switch (request.action) {
      case 'echo':
        return { status: 'ok', retcode: 0, data: request.params ?? null }
      case 'wait':
        await new Promise<void>((r) => this.gates.set(String(params.id), r))
        return { status: 'ok', retcode: 0, data: params.id }
      case 'bytes':
        return { status: 'ok', retcode: 0, data: new Uint8Array([1, 2, 255]) }
      case 'boom':
        throw new Error('engine broke')
      default:
        throw new UnsupportedActionError({ status: 'failed', retcode: 1404, data: { message: '不支持的动作请求' } })
    }
  }
}

class TestEngine extends Adapter {
  readonly protocolName = 'Test 标准'
  readonly protocolId = 'Test.Standard'
  readonly protocolUrl = ''
  readonly supportMode = 'websocketClient'
  readonly actionHandler = new Handler()
  readonly eventHandler = new EventHandler()
  /** While set, the connect events wait for it. */
  holdConnect?: Promise<void>
  failConnect?: Error
  encodeBytes = false

  async getConnectHeaders(): Promise<Record<string, string>> {
    return { 'X-Self-ID': this.state.bot?.id ?? '', 'X-Client-Role': 'Universal' }
  }

  async onConnect(): Promise<void> {
    if (this.holdConnect) await this.holdConnect
    if (this.failConnect) throw this.failConnect
    await this.send({ post_type: 'meta_event', meta_event_type: 'lifecycle' })
  }

  async onHeartbeat(): Promise<void> {
    await this.send({ post_type: 'meta_event', meta_event_type: 'heartbeat' })
  }

  JSONEncode(key: string, value: unknown): unknown {
    if (this.encodeBytes && value instanceof Uint8Array) return `b64:${Buffer.from(value).toString('base64')}`
    return value
  }
}

const bot = { type: 'user' as const, id: '10001', name: 'bot', avatar: '', isBot: true }

let facility: FakeFacility
let engine: TestEngine
let state: EngineState
let config: ConnectSettings

function makeEngine(patch: Partial<ConnectSettings> = {}) {
  config = reactive({ ...defaultConnectSettings(), tokenLoaded: Promise.resolve(), ...patch }) as ConnectSettings
  state = reactive({ isConnected: false, bot }) as EngineState
  engine = new TestEngine(config)
  engine.attach({ state, chat: () => { throw new Error('no chat log here') } })
  return engine
}

/** Lets every pending promise chain run (fake timers stay where they are). */
async function settle() {
  for (let i = 0; i < 40; i++) await Promise.resolve()
}

/** Starts the engine (which makes and runs the driver) and lets the attempt begin. */
async function start(patch: Partial<ConnectSettings> = {}) {
  makeEngine(patch)
  const started = engine.startup()
  await settle()
  return { started, driver: engine.driver as WebSocketClientDriver }
}

/** Starts and accepts the first attempt. */
async function connected(patch: Partial<ConnectSettings> = {}) {
  const s = await start(patch)
  const conn = facility.last.accept()
  await settle()
  await s.started
  return { ...s, conn }
}

const errors = () => out.logs.filter((l) => l[0] === 'error').map((l) => l[1])
const infos = () => out.logs.filter((l) => l[0] === 'info').map((l) => l[1])

beforeEach(() => {
  vi.useFakeTimers()
  out.logs.length = 0
  out.toasts.length = 0
  facility = new FakeFacility()
  WebSocketClientDriver.facility = facility
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(async () => {
  await engine?.shutdown()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('registry and construction', () => {
  it('registers the drivers by connection mode when the module loads', () => {
    expect(getDriverRegistry()).toBe(drivers)
    expect(Object.isFrozen(drivers)).toBe(true)
    expect(drivers).toEqual({ Driver, websocketClient: WebSocketClientDriver, websocketServer: WebSocketServerDriver })
    expect('http' in drivers).toBe(false)
    const placeholder = new WebSocketServerDriver(makeEngine()) as unknown as Record<string, unknown>
    expect([placeholder.run, placeholder.stop, placeholder.send]).toEqual([undefined, undefined, undefined])
  })

  it.each(['', 'not a url', 'ws://'])('url %j: the engine start fails, no attempt, no toast, flag false', async (url) => {
    makeEngine({ url })
    await expect(engine.startup()).rejects.toThrow()
    expect(engine.driver).toBeUndefined()
    expect(facility.attempts).toHaveLength(0)
    expect(out.toasts).toEqual([])
    expect(out.logs).toEqual([])
    expect(state.isConnected).toBe(false)
  })

  it('fixes the url when built: a later change of the setting does not move it', async () => {
    const { driver } = await start()
    config.url = 'ws://127.0.0.1:9/other'
    expect(driver.connectUrl).toBe(URL_)
  })
})

describe('connecting', () => {
  it.each([
    ['no token', undefined, { 'x-client-role': 'Universal', 'x-self-id': '10001' }],
    ['empty token', '', { 'x-client-role': 'Universal', 'x-self-id': '10001' }],
    ['a token', 's3cret', { 'x-client-role': 'Universal', 'x-self-id': '10001', authorization: 'Bearer s3cret' }],
  ])('%s: the engine headers, plus Authorization for a token', async (_n, accessToken, expected) => {
    const { driver } = await start({ accessToken })
    expect(facility.last.url).toBe(URL_)
    const lower = Object.fromEntries(Object.entries(facility.last.options.headers).map(([k, v]) => [k.toLowerCase(), v]))
    expect(lower).toEqual(expected)
    expect(driver.isConnecting).toBe(true)
    expect(state.isConnected).toBe(false)
    expect(infos()).toEqual([TRYING])
  })

  it('success: the lifecycle event first, then the flag, the log line and the toast', async () => {
    const { driver, conn } = await connected()
    expect(conn.texts()).toEqual([{ post_type: 'meta_event', meta_event_type: 'lifecycle' }])
    expect(state.isConnected).toBe(true)
    expect(driver.isConnecting).toBe(false)
    expect(driver.connectingError).toBe(false)
    expect(infos()).toEqual([TRYING, CONNECTED])
    expect(errors()).toEqual([])
    expect(out.toasts).toEqual([OK_TOAST])
  })

  it('failure: error line and toast with the facility text, then a retry after the interval, for ever', async () => {
    const { driver } = await start()
    facility.last.refuse('Connection refused')
    await settle()
    expect(errors()).toEqual([failedLine('Connection refused')])
    expect(out.toasts).toEqual([failToast('Connection refused')])
    expect(driver.isConnecting).toBe(false)
    expect(driver.reconnectTimer).toBeDefined()
    for (let round = 2; round <= 5; round++) {
      await vi.advanceTimersByTimeAsync(2999)
      expect(facility.attempts).toHaveLength(round - 1)
      await vi.advanceTimersByTimeAsync(1)
      expect(facility.attempts).toHaveLength(round)
      facility.last.refuse('Connection refused')
      await settle()
    }
    expect(infos().filter((l) => l === TRYING)).toHaveLength(5)
  })

  it.each([
    ['showError on: every failure is shown', true, [true, true, true, false, true, true]],
    ['showError off: only the first of each series', false, [true, false, false, false, true, false]],
  ])('%s', async (_n, showError, shownPerStep) => {
    // Steps: fail, fail, fail, succeed (then the server closes), fail, fail.
    await start({ showError })
    const steps = ['fail', 'fail', 'fail', 'ok', 'fail', 'fail']
    for (let i = 0; i < steps.length; i++) {
      if (i > 0) await vi.advanceTimersByTimeAsync(3000)
      const before = errors().filter((l) => l.includes('失败')).length
      if (steps[i] === 'fail') {
        facility.last.refuse(`refused ${i}`)
        await settle()
      } else {
        const conn = facility.last.accept()
        await settle()
        conn.deliver({ type: 'Close', data: { code: 1001, reason: 'bye' } })
        await settle()
      }
      const shown = errors().filter((l) => l.includes('失败')).length > before
      expect(shown, `step ${i}`).toBe(shownPerStep[i])
    }
    expect(facility.attempts).toHaveLength(6)
  })

  it('a failure in the engine connect events is a failed attempt: reported, connection dropped, retried', async () => {
    const { driver } = await start()
    engine.failConnect = new Error('no lifecycle')
    const conn = facility.last.accept()
    await settle()
    expect(errors()).toEqual([failedLine('Error: no lifecycle')])
    expect(out.toasts).toEqual([failToast('Error: no lifecycle')])
    expect(conn.closes()).toEqual([CLOSE_FRAME])
    expect(driver.ws).toBeUndefined()
    expect(state.isConnected).toBe(false)
    engine.failConnect = undefined
    await vi.advanceTimersByTimeAsync(3000)
    facility.last.accept()
    await settle()
    expect(state.isConnected).toBe(true)
  })

  it('a token that is no valid header value fails the attempt before the host is asked; the token is shown nowhere', async () => {
    const calls: string[] = []
    mockInvoke((cmd) => void calls.push(cmd))
    WebSocketClientDriver.facility = hostSocketFacility
    try {
      await start({ accessToken: 'se\ncret' })
    } finally {
      mockInvoke(undefined)
    }
    expect(calls).toEqual([])
    expect(errors()).toEqual([failedLine('TypeError: Invalid header value for Authorization')])
    expect(out.toasts).toEqual([failToast('TypeError: Invalid header value for Authorization')])
    expect(JSON.stringify([out.logs, out.toasts])).not.toContain('cret')
  })

  it('reads reconnectInterval, autoReconnect and showError live, at each use', async () => {
    const { driver } = await start({ reconnectInterval: 3 })
    config.reconnectInterval = 1
    facility.last.refuse('x')
    await settle()
    await vi.advanceTimersByTimeAsync(1000)
    expect(facility.attempts).toHaveLength(2)
    config.autoReconnect = false
    facility.last.refuse('x')
    await settle()
    expect(driver.reconnectTimer).toBeUndefined()
  })
})

describe('no retry', () => {
  it.each([
    ['reconnectInterval 0', { reconnectInterval: 0 }],
    ['autoReconnect off', { autoReconnect: false }],
    ['a negative reconnectInterval', { reconnectInterval: -3 }],
    ['a reconnectInterval that is no number', { reconnectInterval: 'soon' as unknown as number }],
  ])('%s: one attempt, then idle; a close leaves it idle too', async (_n, patch) => {
    const { driver } = await start(patch)
    facility.last.refuse('refused')
    await settle()
    expect(driver.reconnectTimer).toBeUndefined()
    await vi.advanceTimersByTimeAsync(60_000)
    expect(facility.attempts).toHaveLength(1)

    // A fresh run connects; the server closing leaves it idle.
    const ran = driver.run()
    await settle()
    facility.last.accept().deliver({ type: 'Close', data: { code: 1000, reason: '' } })
    await settle()
    await ran
    await vi.advanceTimersByTimeAsync(60_000)
    expect(facility.attempts).toHaveLength(2)
    expect(state.isConnected).toBe(false)
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('dropped connections', () => {
  it.each([
    ['a close frame with a reason', { type: 'Close', data: { code: 1001, reason: 'going away' } }, closedLine('going away'), CLOSED_TOAST],
    ['a close frame without payload', { type: 'Close', data: null }, closedLine(''), CLOSED_TOAST],
    ['an error report', { type: 'Error', data: 'Connection reset by peer' }, unexpectedLine('Connection reset by peer'), UNEXPECTED_TOAST],
    ['an unknown delivery', { type: 'Weird', data: { n: 1 } }, unexpectedLine('{"type":"Weird","data":{"n":1}}'), UNEXPECTED_TOAST],
  ])('%s: dropped, reported whatever showError says, reconnected', async (_n, delivery, line, toast) => {
    const { driver, conn } = await connected({ showError: false, heartbeatInterval: 1 })
    out.toasts.length = 0
    conn.deliver(delivery)
    await settle()
    expect(state.isConnected).toBe(false)
    expect(driver.ws).toBeUndefined()
    expect(errors()).toEqual([line])
    expect(out.toasts).toEqual([toast])
    // No heartbeat while dropped.
    const sentBefore = conn.sent.length
    await vi.advanceTimersByTimeAsync(2999)
    expect(conn.sent.length).toBe(sentBefore)
    expect(facility.attempts).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(facility.attempts).toHaveLength(2)
    facility.last.accept()
    await settle()
    expect(state.isConnected).toBe(true)
  })

  it('a drop during the connect events is never reported as up, and is retried', async () => {
    const { driver } = await start()
    let release!: () => void
    engine.holdConnect = new Promise<void>((r) => (release = r))
    const conn = facility.last.accept()
    await settle()
    conn.deliver({ type: 'Close', data: { code: 1006, reason: 'gone' } })
    await settle()
    release()
    await settle()
    expect(state.isConnected).toBe(false)
    expect(infos()).not.toContain(CONNECTED)
    expect(out.toasts).toEqual([CLOSED_TOAST])
    expect(driver.reconnectTimer).toBeDefined()
    await vi.advanceTimersByTimeAsync(3000)
    expect(facility.attempts).toHaveLength(2)
  })

  it('a reconnect timer that fires during an attempt starts no second one, and a retry still follows', async () => {
    const { driver } = await start({ reconnectInterval: 0.5 })
    let release!: () => void
    engine.holdConnect = new Promise<void>((r) => (release = r))
    const conn = facility.last.accept()
    await settle()
    conn.deliver({ type: 'Close', data: null })
    await settle()
    await vi.advanceTimersByTimeAsync(500)
    expect(facility.attempts).toHaveLength(1)
    engine.holdConnect = undefined
    release()
    await settle()
    expect(driver.isConnecting).toBe(false)
    await vi.advanceTimersByTimeAsync(500)
    expect(facility.attempts).toHaveLength(2)
  })

  it('deliveries of a connection the driver has let go of are ignored', async () => {
    const { driver, conn } = await connected()
    conn.deliver({ type: 'Close', data: null })
    await settle()
    await vi.advanceTimersByTimeAsync(3000)
    const second = facility.last.accept()
    await settle()
    out.toasts.length = 0
    conn.deliver({ type: 'Error', data: 'late' })
    conn.text(JSON.stringify({ action: 'echo', echo: 1 }))
    await settle()
    expect(out.toasts).toEqual([])
    expect(driver.ws).toBe(second)
    expect(second.texts()).toEqual([{ post_type: 'meta_event', meta_event_type: 'lifecycle' }])
  })
})

describe('stopping', () => {
  it('stop during the handshake: the connection that opens is closed at once, unannounced', async () => {
    const { driver, started } = await start()
    const stopped = engine.shutdown()
    await settle()
    const conn = facility.last.accept()
    await settle()
    await Promise.all([stopped, started])
    expect(conn.sent).toEqual([CLOSE_FRAME])
    expect(conn.listeners).toBe(0)
    expect(state.isConnected).toBe(false)
    expect(driver.ws).toBeUndefined()
    expect(infos()).toEqual([TRYING])
    expect(out.toasts).toEqual([])
    await vi.advanceTimersByTimeAsync(60_000)
    expect(facility.attempts).toHaveLength(1)
  })

  it('stop during the handshake of an attempt that then fails reports nothing and retries nothing', async () => {
    const { started } = await start()
    const stopped = engine.shutdown()
    facility.last.refuse('refused')
    await Promise.all([stopped, started])
    expect(errors()).toEqual([])
    expect(out.toasts).toEqual([])
    await vi.advanceTimersByTimeAsync(60_000)
    expect(facility.attempts).toHaveLength(1)
  })

  it('stop during the connect events: no flag, no heartbeat, the connection closed', async () => {
    const { started } = await start({ heartbeatInterval: 1 })
    let release!: () => void
    engine.holdConnect = new Promise<void>((r) => (release = r))
    const conn = facility.last.accept()
    await settle()
    const driver = engine.driver as WebSocketClientDriver
    const stopped = driver.stop()
    release()
    await Promise.all([stopped, started])
    await vi.advanceTimersByTimeAsync(5000)
    expect(state.isConnected).toBe(false)
    expect(conn.texts().filter((e) => (e as { meta_event_type: string }).meta_event_type === 'heartbeat')).toEqual([])
    expect(conn.closes()).toEqual([CLOSE_FRAME])
    expect(out.toasts).toEqual([])
  })

  it('stop while waiting cancels the reconnect', async () => {
    const { driver } = await start()
    facility.last.refuse('refused')
    await settle()
    await driver.stop()
    expect(driver.reconnectTimer).toBeUndefined()
    await vi.advanceTimersByTimeAsync(60_000)
    expect(facility.attempts).toHaveLength(1)
    // A stopped driver never connects on its own.
    await driver.connect()
    expect(facility.attempts).toHaveLength(1)
  })

  it('stop while connected sends one close frame (1000, "Disconnected by client") and ends the heartbeat', async () => {
    const { driver, conn } = await connected({ heartbeatInterval: 1 })
    await engine.shutdown()
    expect(conn.closes()).toEqual([CLOSE_FRAME])
    expect(CLIENT_CLOSE).toEqual(CLOSE_FRAME.data)
    expect(state.isConnected).toBe(false)
    expect(await driver.send({ x: 1 })).toBe(false)
    const n = conn.sent.length
    await vi.advanceTimersByTimeAsync(5000)
    expect(conn.sent.length).toBe(n)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('a close that fails (connection already gone) is ignored; the flag still clears', async () => {
    const { driver, conn } = await connected()
    conn.failSends = 'not open'
    await driver.stop()
    expect(driver.ws).toBeUndefined()
    expect(state.isConnected).toBe(false)
  })

  it('the window going away sends the close frame', async () => {
    const { conn } = await connected()
    window.dispatchEvent(new Event('beforeunload'))
    await settle()
    expect(conn.closes()).toEqual([CLOSE_FRAME])
    expect(state.isConnected).toBe(false)
  })

  it('a stopped driver lets go of the page event: only the live driver closes on unload', async () => {
    const first = await connected()
    const rebooted = engine.reboot()
    await settle()
    const second = facility.last.accept()
    await rebooted
    expect(first.conn.closes()).toHaveLength(1)
    window.dispatchEvent(new Event('beforeunload'))
    await settle()
    expect(first.conn.closes()).toHaveLength(1)
    expect(second.closes()).toEqual([CLOSE_FRAME])
  })
})

describe('heartbeat', () => {
  const beats = (conn: FakeConnection) =>
    conn.texts().filter((e) => (e as { meta_event_type: string }).meta_event_type === 'heartbeat').length

  it.each([
    [3, [[2999, 0], [1, 1], [3000, 2], [6000, 4]]],
    [1.5, [[1499, 0], [1, 1], [1500, 2]]],
  ])('interval %s s: the first beat one period after the connection is up', async (heartbeatInterval, marks) => {
    const { conn } = await connected({ heartbeatInterval })
    for (const [ms, count] of marks) {
      await vi.advanceTimersByTimeAsync(ms)
      expect(beats(conn)).toBe(count)
    }
  })

  it.each([0, -2, Number.NaN])('interval %s: no heartbeat timer at all', async (heartbeatInterval) => {
    const { driver, conn } = await connected({ heartbeatInterval })
    expect(driver.heartbeatPause).toBeUndefined()
    expect(driver.heartbeatResume).toBeUndefined()
    await vi.advanceTimersByTimeAsync(60_000)
    expect(beats(conn)).toBe(0)
  })

  it('a failed heartbeat send keeps the connection; only the period restarts on a new connection', async () => {
    const { driver, conn } = await connected({ heartbeatInterval: 1 })
    conn.failSends = 'busy'
    await vi.advanceTimersByTimeAsync(2000)
    expect(driver.ws).toBe(conn)
    expect(state.isConnected).toBe(true)
    expect(driver.reconnectTimer).toBeUndefined()
  })

  it('periodMs clamps what a timer could not hold', () => {
    expect([periodMs(3), periodMs(1.5), periodMs(0), periodMs(-1), periodMs(Infinity), periodMs('3'), periodMs(1e12)]).toEqual([
      3000, 1500, undefined, undefined, undefined, undefined, 2 ** 31 - 1,
    ])
  })
})

describe('frames', () => {
  it.each([
    ['a number', 7],
    ['a text', 'e-1'],
    ['an object', { id: [1, 'two'], n: null }],
    ['null', null],
    ['false', false],
  ])('a text request with %s as echo gets a text reply with it, after the response fields', async (_n, echo) => {
    const { conn } = await connected()
    conn.text(JSON.stringify({ action: 'echo', params: { a: 1 }, echo }))
    await settle()
    const reply = conn.sent.at(-1) as string
    expect(typeof reply).toBe('string')
    expect(JSON.parse(reply)).toStrictEqual({ status: 'ok', retcode: 0, data: { a: 1 }, echo })
    expect(Object.keys(JSON.parse(reply))).toEqual(['status', 'retcode', 'data', 'echo'])
  })

  it('a text request without echo gets a reply without the key; MessagePack gets echo nil', async () => {
    const { conn } = await connected()
    conn.text(JSON.stringify({ action: 'echo', params: 1 }))
    conn.binary(encode({ action: 'echo', params: 1 }))
    await settle()
    const [text, bin] = conn.sent.slice(-2)
    expect(JSON.parse(text as string)).toStrictEqual({ status: 'ok', retcode: 0, data: 1 })
    expect(bin).toBeInstanceOf(Uint8Array)
    expect(conn.binaries()).toStrictEqual([{ status: 'ok', retcode: 0, data: 1, echo: null }])
  })

  it('MessagePack: bin values reach the engine as bytes; bytes in the response leave as bin', async () => {
    const { conn } = await connected()
    conn.binary(encode({ action: 'echo', params: { raw: new Uint8Array([9, 8]) }, echo: { k: 'v' } }))
    conn.binary(encode({ action: 'bytes', echo: 2n ** 40n }, { useBigInt64: true }))
    await settle()
    const [a, b] = conn.binaries() as Array<Record<string, unknown>>
    expect(a).toStrictEqual({ status: 'ok', retcode: 0, data: { raw: new Uint8Array([9, 8]) }, echo: { k: 'v' } })
    expect(b).toStrictEqual({ status: 'ok', retcode: 0, data: new Uint8Array([1, 2, 255]), echo: 2 ** 40 })
  })

  it('MessagePack replies in a row each keep their own bytes, around a reply over 1 MiB', async () => {
    const { conn } = await connected()
    const large = 'L'.repeat(1.5 * 2 ** 20)
    const params = [{ n: 1, text: 'first' }, large, { n: 3 }, 'x'.repeat(3000)]
    params.forEach((p, i) => conn.binary(encode({ action: 'echo', params: p, echo: i })))
    await settle()
    expect(conn.binaries()).toStrictEqual(params.map((data, echo) => ({ status: 'ok', retcode: 0, data, echo })))
  })

  it('a text reply passes every value through the engine JSONEncode; events do not', async () => {
    const { driver, conn } = await connected()
    engine.encodeBytes = true
    conn.text(JSON.stringify({ action: 'bytes', echo: 'x' }))
    await settle()
    expect(JSON.parse(conn.sent.at(-1) as string)).toEqual({ status: 'ok', retcode: 0, data: 'b64:AQL/', echo: 'x' })
    await driver.send({ data: new Uint8Array([1]) })
    expect(JSON.parse(conn.sent.at(-1) as string)).toEqual({ data: { 0: 1 } })
  })

  it('an unsupported action gets the engine failure response', async () => {
    const { conn } = await connected()
    conn.text(JSON.stringify({ action: 'nope', echo: 'u' }))
    await settle()
    expect(JSON.parse(conn.sent.at(-1) as string)).toStrictEqual({
      status: 'failed', retcode: 1404, data: { message: '不支持的动作请求' }, echo: 'u',
    })
  })

  it.each([
    ['invalid JSON', { type: 'Text', data: '{"action":' }],
    ['a JSON array', { type: 'Text', data: '[{"action":"echo"}]' }],
    ['a JSON number', { type: 'Text', data: '42' }],
    ['JSON null', { type: 'Text', data: 'null' }],
    ['a JSON text', { type: 'Text', data: '"echo"' }],
    ['invalid MessagePack', { type: 'Binary', data: new Uint8Array([0xc1]) }],
    ['truncated MessagePack', { type: 'Binary', data: encode({ action: 'echo', params: 'long text' }).slice(0, 8) }],
    ['a MessagePack array', { type: 'Binary', data: encode([1, 2]) }],
    ['a request the engine fails on', { type: 'Text', data: '{"action":"boom","echo":1}' }],
    ['a ping', { type: 'Ping', data: new Uint8Array([1]) }],
    ['a pong', { type: 'Pong', data: new Uint8Array() }],
  ])('%s: no reply, nothing shown, the connection stays', async (_n, delivery) => {
    const { driver, conn } = await connected()
    const toasts = out.toasts.length
    const n = conn.sent.length
    conn.deliver(delivery)
    await settle()
    expect(conn.sent.length).toBe(n)
    expect(out.toasts.length).toBe(toasts)
    expect(driver.ws).toBe(conn)
    expect(state.isConnected).toBe(true)
    // It still answers the next request.
    conn.text(JSON.stringify({ action: 'echo', echo: 'after' }))
    await settle()
    expect(JSON.parse(conn.sent.at(-1) as string).echo).toBe('after')
  })

  it('replies leave in the order their handling ends, paired by echo', async () => {
    const { conn } = await connected()
    conn.text(JSON.stringify({ action: 'wait', params: { id: 'slow' }, echo: 'slow' }))
    conn.binary(encode({ action: 'wait', params: { id: 'mid' }, echo: 'mid' }))
    conn.text(JSON.stringify({ action: 'echo', echo: 'fast' }))
    await settle()
    engine.actionHandler.gates.get('mid')!()
    await settle()
    engine.actionHandler.gates.get('slow')!()
    await settle()
    const echoes = conn.sent.slice(1).map((f) => (typeof f === 'string' ? JSON.parse(f) : conn.binaries()[0]).echo)
    expect(echoes).toEqual(['fast', 'mid', 'slow'])
  })

  it('a reply whose connection dropped meanwhile is dropped; a failed reply send changes nothing', async () => {
    const { driver, conn } = await connected({ autoReconnect: false })
    conn.text(JSON.stringify({ action: 'wait', params: { id: 'a' }, echo: 'a' }))
    await settle()
    conn.failSends = 'cannot send'
    engine.actionHandler.gates.get('a')!()
    await settle()
    expect(driver.ws).toBe(conn)
    expect(state.isConnected).toBe(true)
    conn.failSends = undefined
    conn.text(JSON.stringify({ action: 'wait', params: { id: 'b' }, echo: 'b' }))
    await settle()
    conn.deliver({ type: 'Close', data: null })
    await settle()
    const n = conn.sent.length
    engine.actionHandler.gates.get('b')!()
    await settle()
    expect(conn.sent.length).toBe(n)
  })

  it('send: true when handed to the connection, false without one or when the send fails', async () => {
    const { driver, conn } = await connected()
    expect(await driver.send({ post_type: 'message', n: 1 })).toBe(true)
    expect(conn.texts().at(-1)).toEqual({ post_type: 'message', n: 1 })
    conn.failSends = 'closed'
    expect(await driver.send({ n: 2 })).toBe(false)
    expect(driver.ws).toBe(conn)
    const cyclic: Record<string, unknown> = {}
    cyclic.self = cyclic
    conn.failSends = undefined
    expect(await driver.send(cyclic)).toBe(false)
    await driver.stop()
    expect(await driver.send({ n: 3 })).toBe(false)
    expect(await engine.send({ n: 4 })).toBe(false)
  })

  it('frames that arrive right after the handshake, before the driver listens, are answered', async () => {
    await start()
    const attempt = facility.last
    attempt.conn.text(JSON.stringify({ action: 'echo', echo: 'early' }))
    attempt.accept()
    await settle()
    expect(attempt.conn.texts().map((f) => (f as { echo?: unknown }).echo ?? (f as { meta_event_type?: string }).meta_event_type)).toEqual(
      expect.arrayContaining(['early', 'lifecycle']),
    )
  })
})

describe('engine reboots', () => {
  it('a reboot stops the old driver and makes a new one; the old never reconnects', async () => {
    const first = await connected()
    const rebooted = engine.reboot()
    await settle()
    expect(engine.driver).not.toBe(first.driver)
    expect(first.driver.explicitlyClosed).toBe(true)
    expect(first.conn.closes()).toEqual([CLOSE_FRAME])
    facility.last.refuse('refused')
    await rebooted
    await vi.advanceTimersByTimeAsync(3000)
    // Only the new driver retries.
    expect(facility.attempts).toHaveLength(3)
    expect(facility.last.settled).toBe(false)
    expect(vi.getTimerCount()).toBe(0)
  })
})
