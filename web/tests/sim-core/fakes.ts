// Test doubles of the simulation core: an in-memory host (logs, secrets,
// paths, the file cache hashing with node's crypto) behind mockInvoke, and a
// driver that records what it is asked to push.
import { createHash } from 'node:crypto'
import { mockInvoke, type InvokeArgs } from '@/host/core'
import { db } from '@/sim/db'
import { registerDrivers, type Adapter, type Driver } from '@/sim/adapter'
import { activateStoreContainer } from '../shell/store-container'

export const CACHE_ROOT = '/home/u/.local/share/com.dulvane.pondle'

export interface FakeHost {
  logs: Array<{ level: number; message: string }>
  calls: Array<{ cmd: string; args: Record<string, unknown> }>
  secrets: Map<string, string>
  /** When set, every secret command fails with this text. */
  secretFailure?: string
  /** Cache file contents by digest. */
  cache: Map<string, Uint8Array>
  /** Texts the fake download answers for web URLs. */
  web: Map<string, Uint8Array>
  /** Extra delay before create_cache_file answers, in milliseconds. */
  cacheDelay: number
  infoLines(): string[]
}

export const sha256 = (bytes: Uint8Array | string) => createHash('sha256').update(bytes).digest('hex')

function decodeSource(str: string, host: FakeHost): Uint8Array {
  if (/^https?:\/\//.test(str)) {
    const body = host.web.get(str)
    if (!body) throw `下载文件失败: ${str}`
    return body
  }
  const m = /^data:[^,]*;base64,(.*)$/.exec(str) ?? /^base64:\/\/(.*)$/.exec(str)
  const b64 = m ? m[1] : str
  if (!/^[A-Za-z0-9+/]+=*$/.test(b64) || b64.length % 4 !== 0) throw '无效的文件来源'
  return new Uint8Array(Buffer.from(b64, 'base64'))
}

export function installFakeHost(): FakeHost {
  const host: FakeHost = {
    logs: [],
    calls: [],
    secrets: new Map(),
    cache: new Map(),
    web: new Map(),
    cacheDelay: 0,
    infoLines() {
      return this.logs.filter((l) => l.level === 3).map((l) => l.message)
    },
  }
  mockInvoke(async (cmd: string, raw: InvokeArgs | undefined) => {
    const args = (raw ?? {}) as Record<string, unknown>
    host.calls.push({ cmd, args })
    const secretGate = () => {
      if (host.secretFailure !== undefined) throw host.secretFailure
    }
    switch (cmd) {
      case 'plugin:log|log':
        host.logs.push({ level: args.level as number, message: args.message as string })
        return null
      case 'plugin:secret|get':
        secretGate()
        return host.secrets.get(args.key as string) ?? null
      case 'plugin:secret|set':
        secretGate()
        host.secrets.set(args.key as string, args.value as string)
        return null
      case 'plugin:secret|delete':
        secretGate()
        host.secrets.delete(args.key as string)
        return null
      case 'plugin:path|resolve_directory':
        if (args.directory !== 16) throw 'unexpected directory'
        return CACHE_ROOT
      case 'plugin:path|join':
        return (args.paths as string[]).join('/')
      case 'plugin:fs|exists': {
        const p = args.path as string
        const prefix = `${CACHE_ROOT}/cache/`
        return p.startsWith(prefix) && host.cache.has(p.slice(prefix.length))
      }
      case 'plugin:fs|stat': {
        const p = args.path as string
        const bytes = host.cache.get(p.split('/').pop() ?? '')
        if (!bytes) throw `failed to get metadata of path: ${p}: No such file or directory (os error 2)`
        return { size: bytes.byteLength, isFile: true, isDirectory: false, isSymlink: false }
      }
      case 'create_cache_file': {
        const src = args.fileSource as { str?: string; binary?: Uint8Array }
        const bytes = src.binary !== undefined ? new Uint8Array(src.binary) : decodeSource(String(src.str), host)
        if (host.cacheDelay) await new Promise((r) => setTimeout(r, host.cacheDelay))
        const digest = sha256(bytes)
        host.cache.set(digest, bytes)
        return { size: bytes.byteLength, sha256: digest }
      }
      case 'read_file': {
        const p = args.path as string
        const bytes = host.cache.get(p.split('/').pop() ?? '')
        if (!bytes) throw `读取文件失败: No such file or directory (os error 2)`
        return bytes
      }
      default:
        throw `Command ${cmd} not found`
    }
  })
  return host
}

/** A driver that connects at once (or when told) and records every push. */
export class FakeDriver implements Driver {
  static made: FakeDriver[] = []
  /** "made <protocol id>", "stopped <protocol id>" in the order they happened. */
  static log: string[] = []
  /** Hold `run` (or `stop`) until the returned release is called. */
  static holdRun = false
  static holdStop = false

  readonly adapter: Adapter
  readonly pushes: unknown[] = []
  readonly url: string
  running = false
  stopped = false
  releaseRun?: () => void
  releaseStop?: () => void

  constructor(adapter: Adapter) {
    this.adapter = adapter
    this.url = adapter.getConnectUrl()
    FakeDriver.made.push(this)
    FakeDriver.log.push(`made ${adapter.protocolId}`)
  }

  async run(): Promise<void> {
    if (FakeDriver.holdRun) await new Promise<void>((r) => (this.releaseRun = r))
    if (this.stopped) return
    this.running = true
    this.adapter.state.isConnected = true
    await this.adapter.onConnect()
  }

  async stop(): Promise<void> {
    this.stopped = true
    if (FakeDriver.holdStop) await new Promise<void>((r) => (this.releaseStop = r))
    this.running = false
    this.adapter.state.isConnected = false
    FakeDriver.log.push(`stopped ${this.adapter.protocolId}`)
  }

  async send(event: unknown): Promise<boolean> {
    if (!this.running) return false
    this.pushes.push(event)
    return true
  }

  static live(): FakeDriver[] {
    return FakeDriver.made.filter((d) => !d.stopped)
  }

  static reset() {
    FakeDriver.made = []
    FakeDriver.log = []
    FakeDriver.holdRun = false
    FakeDriver.holdStop = false
  }
}

/** A class without the driver contract, like the registry's placeholder. */
export class EmptyDriver {
  constructor(readonly adapter: Adapter) {}
}

export function installFakeDrivers() {
  FakeDriver.reset()
  registerDrivers(Object.freeze({ websocketClient: FakeDriver, websocketServer: EmptyDriver }))
}

/** Fresh world: empty local storage, database, store container, host and drivers. */
export async function freshWorld(): Promise<FakeHost> {
  localStorage.clear()
  await Promise.all(db.tables.map((t) => t.clear()))
  const host = installFakeHost()
  installFakeDrivers()
  activateStoreContainer()
  return host
}

export const flush = async (n = 5) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0))
}
