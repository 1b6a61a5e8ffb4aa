// The page side of the invoke bridge.
//
// A call is a same-origin POST to the app scheme: the command name is in the
// path, the arguments are the body. Byte arrays nested in the arguments are
// cut out and appended to the body as raw bytes ({"$bytes": i} marks their
// place), because JSON number arrays or base64 cost ten times as much.
// Host-to-page traffic (events, channel messages, relay answers) arrives
// through the host's relay script as DOM events.

export type InvokeArgs = Record<string, unknown> | Uint8Array | ArrayBuffer

export type InvokeHandler = (cmd: string, args: InvokeArgs | undefined) => unknown | Promise<unknown>

interface HostInternals {
  label: string
  automation?: boolean
  relay?: boolean
  onEvent?: (event: string, payload: unknown) => void
  onChannel?: (id: number, message: unknown) => void
  flushQueued?: () => void
}

declare global {
  interface Window {
    __PONDLE_INTERNALS__?: HostInternals
  }
}

const INVOKE_PATH = '/__pondle__/invoke/'

let testHandler: InvokeHandler | undefined

/** Replaces the host in tests: every invoke goes to `handler` instead. */
export function mockInvoke(handler: InvokeHandler | undefined) {
  testHandler = handler
}

export function internals(): HostInternals {
  if (!window.__PONDLE_INTERNALS__) window.__PONDLE_INTERNALS__ = { label: 'main' }
  return window.__PONDLE_INTERNALS__
}

/** Label of the window this page runs in ("main", "about", "preview", ...). */
export function currentLabel(): string {
  return internals().label
}

function isBytes(v: unknown): v is Uint8Array | ArrayBuffer | DataView {
  return v instanceof Uint8Array || v instanceof ArrayBuffer || ArrayBuffer.isView(v)
}

function toU8(v: Uint8Array | ArrayBuffer | ArrayBufferView): Uint8Array {
  if (v instanceof Uint8Array) return v
  if (v instanceof ArrayBuffer) return new Uint8Array(v)
  return new Uint8Array(v.buffer, v.byteOffset, v.byteLength)
}

// Arguments of primitives only (a log record) need no walk: they are their JSON.
function isFlat(args: Record<string, unknown>): boolean {
  for (const k in args) {
    const v = args[k]
    if ((typeof v === 'object' && v !== null) || typeof v === 'function') return false
  }
  return Object.getPrototypeOf(args) === Object.prototype
}

/** Splits the arguments into JSON with placeholders and the byte buffers they name. */
export function encodeArgs(args: Record<string, unknown>): { json: string; buffers: Uint8Array[] } {
  if (isFlat(args)) return { json: JSON.stringify(args), buffers: [] }
  const buffers: Uint8Array[] = []
  const walk = (v: unknown): unknown => {
    if (v === undefined) return undefined
    if (isBytes(v)) {
      buffers.push(toU8(v))
      return { $bytes: buffers.length - 1 }
    }
    if (v instanceof Channel) return v.toJSON()
    if (v instanceof Map) {
      const o: Record<string, unknown> = {}
      for (const [k, x] of v) o[String(k)] = walk(x)
      return o
    }
    if (Array.isArray(v)) return v.map((x) => {
      const w = walk(x)
      return w === undefined ? null : w
    })
    if (v !== null && typeof v === 'object') {
      if (typeof (v as { toJSON?: unknown }).toJSON === 'function') return walk((v as { toJSON: () => unknown }).toJSON())
      const o: Record<string, unknown> = {}
      for (const [k, x] of Object.entries(v)) {
        const w = walk(x)
        if (w !== undefined) o[k] = w
      }
      return o
    }
    return v
  }
  return { json: JSON.stringify(walk(args) ?? {}), buffers }
}

function joinBody(head: Uint8Array, buffers: Uint8Array[]): Uint8Array {
  // One contiguous buffer: WebKitGTK's scheme handler cannot read Blob bodies.
  const all = new Uint8Array(head.byteLength + buffers.reduce((n, b) => n + b.byteLength, 0))
  let at = 0
  for (const part of [head, ...buffers]) {
    all.set(part, at)
    at += part.byteLength
  }
  return all
}

async function post(path: string, headers: Record<string, string>, body: BodyInit): Promise<Response> {
  try {
    return await fetch(path, { method: 'POST', headers, body })
  } catch (e) {
    throw `host unreachable: ${String(e)}`
  }
}

