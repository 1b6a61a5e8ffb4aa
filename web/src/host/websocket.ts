// The host's WebSocket client, seen from the page.
//
//   const ws = await WebSocket.connect(url, { headers: { 'X-Self-ID': '10001' }, protocols: ['12.pondle'] })
//   const stop = ws.addListener((m) => { ... })
//   await ws.send('text')                       // or { type: 'Text', data }
//   await ws.send(new Uint8Array([1, 2]))       // or { type: 'Binary', data }
//   await ws.disconnect()                       // close frame 1000 "Disconnected by client"
//
// `connect` resolves once the handshake has completed and rejects with the
// host's error text otherwise. The socket itself lives in the host.
//
// Deliveries (what a listener receives), in arrival order, none lost:
//   { type: 'Text',   data: string }
//   { type: 'Binary', data: Uint8Array }
//   { type: 'Pong',   data: Uint8Array }          (pings from the server are answered by the host)
//   { type: 'Close',  data: { code, reason } | null }   close frame of the server (null: no payload)
//   { type: 'Error',  data: string }             the link failed or dropped without a close frame
// A Close or an Error is the last delivery of a connection. After the page
// sends a close frame itself (disconnect or send Close) nothing more is
// delivered. Deliveries that arrive before the first listener is added are
// kept and handed to it when it is added.

import { Channel, invoke } from './core'

export interface CloseFrame {
  code: number
  reason: string
}

type Bytes = Uint8Array | number[]

/** What the page may send. */
export type Message =
  | { type: 'Text'; data: string }
  | { type: 'Binary'; data: Bytes }
  | { type: 'Ping'; data: Bytes }
  | { type: 'Pong'; data: Bytes }
  | { type: 'Close'; data: CloseFrame | null }

/** What a listener receives. */
export type Delivery =
  | { type: 'Text'; data: string }
  | { type: 'Binary'; data: Uint8Array }
  | { type: 'Ping'; data: Uint8Array }
  | { type: 'Pong'; data: Uint8Array }
  | { type: 'Close'; data: CloseFrame | null }
  | { type: 'Error'; data: string }

export type HeaderInput = Record<string, string> | Array<[string, string]> | Map<string, string> | Headers

export interface ConnectionConfig {
  headers?: HeaderInput
  protocols?: string[]
}

type RawDelivery = { type: string; data: unknown }

const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/
const HTTP_WHITESPACE = /^[\t\n\r ]+|[\t\n\r ]+$/g

/**
 * The web platform's header normalisation: names in lower case, values
 * without surrounding white space, repeated names joined by ", ", pairs
 * sorted by name. A name that is not a token or a value with a line break,
 * NUL or a character outside Latin-1 throws a TypeError that never shows the value.
 */
export function normalizeHeaders(input: HeaderInput | undefined): Array<[string, string]> {
  if (!input) return []
  let pairs: Array<[string, string]>
  if (typeof Headers !== 'undefined' && input instanceof Headers) pairs = [...input.entries()]
  else if (input instanceof Map) pairs = [...input.entries()]
  else if (Array.isArray(input)) pairs = input
  else pairs = Object.entries(input)
  const merged = new Map<string, string>()
  for (const [rawName, rawValue] of pairs) {
    const name = String(rawName).toLowerCase()
    const value = String(rawValue).replace(HTTP_WHITESPACE, '')
    if (!TOKEN.test(name)) throw new TypeError(`Invalid header name: '${rawName}'`)
    for (let i = 0; i < value.length; i++) {
      const c = value.charCodeAt(i)
      // The value may be a token: the failure names the header only.
      if (c === 0 || c === 10 || c === 13 || c > 0xff) throw new TypeError(`Invalid header value for ${rawName}`)
    }
    const before = merged.get(name)
    merged.set(name, before === undefined ? value : `${before}, ${value}`)
  }
  return [...merged.entries()].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
}

function decodeBytes(data: unknown): Uint8Array {
  if (data instanceof Uint8Array) return data
  if (Array.isArray(data)) return Uint8Array.from(data as number[])
  if (data && typeof data === 'object' && typeof (data as { $base64?: unknown }).$base64 === 'string') {
    const text = atob((data as { $base64: string }).$base64)
    const out = new Uint8Array(text.length)
    for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i)
    return out
  }
  return new Uint8Array()
}

