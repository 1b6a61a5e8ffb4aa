// The protocol-engine base: what every OneBot version shares. An engine
// answers the bot's action requests, turns scenes into events, and owns the
// driver that carries frames to and from the bot framework.
//
// The engine reaches the chat log and the state store through an attached
// context instead of importing the stores: the stores create the engines, so
// a module-level import would make a cycle that the engine subclasses (which
// extend this class at load time) cannot survive.
import { siteLogInfo } from '@/shell/log'
import { toAsync } from '@/shell/utils'
import type { ConnectSettings } from '@/connection/settings'
import type { ChatTarget } from './model'
import type { Scene } from './scene'
import type { ChatStore } from './chatlog'

// ---------------------------------------------------------------------------
// Errors

/** Base of the application's own errors. Its text form stays "Error: <message>". */
export class AppError extends Error {
  // `name` stays "Error": failure texts read "Error: " + message.
}

/** A failure that already carries the complete protocol response. */
export class ProtocolError<R = ActionResponse> extends AppError {
  static message = '协议出现错误'
  readonly response: R

  constructor(response: R, message?: string) {
    super(message ?? ProtocolError.message)
    this.response = response
  }
}

export class UnsupportedActionError<R = ActionResponse> extends ProtocolError<R> {
  static message = '不支持的动作请求'
  constructor(response: R) {
    super(response, UnsupportedActionError.message)
  }
}

export class ActionFailedError<R = ActionResponse> extends ProtocolError<R> {
  static message = '动作处理器运行时抛出异常'
  constructor(response: R) {
    super(response, ActionFailedError.message)
  }
}

// ---------------------------------------------------------------------------
// Requests, responses and handlers

/** A decoded action frame of the bot. The echo belongs to the driver. */
export interface ActionRequest {
  action: string
  params?: unknown
  echo?: unknown
  [key: string]: unknown
}

/** A protocol response record; its fields and their order are the version's. */
export type ActionResponse = object

/** Base of the version action handlers: `strategy` maps action names to operations. */
export abstract class ActionHandler {
  abstract handle(request: ActionRequest): Promise<ActionResponse>
}

type Awaitable<T> = T | Promise<T>

/** Base of the version event handlers: `strategy` maps scene kind keys to conversions. */
export class EventHandler<E = unknown> {
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  strategy: Record<string, (scene: any) => Awaitable<E | undefined | null>> = {}

  /** The event of the scene, or nothing when this version has no conversion for its kind. */
  async handle(scene: Scene): Promise<E | undefined> {
    const key = `${scene.type}.${scene.detail_type}`
    if (!Object.prototype.hasOwnProperty.call(this.strategy, key)) return undefined
    const result = await toAsync(this.strategy[key])(scene)
    return result ?? undefined
  }
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type SegmentStrategy<Out> = Record<string, (data: any, segment: any) => Awaitable<Out | undefined | null>>

/**
 * Base of the version message converters. Each subclass has one shared
 * instance: constructing it again hands back the first.
 */
export class MessageConverter<Internal extends { type: string } = { type: string; data: unknown }, External extends { type: string } = { type: string; data: unknown }> {
  static instance?: unknown

  buildStrategy: SegmentStrategy<External> = {}
  parseStrategy: SegmentStrategy<Internal> = {}

  constructor() {
    const cls = new.target as unknown as { instance?: unknown }
    if (Object.prototype.hasOwnProperty.call(cls, 'instance') && cls.instance) return cls.instance as this
    cls.instance = this
  }

  /** One segment through the table's operation for its type; nothing when there is none. */
  async handle<Out>(segment: { type: string; data?: unknown }, table: SegmentStrategy<Out>): Promise<Out | undefined> {
    if (!segment || typeof segment.type !== 'string' || !Object.prototype.hasOwnProperty.call(table, segment.type)) return undefined
    const result = await toAsync(table[segment.type])(segment.data, segment)
    return result ?? undefined
  }

  private async convert<Out>(segments: readonly { type: string; data?: unknown }[], table: SegmentStrategy<Out>): Promise<Out[]> {
    const results = await Promise.all(segments.map((s) => this.handle(s, table)))
    return results.filter((r): r is Awaited<Out> => r !== undefined && r !== null) as Out[]
  }

  /** Internal segments to the version's form; segments without a form are left out. */
  build(segments: readonly Internal[]): Promise<External[]> {
    return this.convert(segments as readonly { type: string; data?: unknown }[], this.buildStrategy)
  }

