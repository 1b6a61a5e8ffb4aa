// A WebSocket client facility in memory: every connect waits until the test
// accepts or refuses it, every frame the driver sends is recorded, and the
// test delivers frames as the host would.
import { decode } from '@msgpack/msgpack'
import type { ConnectOptions, Delivery, OutgoingFrame, SocketConnection, SocketFacility } from '@/connection/driver/facility'

/** Keeps deliveries until the first listener comes, as the host wrapper does. */
class DeliveryQueue {
  private listeners = new Set<(d: Delivery) => void>()
  private early: Delivery[] | undefined = []

  push(delivery: Delivery): void {
    if (this.early) this.early.push(delivery)
    else for (const l of [...this.listeners]) l(delivery)
  }

  addListener(listener: (d: Delivery) => void): () => void {
    this.listeners.add(listener)
    const early = this.early
    this.early = undefined
    for (const d of early ?? []) this.push(d)
    return () => this.listeners.delete(listener)
  }
}

export class FakeConnection implements SocketConnection {
  readonly sent: OutgoingFrame[] = []
  private readonly queue = new DeliveryQueue()
  /** When set, every send fails with this text. */
  failSends?: string
  listeners = 0

  constructor(readonly url: string, readonly options: ConnectOptions) {}

  async send(frame: OutgoingFrame): Promise<void> {
    if (this.failSends !== undefined) throw this.failSends
    this.sent.push(frame)
  }

  addListener(listener: (d: Delivery) => void): () => void {
    this.listeners++
    return this.queue.addListener(listener)
  }

  deliver(delivery: Delivery) {
    this.queue.push(delivery)
  }

  text(data: string) {
    this.deliver({ type: 'Text', data })
  }

  binary(data: Uint8Array) {
    this.deliver({ type: 'Binary', data })
  }

  /** Text frames as parsed JSON. */
  texts(): unknown[] {
    return this.sent.filter((f): f is string => typeof f === 'string').map((f) => JSON.parse(f))
  }

  /** Binary frames decoded from MessagePack. */
  binaries(): unknown[] {
    return this.sent.filter((f): f is Uint8Array => f instanceof Uint8Array).map((f) => decode(f))
  }

  closes(): unknown[] {
    return this.sent.filter((f) => typeof f === 'object' && !(f instanceof Uint8Array))
  }
}

export interface Attempt {
  url: string
  options: ConnectOptions
  accept(): FakeConnection
  refuse(text: string): void
  /** The connection made when accepted. */
  conn: FakeConnection
  settled: boolean
}

export class FakeFacility implements SocketFacility {
  readonly attempts: Attempt[] = []
  /** Answer every connect at once instead of waiting for the test. */
  auto?: 'accept' | { refuse: string }

  connect(url: string, options: ConnectOptions): Promise<SocketConnection> {
    return new Promise((resolve, reject) => {
      const conn = new FakeConnection(url, options)
      const attempt: Attempt = {
        url,
        options,
        conn,
        settled: false,
        accept: () => {
          attempt.settled = true
          resolve(conn)
          return conn
        },
        refuse: (text) => {
          attempt.settled = true
          reject(text)
        },
      }
      this.attempts.push(attempt)
      if (this.auto === 'accept') attempt.accept()
      else if (this.auto) attempt.refuse(this.auto.refuse)
    })
  }

  get last(): Attempt {
    const a = this.attempts.at(-1)
    if (!a) throw new Error('no connection attempt was made')
    return a
  }
}
