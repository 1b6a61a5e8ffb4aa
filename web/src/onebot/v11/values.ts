// Value conversions at the version 11 edge: inside, every id is text; on the
// wire ids are numbers, and bots send either form.

type Dict = Record<string, unknown>

const DECIMAL_ID = /^[0-9]+$/
const DECIMAL_NUMBER = /^\s*[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?\s*$/

/**
 * An id text as the number the bot sees; null when the text is not a decimal
 * number (role and group ids may hold letters) or is too long to be carried
 * exactly by a JSON number.
 */
export function v11Id(id: unknown): number | null {
  if (typeof id === 'number') return Number.isSafeInteger(id) ? id : null
  if (typeof id !== 'string' || !DECIMAL_ID.test(id)) return null
  const n = Number(id)
  return Number.isSafeInteger(n) ? n : null
}

/** Whether a value is usable as text: text itself, or a number written in decimal. */
function textOf(value: unknown): string | undefined {
  if (typeof value === 'string') return value
  if (typeof value === 'number' && Number.isFinite(value)) return String(value)
  return undefined
}

/**
 * An id that the bot sent, as the text used inside. Numbers must be whole and
 * exact: a fraction or a number past the safe range names no role.
 */
export function idText(value: unknown, name: string): string {
  if (value === undefined || value === null) throw new Error(`缺少参数 ${name}`)
  if (typeof value === 'string') return value
  if (typeof value === 'number' && Number.isSafeInteger(value)) return String(value)
  throw new Error(`参数 ${name} 不是有效的 id: ${describe(value)}`)
}

/** Like `idText`, but absent (undefined, null) stays absent. */
export function optionalIdText(value: unknown, name: string): string | undefined {
  return value === undefined || value === null ? undefined : idText(value, name)
}

/** Text fields: text unchanged, a number in its shortest decimal form. */
export function asText(value: unknown, name: string): string {
  const t = textOf(value)
  if (t === undefined) {
    if (value === undefined || value === null) throw new Error(`缺少参数 ${name}`)
    throw new Error(`参数 ${name} 不是文本: ${describe(value)}`)
  }
  return t
}

/** Text field with a fallback for absent values. */
export function textOr(value: unknown, name: string, fallback: string): string {
  return value === undefined || value === null ? fallback : asText(value, name)
}

/** A number given as a number or as decimal text; anything else fails instead of becoming NaN. */
export function asNumber(value: unknown, name: string): number {
  if (typeof value === 'number' && Number.isFinite(value)) return value
  if (typeof value === 'string' && DECIMAL_NUMBER.test(value)) {
    const n = Number(value)
    if (Number.isFinite(n)) return n
  }
  if (value === undefined || value === null) throw new Error(`缺少参数 ${name}`)
  throw new Error(`参数 ${name} 不是数字: ${describe(value)}`)
}

/** A whole number of seconds (durations, expiry times). */
export function asInteger(value: unknown, name: string): number {
  const n = asNumber(value, name)
  if (!Number.isSafeInteger(n)) throw new Error(`参数 ${name} 不是整数: ${describe(value)}`)
  return n
}

/** Flags: booleans, or 0 and 1 as some frameworks send them; `fallback` when absent. */
export function asFlag(value: unknown, name: string, fallback: boolean): boolean {
  if (value === undefined || value === null) return fallback
  if (typeof value === 'boolean') return value
  if (value === 0 || value === 1) return value === 1
  throw new Error(`参数 ${name} 不是布尔值: ${describe(value)}`)
}

export function isRecord(value: unknown): value is Dict {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function describe(value: unknown): string {
  try {
    const json = JSON.stringify(value)
    if (json === undefined) return String(value)
    return json.length > 64 ? `${json.slice(0, 61)}...` : json
  } catch {
    return Object.prototype.toString.call(value)
  }
}

/** Own members only: names such as "constructor" or "__proto__" find nothing. */
export function ownEntry<T>(table: Record<string, T>, key: unknown): T | undefined {
  if (typeof key !== 'string' || !Object.prototype.hasOwnProperty.call(table, key)) return undefined
  return table[key]
}