  /** The version's segments to the internal form; segments without a form are left out. */
  parse(segments: readonly External[]): Promise<Internal[]> {
    return this.convert(segments as readonly { type: string; data?: unknown }[], this.parseStrategy)
  }
}

// ---------------------------------------------------------------------------
// Drivers

/** What an engine needs of a driver. */
export interface Driver {
  readonly adapter: Adapter
  /** Starts the connection life (connects). */
  run(): Promise<void>
  /** Ends it for good: disconnects, no reconnection. */
  stop(): Promise<void>
  /** Pushes one event; true when it went out. */
  send(event: unknown): Promise<boolean>
}

/**
 * A driver class as the registry holds it. Placeholder classes (a mode that
 * has no working driver) need not implement the contract.
 */
export type DriverClass = new (adapter: Adapter) => Partial<Driver>

/** The connection mode ("websocketClient", ...) to its driver class. */
export type DriverRegistry = Readonly<Record<string, DriverClass | undefined>>

let driverRegistry: DriverRegistry = Object.freeze({})

/** The driver module registers its table here when it loads. */
export function registerDrivers(registry: DriverRegistry): void {
  driverRegistry = registry
}

export function getDriverRegistry(): DriverRegistry {
  return driverRegistry
}

function isRunnable(driver: Partial<Driver>): driver is Driver {
  return typeof driver.run === 'function' && typeof driver.stop === 'function' && typeof driver.send === 'function'
}

// ---------------------------------------------------------------------------
// The engine

/** The part of the state store an engine and its driver use. */
export interface EngineState {
  bot?: ChatTarget
  user?: ChatTarget
  isConnected: boolean
}

type Lazy<T> = T | (() => T)

export interface EngineContext {
  state: Lazy<EngineState>
  chat: Lazy<ChatStore>
}

/** What a driver reads and calls on its engine. */
export interface DriverHost {
  readonly config: ConnectSettings
  readonly state: EngineState
  getConnectUrl(): string
  getConnectHeaders(): Promise<Record<string, string>>
  onConnect(): Promise<void>
  onHeartbeat(): Promise<void>
  actionHandle(request: ActionRequest): Promise<ActionResponse>
  JSONEncode(key: string, value: unknown): unknown
}

/** Longest text that goes into a log line unchanged when it looks like base64. */
const LOG_TEXT_LIMIT = 256
const BASE64_TEXT = /^(?:base64:\/\/|data:[^,]{0,200};base64,)?[A-Za-z0-9+/=_\-\r\n]+$/

function shortText(text: string): string {
  if (text.length <= LOG_TEXT_LIMIT || !BASE64_TEXT.test(text)) return text
  return `${text.slice(0, 48)}...(${text.length} chars)`
}

// Whether JSON.stringify alone writes the log's text: no bytes, no text
// long enough to be shortened, nothing that makes its own JSON. With a
// replacer stringify is several times slower, and most values need none.
function needsNoReplacer(v: unknown, depth: number): boolean {
  if (typeof v === 'string') return v.length <= LOG_TEXT_LIMIT
  if (v === null || typeof v !== 'object') return true
  if (depth > 32 || v instanceof ArrayBuffer || ArrayBuffer.isView(v)) return false
  if (typeof (v as { toJSON?: unknown }).toJSON === 'function') return false
  if (Array.isArray(v)) return v.every((x) => needsNoReplacer(x, depth + 1))
  for (const k in v) if (!needsNoReplacer((v as Record<string, unknown>)[k], depth + 1)) return false
  return true
}

/**
 * JSON text of a request's parameters or a response for the log: byte arrays
 * and long base64 texts are shortened, so a file transfer does not put
 * megabytes into one line.
 */
export function logJson(value: unknown): string {
  try {
    if (needsNoReplacer(value, 0)) return String(JSON.stringify(value))
    const text = JSON.stringify(value, function (key, v) {
      const raw = (this as Record<string, unknown>)[key]
      if (raw instanceof ArrayBuffer) return `<${raw.byteLength} bytes>`
      if (ArrayBuffer.isView(raw)) return `<${raw.byteLength} bytes>`
      if (typeof v === 'string') return shortText(v)
      return v
    })
    return text === undefined ? String(text) : text
  } catch (e) {
    return `<${String(e)}>`
  }
}

function resolveLazy<T>(v: Lazy<T> | undefined, what: string): T {
  if (v === undefined) throw new Error(`engine has no ${what}: it was not attached to the stores`)
  return typeof v === 'function' ? (v as () => T)() : v
}

// The request and response records of every action.
const logRequest = siteLogInfo()
const logResponse = siteLogInfo()

export abstract class Adapter implements DriverHost {
  /** The running driver, or absent. */
  driver?: Driver
  readonly config: ConnectSettings

