// The transport half of a protocol engine: the simulator opens the WebSocket
// connection to the bot framework itself (reverse WebSocket), answers every
// action frame in the encoding it came in and pushes the engine's events.
//
// Loading this module registers the drivers with the engine base.
import { Decoder, Encoder } from '@msgpack/msgpack'
import { Adapter, registerDrivers, type ActionRequest, type Driver as EngineDriver } from '@/sim/adapter'
import { logError, logInfo } from '@/shell/log'
import { showToast } from '@/shell/toast'
import { hostSocketFacility, toBytes, type Delivery, type SocketConnection, type SocketFacility } from './driver/facility'

export type { Delivery, SocketConnection, SocketFacility } from './driver/facility'

// One of each for all frames: a new encoder starts with a fresh 2 KiB buffer.
// Both stay correct when re-entered (they hand the call to a copy of
// themselves). The encoder's buffer only grows: after a large reply it starts over.
const LARGE_REPLY = 1 << 20
let packer = new Encoder()
const unpacker = new Decoder()

/** The close frame the simulator sends whenever it drops a connection. */
export const CLIENT_CLOSE = Object.freeze({ code: 1000, reason: 'Disconnected by client' })

/** Longest delay a browser timer keeps; longer ones would fire at once. */
const MAX_TIMER_MS = 2 ** 31 - 1

/** A settings duration in seconds as timer milliseconds; none for 0, negative or no number. */
export function periodMs(seconds: unknown): number | undefined {
  const n = typeof seconds === 'number' ? seconds : Number.NaN
  if (!Number.isFinite(n) || n <= 0) return undefined
  return Math.min(Math.max(1, Math.round(n * 1000)), MAX_TIMER_MS)
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e
  try {
    return String(e)
  } catch {
    return 'unknown error'
  }
}

function deliveryText(delivery: Delivery): string {
  const data = (delivery as { data?: unknown }).data
  if (typeof data === 'string') return data
  try {
    return JSON.stringify(delivery) ?? String(delivery)
  } catch {
    return String(delivery)
  }
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v) && !(v instanceof Uint8Array)
}

/** Common base of the transport drivers: only keeps its engine. */
export class Driver {
  constructor(readonly adapter: Adapter) {}
}

/** The driver of the connection mode `websocketClient`. */
export class WebSocketClientDriver extends Driver implements EngineDriver {
  /** The WebSocket client every driver uses; tests put a fake here. */
  static facility: SocketFacility = hostSocketFacility

  ws?: SocketConnection
  readonly connectUrl: string
  connectingError = false
  explicitlyClosed = false
  heartbeatPause?: () => void
  heartbeatResume?: () => void
  reconnectTimer?: ReturnType<typeof setTimeout>
  isConnecting = false

  private readonly onUnload = () => void this.stop()
  private unloadHooked = false

  constructor(adapter: Adapter) {
    super(adapter)
    // Fails for an empty or invalid URL: then no driver exists.
    this.connectUrl = adapter.getConnectUrl()

    const period = periodMs(adapter.config.heartbeatInterval)
    if (period !== undefined) {
      let timer: ReturnType<typeof setInterval> | undefined
      this.heartbeatPause = () => {
        if (timer !== undefined) clearInterval(timer)
        timer = undefined
      }
      this.heartbeatResume = () => {
        this.heartbeatPause?.()
        timer = setInterval(() => {
          adapter.onHeartbeat().catch((e) => console.error(e))
        }, period)
      }
    }
    this.hookUnload(true)
  }

  // Closing the window must send the close frame; a stopped driver lets go
  // of the page's event so reboots do not pile up handlers.
  private hookUnload(on: boolean) {
    if (typeof window === 'undefined' || on === this.unloadHooked) return
    if (on) window.addEventListener('beforeunload', this.onUnload)
    else window.removeEventListener('beforeunload', this.onUnload)
    this.unloadHooked = on
  }

  async run(): Promise<void> {
    await this.disconnect()
    this.explicitlyClosed = false
    this.hookUnload(true)
    await this.connect()
  }

  async stop(): Promise<void> {
    this.explicitlyClosed = true
    this.cancelReconnect()
    this.hookUnload(false)
    await this.disconnect()
  }

  async send(event: unknown): Promise<boolean> {
    const ws = this.ws
    if (!ws) return false
    try {
      await ws.send(JSON.stringify(event))
      return true
    } catch {
      return false
    }
  }