async function invokeNow<T>(cmd: string, args: InvokeArgs | undefined): Promise<T> {
  let body: BodyInit
  const headers: Record<string, string> = {}
  if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
    headers['Content-Type'] = 'application/octet-stream'
    body = args as BodyInit
  } else {
    const { json, buffers } = encodeArgs(args ?? {})
    if (buffers.length === 0) {
      headers['Content-Type'] = 'application/json'
      body = json
    } else {
      const head = new TextEncoder().encode(json)
      headers['Content-Type'] = 'application/x-pondle-invoke'
      headers['X-Pondle-Layout'] = [head.byteLength, ...buffers.map((b) => b.byteLength)].join(',')
      body = joinBody(head, buffers) as BodyInit
    }
  }
  const res = await post(INVOKE_PATH + encodeURIComponent(cmd), headers, body)
  if (!res.ok) throw await res.text()
  const type = res.headers.get('Content-Type') ?? ''
  if (type.startsWith('application/octet-stream')) return new Uint8Array(await res.arrayBuffer()) as T
  const text = await res.text()
  return (text ? JSON.parse(text) : null) as T
}

// Calls that answer at once and are made many times a second (log records,
// socket sends) ride together: such calls made by one run of script leave in
// a single message, in call order.
const BATCHED = new Set(['plugin:log|log', 'plugin:websocket|send'])

interface Queued {
  cmd: string
  args: Record<string, unknown>
  resolve: (v: unknown) => void
  reject: (e: unknown) => void
}

let queue: Queued[] = []
let flushScheduled = false
let flushListening = false
const FLUSH_SIGNAL = '__pondle_flush__'

// Without the relay the flush runs as a task of its own, after everything the
// current task queued. A window message to itself stays inside the web
// process; a MessageChannel port costs a round trip through another process
// per message in WebKit, which showed on busy bot connections.
function scheduleFlush() {
  if (flushScheduled) return
  flushScheduled = true
  if (typeof window === 'undefined' || typeof window.postMessage !== 'function') {
    setTimeout(flush, 0)
    return
  }
  if (!flushListening) {
    flushListening = true
    // A delivery calls this first, so what the previous delivery's work
    // queued leaves before the next messages are handled.
    internals().flushQueued = () => {
      if (queue.length) void flush()
    }
    window.addEventListener('message', (e) => {
      // Whoever sends the signal, a flush only sends what this page queued.
      if (e.data === FLUSH_SIGNAL) {
        e.stopImmediatePropagation()
        void flush()
      }
    })
  }
  // A relayed batch is cheap and its answers come back sooner the sooner it
  // leaves: it leaves once the script that queued it has run (a microtask).
  // A scheme request costs more, so it waits for the end of the task.
  if (internals().relay) queueMicrotask(() => void flush())
  else window.postMessage(FLUSH_SIGNAL, '*')
}

/** The body of a batch: [[command, args, buffer count], ...] followed by every call's buffers. */
export function encodeBatch(calls: Array<{ cmd: string; args: Record<string, unknown> }>): { json: string; buffers: Uint8Array[] } {
  const items: string[] = []
  const buffers: Uint8Array[] = []
  for (const c of calls) {
    const e = encodeArgs(c.args)
    items.push(`[${JSON.stringify(c.cmd)},${e.json},${e.buffers.length}]`)
    buffers.push(...e.buffers)
  }
  return { json: `[${items.join(',')}]`, buffers }
}

async function flush() {
  flushScheduled = false
  const calls = queue
  queue = []
  if (calls.length === 0) return
  if (calls.length === 1 && !internals().relay) {
    const [c] = calls
    invokeNow(c.cmd, c.args).then(c.resolve, c.reject)
    return
  }
  try {
    const { json, buffers } = encodeBatch(calls)
    let answers: Array<{ ok: boolean; value?: unknown; error?: string }>
    if (internals().relay && buffers.length === 0) {
      answers = await relay(json)
    } else {
      const head = new TextEncoder().encode(json)
      const res = await post('/__pondle__/batch', {
        'Content-Type': 'application/x-pondle-invoke',
        'X-Pondle-Layout': [head.byteLength, ...buffers.map((b) => b.byteLength)].join(','),
      }, joinBody(head, buffers) as BodyInit)
      if (!res.ok) throw await res.text()
      answers = await res.json()
    }
    calls.forEach((c, i) => {
      const a = answers[i]
      if (!a) c.reject('host gave no answer')
      else if (a.ok) c.resolve(a.value ?? null)
      else c.reject(a.error)
    })
  } catch (e) {
    for (const c of calls) c.reject(e)
  }
}

// A close frame leaves at once: it is often the last thing a page does.
function isClose(args: Record<string, unknown> | undefined): boolean {
  const m = args?.message as { type?: unknown } | undefined
  return typeof m === 'object' && m !== null && m.type === 'Close'
}

// A page that goes away takes no later task with it: send what is queued now.
if (typeof window !== 'undefined') {
  window.addEventListener('beforeunload', () => void flush())
  window.addEventListener('pagehide', () => void flush())
}