  abstract readonly protocolName: string
  abstract readonly protocolId: string
  abstract readonly protocolUrl: string
  abstract readonly supportMode: string
  abstract readonly actionHandler: ActionHandler
  abstract readonly eventHandler: EventHandler

  private context?: EngineContext
  /** Stops still under way; a new driver is made only after they end. */
  private stopping = new Set<Promise<void>>()

  constructor(config: ConnectSettings) {
    this.config = config
  }

  /** Hands the engine the stores it works with (the engine store does this). */
  attach(context: EngineContext): this {
    this.context = context
    return this
  }

  get state(): EngineState {
    return resolveLazy(this.context?.state, 'state store')
  }

  get chat(): ChatStore {
    return resolveLazy(this.context?.chat, 'chat log')
  }

  private async stopsSettled(): Promise<void> {
    while (this.stopping.size > 0) await Promise.allSettled([...this.stopping])
  }

  /**
   * Makes and runs the driver of the setting `comm`, unless no bot is chosen
   * or a driver exists. Waits for the stored token and for any stop still
   * under way, so two drivers never overlap.
   */
  async startup(): Promise<void> {
    await this.config.tokenLoaded
    await this.stopsSettled()
    if (!this.state.bot || this.driver) return
    const comm = this.config.comm
    const registry = getDriverRegistry()
    const cls = Object.prototype.hasOwnProperty.call(registry, comm) ? registry[comm] : undefined
    if (!cls) throw new AppError(`不支持的连接方式: ${comm}`)
    const made = new cls(this)
    if (!isRunnable(made)) throw new AppError(`连接方式 ${comm} 尚不可用`)
    this.driver = made
    try {
      await made.run()
    } catch (e) {
      // Leave no half-started driver behind: a later start must be able to make a new one.
      if (this.driver === made) {
        this.driver = undefined
        await this.stopDriver(made)
      }
      throw e
    }
  }

  private async stopDriver(driver: Driver): Promise<void> {
    const p = (async () => {
      try {
        await driver.stop()
      } catch (e) {
        console.error(e)
      }
    })()
    this.stopping.add(p)
    try {
      await p
    } finally {
      this.stopping.delete(p)
    }
  }

  /** Stops the driver, if any, and forgets it; resolves when every stop has ended. */
  async shutdown(): Promise<void> {
    const driver = this.driver
    this.driver = undefined
    if (driver) await this.stopDriver(driver)
    await this.stopsSettled()
  }

  async reboot(): Promise<void> {
    await this.shutdown()
    await this.startup()
  }

  /** Pushes one event; false when there is no driver or it could not send. Never fails. */
  async send(event: unknown): Promise<boolean> {
    const driver = this.driver
    if (!driver) return false
    try {
      return (await driver.send(event)) === true
    } catch {
      return false
    }
  }

  /** `protocolUrl` resolved against the setting `url`; fails with the parser's error for an invalid url. */
  getConnectUrl(): string {
    return new URL(this.protocolUrl, this.config.url).href
  }

  /** Headers of the connection request; the versions add theirs. */
  async getConnectHeaders(): Promise<Record<string, string>> {
    return {}
  }

  async actionHandle(request: ActionRequest): Promise<ActionResponse> {
    const botId = this.state.bot?.id
    const action = request?.action
    void logRequest(`[${this.protocolName}] 收到 ${botId} 的请求 ${action}: ${logJson(request?.params)}`).catch(() => {})
    try {
      const result = await this.actionHandler.handle(request)
      void logResponse(`[${this.protocolName}] 响应 ${botId} 的请求 ${action}: ${logJson(result)}`).catch(() => {})
      return result
    } catch (e) {
      if (e instanceof ProtocolError) return e.response as ActionResponse
      throw e
    }
  }

  async onConnect(): Promise<void> {}

  async onHeartbeat(): Promise<void> {}

  /** How a value is written into a JSON reply; the versions may change it. */
  JSONEncode(_key: string, value: unknown): unknown {
    return value
  }
}

/** An engine class as the engine store makes it. */
export type AdapterClass = new (config: ConnectSettings) => Adapter
