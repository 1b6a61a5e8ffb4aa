import { afterEach, describe, expect, it, vi } from 'vitest'
import { assetIcon, assetIconNames, DefaultMap, formatBytes, isDefined, newUuid, randomInt, toAsync, unixNow } from '@/shell/utils'

afterEach(() => {
  vi.restoreAllMocks()
  vi.useRealTimers()
})

describe('unixNow', () => {
  it.each([
    [1_000_000, 1000],
    [1_000_499, 1000],
    [1_000_500, 1001],
    [1_000_999, 1001],
  ])('at %d ms gives %d', (ms, expected) => {
    vi.spyOn(Date, 'now').mockReturnValue(ms)
    expect(unixNow()).toBe(expected)
  })
})

describe('newUuid', () => {
  const form = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/
  it.each([
    ['with randomUUID', false],
    ['without randomUUID (no secure context)', true],
  ])('is a lower-case version-4 UUID %s', (_n, hide) => {
    if (hide) vi.spyOn(crypto, 'randomUUID').mockImplementation(() => {
      throw new Error('not a secure context')
    })
    const ids = Array.from({ length: 50 }, newUuid)
    for (const id of ids) expect(id).toMatch(form)
    expect(new Set(ids).size).toBe(50)
  })
})

describe('isDefined', () => {
  it.each([
    [undefined, false],
    [null, false],
    [0, true],
    ['', true],
    [false, true],
    [NaN, true],
  ])('%j gives %s', (v, expected) => {
    expect(isDefined(v)).toBe(expected)
  })
})

describe('toAsync', () => {
  it('hands an async function back unchanged', () => {
    const f = async () => 1
    expect(toAsync(f)).toBe(f)
  })

  it('wraps a plain function into one that resolves to its result', async () => {
    const f = (a: number, b: number) => a + b
    const g = toAsync(f)
    expect(g).not.toBe(f)
    const p = g(2, 3)
    expect(p).toBeInstanceOf(Promise)
    await expect(p).resolves.toBe(5)
  })

  it('a plain function that raises yields a failing awaitable', async () => {
    const err = new Error('raised')
    const g = toAsync(() => {
      throw err
    })
    await expect(g()).rejects.toBe(err)
  })
})

describe('randomInt', () => {
  it.each([
    [0, 10, 0, 0],
    [0, 10, 0.999999, 9],
    [5, 10, 0, 5],
    [5, 10, 0.5, 10],
    [1, 6, 0.99, 6],
  ])('floor(r × max + min) for min %d, max %d, r %d is %d', (min, max, r, expected) => {
    vi.spyOn(Math, 'random').mockReturnValue(r)
    expect(randomInt(min, max)).toBe(expected)
  })
})

describe('DefaultMap', () => {
  it('makes a missing value once and returns the stored one afterwards', () => {
    const factory = vi.fn((k: string) => ({ key: k }))
    const m = new DefaultMap(factory)
    const a = m.got('a')
    expect(a).toEqual({ key: 'a' })
    expect(m.got('a')).toBe(a)
    expect(factory).toHaveBeenCalledTimes(1)
    expect(factory).toHaveBeenCalledWith('a')
  })

  it('keeps initial entries and the ordinary map operations', () => {
    const factory = vi.fn(() => 0)
    const m = new DefaultMap<string, number>(factory, [['x', 5]])
    expect(m.got('x')).toBe(5)
    expect(factory).not.toHaveBeenCalled()
    m.set('y', 2)
    expect([...m.keys()]).toEqual(['x', 'y'])
    expect(m.get('z')).toBeUndefined()
    expect(m.has('z')).toBe(false)
    m.delete('x')
    expect(m.size).toBe(1)
    expect(m).toBeInstanceOf(Map)
  })
})

describe('formatBytes', () => {
  it.each<[number, number | undefined, string]>([
    [0, undefined, '0 Bytes'],
    [1, undefined, '1 Bytes'],
    [1000, undefined, '1000 Bytes'],
    [1023, undefined, '1023 Bytes'],
    [1024, undefined, '1 KB'],
    [1536, undefined, '1.5 KB'],
    [1048576, undefined, '1 MB'],
    [1500000, undefined, '1.43 MB'],
    [1500000, 0, '1 MB'],
    [1500000, 4, '1.4305 MB'],
    [1024 ** 3 * 2.25, undefined, '2.25 GB'],
    [1024 ** 8, undefined, '1 YB'],
    [1024 ** 9, undefined, '1024 YB'],
    [0.5, undefined, '0.5 Bytes'],
  ])('%d with %s decimals gives %s', (bytes, decimals, expected) => {
    expect(decimals === undefined ? formatBytes(bytes) : formatBytes(bytes, decimals)).toBe(expected)
  })
})

describe('assetIcon', () => {
  it.each(assetIconNames.map((n) => [n]))('%s resolves to an SVG image', (name) => {
    expect(assetIcon(name)).toMatch(/^data:image\/svg\+xml,|\.svg$/)
  })

  it('gives each name its own image', () => {
    expect(new Set(assetIconNames.map(assetIcon)).size).toBe(assetIconNames.length)
  })

  it.each([['unknown.svg'], ['navbar/unknown.svg'], ['navbar/../quote.svg'], ['']])('%j gives nothing', (name) => {
    expect(assetIcon(name)).toBeUndefined()
  })
})