// A batch without bytes takes the short way: a DOM event to the host's relay
// script (in a world of its own, top frame only), which posts it to the host;
// the answers come back with the host's next delivery to this page. A scheme
// request would go through the network process.
// Ids start at random: an answer meant for the page this one replaced must not
// be taken for one of ours.
let nextRelayId = 1 + Math.floor(Math.random() * 2 ** 40)
const relayPending = new Map<number, { resolve: (v: Answer[]) => void; reject: (e: unknown) => void }>()
type Answer = { ok: boolean; value?: unknown; error?: string }

function onAnswers(id: number, answers: unknown) {
  const p = relayPending.get(id)
  if (!p) return
  relayPending.delete(id)
  if (Array.isArray(answers)) p.resolve(answers as Answer[])
  else p.reject(String(answers))
}

function relay(message: string): Promise<Answer[]> {
  installInternals()
  const id = nextRelayId++
  return new Promise<Answer[]>((resolve, reject) => {
    relayPending.set(id, { resolve, reject })
    document.dispatchEvent(new CustomEvent('pondle-invoke', { detail: `${id} ${message}` }))
  })
}

/**
 * Calls a host command: an own command ("read_file") or a facility command
 * ("plugin:window|close"). Rejects with the host's error text unchanged.
 */
export async function invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  if (testHandler) return (await testHandler(cmd, args)) as T
  if (BATCHED.has(cmd) && !(args instanceof Uint8Array) && !(args instanceof ArrayBuffer) && !isClose(args)) {
    return new Promise<T>((resolve, reject) => {
      queue.push({ cmd, args: args ?? {}, resolve: resolve as (v: unknown) => void, reject })
      scheduleFlush()
    })
  }
  return invokeNow<T>(cmd, args)
}

let nextChannelId = 1
const channels = new Map<number, Channel<unknown>>()

/** A stream of messages from the host to one callback (WebSocket deliveries, bodies, progress). */
export class Channel<T = unknown> {
  readonly id: number
  onmessage: (message: T) => void = () => {}

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++
    if (onmessage) this.onmessage = onmessage
    channels.set(this.id, this as Channel<unknown>)
    installInternals()
  }

  close() {
    channels.delete(this.id)
  }

  toJSON() {
    return { __channel__: this.id }
  }
}

type EventHandler = (event: string, payload: unknown) => void
const eventSubscribers = new Set<EventHandler>()

/** Receives every host event delivered to this window. */
export function onHostEvent(handler: EventHandler): () => void {
  installInternals()
  eventSubscribers.add(handler)
  return () => eventSubscribers.delete(handler)
}

let installed = false
function installInternals() {
  if (installed) return
  installed = true
  const i = internals()
  i.onEvent = (event, payload) => {
    for (const h of [...eventSubscribers]) {
      try {
        h(event, payload)
      } catch (e) {
        console.error(e)
      }
    }
  }
  i.onChannel = (id, message) => channels.get(id)?.onmessage(message)
  // The host's deliveries, handed over by the relay script as a DOM event.
  // The host keeps them until this page says it listens.
  if (i.relay && typeof document !== 'undefined') {
    document.addEventListener('pondle-deliver', (e) => {
      const list = (e as CustomEvent).detail
      if (typeof list === 'string') takeDelivery(i, list)
    })
    document.dispatchEvent(new CustomEvent('pondle-invoke', { detail: '' }))
  }
}

type Delivered = ['event', string, unknown] | ['channel', number, unknown] | ['answers', number, unknown]

function takeDelivery(i: HostInternals, list: string) {
  // What the previous delivery's work queued leaves before these are handled.
  i.flushQueued?.()
  for (const m of JSON.parse(list) as Delivered[]) {
    if (m[0] === 'event') i.onEvent?.(m[1], m[2])
    else if (m[0] === 'channel') i.onChannel?.(m[1], m[2])
    else onAnswers(m[1], m[2])
  }
}

/** For tests: deliver a host event or channel message as the host would. */
export function deliverFromHost(kind: 'event', name: string, payload: unknown): void
export function deliverFromHost(kind: 'channel', id: number, payload: unknown): void
export function deliverFromHost(kind: 'event' | 'channel', key: string | number, payload: unknown) {
  installInternals()
  const i = internals()
  if (kind === 'event') i.onEvent?.(key as string, payload)
  else i.onChannel?.(key as number, payload)
}

// Under WebDriver automation the host marks the page, and end-to-end tests
// reach the bridge through this handle.
if (typeof window !== 'undefined' && window.__PONDLE_INTERNALS__?.automation) {
  // Only the recent events: a long run (a benchmark) must not grow the heap.
  const events: Array<{ event: string; payload: unknown }> = []
  onHostEvent((event, payload) => {
    if (events.push({ event, payload }) > 2000) events.splice(0, 1000)
  })
  ;(window as unknown as Record<string, unknown>).__PONDLE_TEST__ = { invoke, encodeArgs, events }
}