function toDelivery(raw: RawDelivery): Delivery {
  switch (raw.type) {
    case 'Binary':
    case 'Ping':
    case 'Pong':
      return { type: raw.type, data: decodeBytes(raw.data) }
    case 'Text':
      return { type: 'Text', data: String(raw.data) }
    case 'Close':
      return { type: 'Close', data: (raw.data as CloseFrame | null) ?? null }
    default:
      return { type: 'Error', data: typeof raw.data === 'string' ? raw.data : JSON.stringify(raw) }
  }
}

function toMessage(message: Message | string | Uint8Array | ArrayBuffer | number[]): Record<string, unknown> {
  if (typeof message === 'string') return { type: 'Text', data: message }
  if (message instanceof Uint8Array || message instanceof ArrayBuffer || Array.isArray(message))
    return { type: 'Binary', data: bytesOut(message) }
  if (message.type === 'Binary' || message.type === 'Ping' || message.type === 'Pong')
    return { type: message.type, data: bytesOut(message.data) }
  return { type: message.type, data: message.data }
}

// Bytes never cross the bridge as a JSON number array. Small frames (a bot's
// MessagePack replies) go as base64 text, which keeps the call on the short
// JSON-only way to the host; larger ones go out of band.
const INLINE_BYTES = 16 * 1024

function bytesOut(data: Uint8Array | ArrayBuffer | number[]): Uint8Array | { $base64: string } {
  const bytes = data instanceof Uint8Array ? data : data instanceof ArrayBuffer ? new Uint8Array(data) : Uint8Array.from(data)
  if (bytes.byteLength > INLINE_BYTES) return bytes
  let text = ''
  // apply takes the typed array as it is; a spread walks it as an iterator.
  for (let i = 0; i < bytes.byteLength; i += 4096)
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 4096) as unknown as number[])
  return { $base64: btoa(text) }
}

export type Listener = (delivery: Delivery) => void

export default class WebSocket {
  readonly id: number
  private readonly channel: Channel<RawDelivery>
  private readonly listeners = new Set<Listener>()
  private backlog: Delivery[] | null = []

  private constructor(id: number, channel: Channel<RawDelivery>, early: Delivery[]) {
    this.id = id
    this.channel = channel
    this.backlog = early
    channel.onmessage = (raw) => this.deliver(toDelivery(raw))
    const last = early[early.length - 1]
    if (last && (last.type === 'Close' || last.type === 'Error')) channel.close()
  }

  /** Opens a connection; resolves after the handshake, rejects with the error text. */
  static async connect(url: string, config: ConnectionConfig = {}): Promise<WebSocket> {
    const headers = normalizeHeaders(config.headers)
    const early: Delivery[] = []
    // The channel exists before the call, so nothing sent right after the handshake is lost.
    const channel = new Channel<RawDelivery>((raw) => early.push(toDelivery(raw)))
    try {
      const id = await invoke<number>('plugin:websocket|connect', {
        url,
        onMessage: channel,
        config: { headers, protocols: config.protocols },
      })
      return new WebSocket(id, channel, early)
    } catch (e) {
      channel.close()
      throw e
    }
  }

  /** Adds a listener; the deliveries kept so far go to the first one at once. Returns its removal. */
  addListener(listener: Listener): () => void {
    this.listeners.add(listener)
    const kept = this.backlog
    if (kept && kept.length) {
      this.backlog = null
      for (const d of kept) this.dispatch(d)
    } else {
      this.backlog = null
    }
    return () => this.listeners.delete(listener)
  }

  /** Sends one frame: a text, bytes, or a {type, data} message. Rejects with the host's error text. */
  async send(message: Message | string | Uint8Array | ArrayBuffer | number[]): Promise<void> {
    const m = toMessage(message)
    await invoke('plugin:websocket|send', { id: this.id, message: m })
    if (m.type === 'Close') this.channel.close()
  }

  /** Sends the close frame 1000 "Disconnected by client". */
  disconnect(): Promise<void> {
    return this.send({ type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } })
  }

  private deliver(d: Delivery) {
    if (this.backlog) this.backlog.push(d)
    else this.dispatch(d)
    if (d.type === 'Close' || d.type === 'Error') this.channel.close()
  }

  private dispatch(d: Delivery) {
    for (const l of [...this.listeners]) {
      try {
        l(d)
      } catch (e) {
        console.error(e)
      }
    }
  }
}

export { WebSocket }
