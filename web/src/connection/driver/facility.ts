// What the driver needs of a WebSocket client, and its binding to the host's
// `websocket` facility. The driver sees only this shape, so its tests run on
// a fake one.
import HostWebSocket from '@/host/websocket'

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
  | { type: 'Error'; data: string }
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
 * here, before anything leaves. The failure names the header but never shows
 * its value: it reaches the log and a toast, and the value may be the token.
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

/** Byte payloads as a delivery may carry them. */
export function toBytes(data: unknown): Uint8Array | undefined {
  if (data instanceof Uint8Array) return data
  if (data instanceof ArrayBuffer) return new Uint8Array(data)
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
  if (Array.isArray(data) && data.every((x) => Number.isInteger(x) && x >= 0 && x < 256)) return Uint8Array.from(data)
  return undefined
}

/** The host's `websocket` facility. */
export const hostSocketFacility: SocketFacility = {
  async connect(url, options) {
    const headers = normaliseHeaders(options.headers)
    return HostWebSocket.connect(url, { headers, protocols: options.protocols })
  },
}