  /** One connection attempt. */
  async connect(): Promise<void> {
    if (this.explicitlyClosed || !this.connectUrl || this.isConnecting) return
    // Taken before the first wait, so a reconnect timer and a run arriving
    // together cannot both start an attempt.
    this.isConnecting = true
    let opened: SocketConnection | undefined
    try {
      await this.disconnect()
      if (this.explicitlyClosed) return
      void logInfo(`正在尝试连接到反向 WebSocket 服务器 ${this.connectUrl}`).catch(() => {})
      try {
        const { headers } = await this.getConnectConfig()
        opened = await WebSocketClientDriver.facility.connect(this.connectUrl, { headers })
        this.ws = opened
        if (this.explicitlyClosed) {
          // Stopped while the handshake ran: the new connection goes at once, unannounced.
          this.ws = undefined
          await opened.send({ type: 'Close', data: { ...CLIENT_CLOSE } }).catch(() => {})
          return
        }
        const conn = opened
        conn.addListener((delivery) => {
          // A connection the driver has let go of reports nothing more.
          if (this.ws === conn) void this.onMessage(delivery)
        })
        await this.adapter.onConnect()
        if (this.explicitlyClosed || this.ws !== conn) {
          // Stopped, or dropped during the connect events (already reported).
          if (this.ws === conn) await this.disconnect()
          // A reconnect timer that fired while this attempt ran did nothing: arm it again.
          else if (!this.explicitlyClosed && this.reconnectTimer === undefined) this.autoReconnection()
          return
        }
        this.heartbeatResume?.()
        this.adapter.state.isConnected = true
        this.connectingError = false
        void logInfo(`已连接到反向 WebSocket 服务器 ${this.connectUrl}`).catch(() => {})
        showToast('success', '连接成功', '已连接到反向 WebSocket 服务器')
      } catch (e) {
        // A connection that failed its connect events is not kept half open.
        if (opened && this.ws === opened) await this.disconnect()
        // An attempt abandoned by a stop reports nothing.
        if (this.explicitlyClosed) return
        if (this.adapter.config.showError || !this.connectingError) {
          const text = errorText(e)
          void logError(`[WebSocket] 连接到反向 WebSocket 服务器 ${this.connectUrl} 失败: ${text}`).catch(() => {})
          showToast('error', '连接错误', `无法连接到 WebSocket 服务器: ${text}`)
          this.connectingError = true
        }
        this.autoReconnection()
      }
    } finally {
      this.isConnecting = false
    }
  }

  /** Drops the connection, if any; the flag is false afterwards. */
  async disconnect(): Promise<void> {
    this.heartbeatPause?.()
    const ws = this.ws
    this.ws = undefined
    this.adapter.state.isConnected = false
    if (ws) {
      try {
        await ws.send({ type: 'Close', data: { ...CLIENT_CLOSE } })
      } catch {
        // already gone
      }
    }
  }

  private cancelReconnect() {
    if (this.reconnectTimer !== undefined) clearTimeout(this.reconnectTimer)
    this.reconnectTimer = undefined
  }

  /** Arms the one reconnect timer when the settings allow it. */
  autoReconnection(): void {
    this.cancelReconnect()
    if (this.explicitlyClosed || !this.adapter.config.autoReconnect) return
    // 0 means no reconnect; a negative interval counts as none too, so a
    // failure is never retried without delay.
    const delay = periodMs(this.adapter.config.reconnectInterval)
    if (delay === undefined) return
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = undefined
      void this.connect()
    }, delay)
  }

  async getConnectConfig(): Promise<{ headers: Record<string, string> }> {
    const headers: Record<string, string> = { ...(await this.adapter.getConnectHeaders()) }
    const token = this.adapter.config.accessToken
    if (typeof token === 'string' && token !== '') headers.Authorization = `Bearer ${token}`
    return { headers }
  }

  async onMessage(delivery: Delivery): Promise<void> {
    switch (delivery.type) {
      case 'Text':
      case 'Binary':
        return this.answer(delivery)
      case 'Ping':
      case 'Pong':
        return
      case 'Close': {
        await this.disconnect()
        const frame = delivery.data as { reason?: unknown } | null | undefined
        const reason = typeof frame?.reason === 'string' ? frame.reason : ''
        showToast('error', '连接错误', 'WebSocket 服务器的连接被关闭')
        void logError(`[WebSocket] 反向 WebSocket 服务器 ${this.connectUrl} 的连接被关闭: ${reason}`).catch(() => {})
        this.autoReconnection()
        return
      }
      default: {
        await this.disconnect()
        showToast('error', '连接错误', 'WebSocket 服务器出现意外错误')
        void logError(`[WebSocket] 反向 WebSocket 服务器 ${this.connectUrl} 出现意外错误: ${deliveryText(delivery)}`).catch(() => {})
        this.autoReconnection()
      }
    }
  }

  /** One action frame: decoded, handled, answered in its own encoding with its echo. */
  private async answer(delivery: Delivery): Promise<void> {
    const binary = delivery.type === 'Binary'
    let request: unknown
    try {
      if (binary) {
        const bytes = toBytes(delivery.data)
        if (!bytes) return
        request = unpacker.decode(bytes)
      } else {
        if (typeof delivery.data !== 'string') return
        request = JSON.parse(delivery.data)
      }
    } catch {
      return // undecodable: no reply, the connection stays
    }
    if (!isRecord(request)) return

    let response: unknown
    try {
      response = await this.adapter.actionHandle(request as ActionRequest)
    } catch (e) {
      console.error(e)
      return
    }
    if (!isRecord(response)) return
    const reply = { ...response, echo: request.echo }

    let frame: string | Uint8Array
    try {
      // An engine that writes every value as it is needs no replacer, which
      // makes stringify several times slower.
      frame = binary
        ? packed(reply)
        : this.adapter.JSONEncode === Adapter.prototype.JSONEncode
          ? JSON.stringify(reply)
          : JSON.stringify(reply, (key, value) => this.adapter.JSONEncode(key, value))
    } catch (e) {
      console.error(e)
      return
    }
    const ws = this.ws
    if (!ws) return
    try {
      await ws.send(frame)
    } catch {
      // a reply that cannot leave is dropped
    }
  }
}

function packed(reply: unknown): Uint8Array {
  const bytes = packer.encode(reply)
  if (bytes.byteLength > LARGE_REPLY) packer = new Encoder()
  return bytes
}

/** The mode `websocketServer` has no working driver yet: a class without the contract. */
export class WebSocketServerDriver extends Driver {}

export const drivers = Object.freeze({
  Driver,
  websocketClient: WebSocketClientDriver,
  websocketServer: WebSocketServerDriver,
})

registerDrivers(drivers)
