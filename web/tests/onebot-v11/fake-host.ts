// An in-memory host for the engine tests: content-addressed caching with
// node's crypto, the kind check of the caching command, logging and the app
// version.
import { createHash } from 'node:crypto'
import { mockInvoke } from '@/host/core'

export const PNG = Buffer.from(
  '89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082',
  'hex',
)
export const PNG_BASE64 = PNG.toString('base64')

/** What the fake web serves: URL to bytes. */
export const webFiles = new Map<string, Buffer>()

export interface FakeHost {
  cached: Map<string, Buffer>
  calls: Array<{ cmd: string; args: unknown }>
  logs: Array<{ level: number; message: string }>
  cacheCalls(): number
}

function kindOf(bytes: Buffer): string | undefined {
  if (bytes.subarray(0, 8).equals(PNG.subarray(0, 8))) return 'image'
  if (bytes.subarray(0, 3).toString('latin1') === 'ID3') return 'audio'
  if (bytes.subarray(4, 8).toString('latin1') === 'ftyp') return 'video'
  return undefined
}

function load(source: string): Buffer {
  if (source.startsWith('base64://')) return Buffer.from(source.slice(9), 'base64')
  const dataUrl = /^data:[^;,]*;base64,(.*)$/s.exec(source)
  if (dataUrl) return Buffer.from(dataUrl[1], 'base64')
  if (/^https?:\/\//.test(source) || source.startsWith('file://')) {
    const body = webFiles.get(source)
    if (!body) throw `获取文件失败: 无法获取 ${source}`
    return body
  }
  if (/^[A-Za-z0-9+/]+={0,2}$/.test(source) && source.length % 4 === 0) return Buffer.from(source, 'base64')
  throw '获取文件失败: 无效的文件源'
}

export function installFakeHost(): FakeHost {
  const host: FakeHost = {
    cached: new Map(),
    calls: [],
    logs: [],
    cacheCalls: () => host.calls.filter((c) => c.cmd === 'create_cache_file').length,
  }
  mockInvoke(async (cmd, raw) => {
    const args = (raw ?? {}) as Record<string, unknown>
    host.calls.push({ cmd, args })
    switch (cmd) {
      case 'create_cache_file': {
        const src = args.fileSource as { str?: string; binary?: Uint8Array }
        const bytes = src.binary ? Buffer.from(src.binary) : load(String(src.str))
        const want = args.validateType as string | undefined
        if (want) {
          const kind = kindOf(bytes)
          if (!kind) throw '文件校验失败：未知的文件类型'
          if (kind !== want) throw '文件校验失败：文件类型不支持'
        }
        const sha256 = createHash('sha256').update(bytes).digest('hex')
        host.cached.set(sha256, bytes)
        return { size: bytes.length, sha256 }
      }
      case 'plugin:log|log':
        host.logs.push({ level: args.level as number, message: args.message as string })
        return null
      case 'plugin:secret|get':
        return null
      case 'plugin:secret|set':
      case 'plugin:secret|delete':
        return null
      case 'plugin:app|version':
        return '0.4.8'
      case 'plugin:path|resolve_directory':
        return '/cache-root'
      case 'plugin:path|join':
        return (args.paths as string[]).join('/')
      case 'plugin:fs|exists': {
        const path = String(args.path ?? '')
        const name = path.split('/').pop() ?? ''
        return host.cached.has(name)
      }
      default:
        if (cmd.startsWith('plugin:fs|')) return null
        throw `Command ${cmd} not found`
    }
  })
  return host
}
