// What the driver needs of a WebSocket client, and its binding to the host's
// `websocket` facility. The driver sees only this shape, so its tests run on
// a fake one.
import { Channel, invoke } from '@/host/core'

export interface CloseFrame {
  code: number
  reason: string
}

/** One delivery of a connection's listener, as the host reports it. */
export type Delivery =
  | { type: 'Text'; data: string }
  | { type: 'Binary'; data: Uint8Array }
  | { type: 'Ping' | 'Pong'; data: Uint8Array }
  | { type: 'Close'; data: CloseFrame | null }
  | { type: string; data?: unknown }

/** A frame to send: a text frame, a binary frame, or a close frame. */
export type OutgoingFrame = string | Uint8Array | { type: 'Close'; data: CloseFrame | null }

export interface SocketConnection {
  /** Fails with an error text when the connection cannot send. */
  send(frame: OutgoingFrame): Promise<void>
  /**
   * Every delivery from now on. Deliveries that came before the first
   * listener are kept and handed to it, so nothing right after the handshake
   * is lost.
   */
  addListener(listener: (delivery: Delivery) => void): () => void
}

export interface ConnectOptions {
  headers: Record<string, string>
  protocols?: string[]
}

export interface SocketFacility {
  /** Resolves once the handshake is complete; fails with the error text otherwise. */
  connect(url: string, options: ConnectOptions): Promise<SocketConnection>
}

const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/
// Leading and trailing HTTP whitespace is trimmed; inside, no NUL, CR or LF.
const HTTP_WS = /^[\t\n\r ]+|[\t\n\r ]+$/g
const BAD_VALUE = /[\0\r\n]|[^\0-\xff]/

/**
 * The web platform's header normalisation: names in lower case, pairs sorted
 * by name, values trimmed, repeated names joined with ", ". A name that is no
 * token, or a value with a line break or a character outside Latin-1, fails
 * here, before anything leaves.
 */
export function normaliseHeaders(headers: Record<string, string>): Array<[string, string]> {
  const merged = new Map<string, string>()
  for (const [name, raw] of Object.entries(headers)) {
    if (!TOKEN.test(name)) throw new TypeError(`Invalid header name: ${JSON.stringify(name)}`)
    const value = String(raw).replace(HTTP_WS, '')
    if (BAD_VALUE.test(value)) throw new TypeError(`Invalid header value for ${name}`)
    const key = name.toLowerCase()
    const before = merged.get(key)
    merged.set(key, before === undefined ? value : `${before}, ${value}`)
  }
  return [...merged].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
}

function base64ToBytes(text: string): Uint8Array {
  const bin = atob(text)
  const out = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out
}

/** Byte payloads as the bridge may carry them: bytes, a number array or {"$base64": text}. */
export function toBytes(data: unknown): Uint8Array | undefined {
  if (data instanceof Uint8Array) return data
  if (data instanceof ArrayBuffer) return new Uint8Array(data)
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
  if (Array.isArray(data) && data.every((x) => Number.isInteger(x) && x >= 0 && x < 256)) return Uint8Array.from(data)
  if (data && typeof data === 'object' && typeof (data as { $base64?: unknown }).$base64 === 'string') {
    try {
      return base64ToBytes((data as { $base64: string }).$base64)
    } catch {
      return undefined
    }
  }
  return undefined
}

/** A host delivery with its byte payloads as bytes; anything unknown passes as it is. */
export function readDelivery(raw: unknown): Delivery {
  if (!raw || typeof raw !== 'object') return { type: 'Unknown', data: raw }
  const d = raw as { type?: unknown; data?: unknown }
  if (d.type === 'Binary' || d.type === 'Ping' || d.type === 'Pong') {
    const bytes = toBytes(d.data)
    if (bytes) return { type: d.type, data: bytes }
  }
  return d as Delivery
}

/** Keeps deliveries until the first listener comes, then hands each to every listener. */
export class DeliveryQueue {
  private listeners = new Set<(d: Delivery) => void>()
  private early: Delivery[] | undefined = []

  push(delivery: Delivery): void {
    if (this.early) {
      this.early.push(delivery)
      return
    }
    for (const l of [...this.listeners]) {
      try {
        l(delivery)
      } catch (e) {
        console.error(e)
      }
    }
  }

  addListener(listener: (d: Delivery) => void): () => void {
    this.listeners.add(listener)
    const early = this.early
    if (early) {
      this.early = undefined
      for (const d of early) this.push(d)
    }
    return () => this.listeners.delete(listener)
  }
}

class HostConnection implements SocketConnection {
  constructor(
    readonly id: number,
    private readonly queue: DeliveryQueue,
    private readonly channel: Channel<unknown>,
  ) {}

  async send(frame: OutgoingFrame): Promise<void> {
    let message: { type: string; data: unknown }
    if (typeof frame === 'string') message = { type: 'Text', data: frame }
    else if (frame instanceof Uint8Array) message = { type: 'Binary', data: frame }
    else message = frame
    try {
      await invoke('plugin:websocket|send', { id: this.id, message })
    } finally {
      // After our own close nothing more is delivered: the channel can go.
      if (message.type === 'Close') this.channel.close()
    }
  }

  addListener(listener: (d: Delivery) => void): () => void {
    return this.queue.addListener(listener)
  }
}

/** The host's `websocket` facility. */
export const hostSocketFacility: SocketFacility = {
  async connect(url, options) {
    const queue = new DeliveryQueue()
    const channel = new Channel<unknown>((raw) => {
      const delivery = readDelivery(raw)
      queue.push(delivery)
      // A close or an error is the last delivery of a connection.
      if (delivery.type !== 'Text' && delivery.type !== 'Binary' && delivery.type !== 'Ping' && delivery.type !== 'Pong') channel.close()
    })
    try {
      const headers = normaliseHeaders(options.headers)
      const config: Record<string, unknown> = { headers }
      if (options.protocols?.length) config.protocols = options.protocols
      const id = await invoke<number>('plugin:websocket|connect', { url, config, onMessage: channel })
      return new HostConnection(id, queue, channel)
    } catch (e) {
      channel.close()
      throw e
    }
  },
}
