// Small helpers shared by the whole application. No UI imports here: the
// simulation model uses them headless.

/** Current time in whole Unix seconds, rounded (not truncated). */
export function unixNow(): number {
  return Math.round(Date.now() / 1000)
}

const hex = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'))

/** A random version-4 UUID, lower-case. */
export function newUuid(): string {
  // randomUUID needs a secure context; the app scheme may not count as one.
  if (typeof crypto.randomUUID === 'function') {
    try {
      return crypto.randomUUID()
    } catch {
      // fall through to the manual form
    }
  }
  const b = crypto.getRandomValues(new Uint8Array(16))
  b[6] = (b[6] & 0x0f) | 0x40
  b[8] = (b[8] & 0x3f) | 0x80
  const h = Array.from(b, (x) => hex[x])
  return `${h.slice(0, 4).join('')}-${h.slice(4, 6).join('')}-${h.slice(6, 8).join('')}-${h.slice(8, 10).join('')}-${h.slice(10).join('')}`
}

export function isDefined<T>(value: T): value is NonNullable<T> {
  return value !== undefined && value !== null
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyFn = (...args: any[]) => any
export type AsyncFn<F extends AnyFn> = (...args: Parameters<F>) => Promise<Awaited<ReturnType<F>>>

function isAsyncFunction(fn: AnyFn): boolean {
  return Object.prototype.toString.call(fn) === '[object AsyncFunction]'
}

/** An async function comes back as it is; a plain one is wrapped to return a promise. */
export function toAsync<F extends AnyFn>(fn: F): AsyncFn<F> {
  if (isAsyncFunction(fn)) return fn as unknown as AsyncFn<F>
  return async (...args: Parameters<F>) => fn(...args)
}

/** floor(r * max + min) with r in [0, 1): for min 0, an integer from 0 to max - 1. */
export function randomInt(min: number, max: number): number {
  return Math.floor(Math.random() * max + min)
}

/** A Map whose `got` stores and returns a made default for a missing key. */
export class DefaultMap<K, V> extends Map<K, V> {
  readonly getDefaultValue: (key: K) => V

  constructor(getDefaultValue: (key: K) => V, entries?: Iterable<readonly [K, V]> | null) {
    super(entries ?? undefined)
    this.getDefaultValue = getDefaultValue
  }

  got(key: K): V {
    if (!this.has(key)) this.set(key, this.getDefaultValue(key))
    return this.get(key) as V
  }
}

const byteUnits = ['Bytes', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB']

export function formatBytes(bytes: number, decimals = 2): string {
  if (bytes === 0) return '0 Bytes'
  const dm = Math.max(0, Math.floor(decimals))
  // Below 1 or past the last unit there is no unit of its own: stay in range.
  const raw = Math.floor(Math.log(Math.abs(bytes)) / Math.log(1024))
  const i = Number.isFinite(raw) ? Math.min(Math.max(raw, 0), byteUnits.length - 1) : 0
  return `${parseFloat((bytes / 1024 ** i).toFixed(dm))} ${byteUnits[i]}`
}

export const assetIconNames = [
  'add-chat.svg',
  'files/audio.svg',
  'files/file.svg',
  'files/image.svg',
  'files/video.svg',
  'navbar/chat.svg',
  'navbar/chat-active.svg',
  'navbar/code.svg',
  'navbar/code-active.svg',
  'navbar/service.svg',
  'navbar/service-active.svg',
  'navbar/test.svg',
  'navbar/test-active.svg',
  'navbar/tool.svg',
  'navbar/tool-active.svg',
  'quote.svg',
] as const
export type AssetIconName = (typeof assetIconNames)[number]

const iconFiles = import.meta.glob<string>('../assets/icons/**/*.svg', { eager: true, query: '?url', import: 'default' })
const icons = new Map<string, string>()
for (const name of assetIconNames) {
  const url = iconFiles[`../assets/icons/${name}`]
  if (url) icons.set(name, url)
}

/** Image source of one of the application's icons; nothing for any other name. */
export function assetIcon(name: string): string | undefined {
  return icons.get(name)
}
