import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { deliverFromHost, mockInvoke } from '@/host/core'
import { attachLogEcho, callerLocation, logError, logInfo, parseFrame, siteLogInfo, stripAnsi } from '@/shell/log'

let calls: Array<{ cmd: string; args: Record<string, unknown> }>
let refuse: string | undefined

beforeEach(() => {
  calls = []
  refuse = undefined
  mockInvoke((cmd, args) => {
    calls.push({ cmd, args: args as Record<string, unknown> })
    if (refuse !== undefined && cmd === 'plugin:log|log') throw refuse
    return null
  })
})
afterEach(() => {
  mockInvoke(undefined)
  vi.restoreAllMocks()
})

describe('logInfo and logError', () => {
  it.each([
    ['logInfo', logInfo, 3],
    ['logError', logError, 5],
  ] as const)('%s sends one record with the caller location', async (_n, log, level) => {
    async function reportingCaller() {
      await log('something happened')
    }
    await reportingCaller()
    expect(calls).toHaveLength(1)
    expect(calls[0].cmd).toBe('plugin:log|log')
    expect(Object.keys(calls[0].args)).toEqual(['level', 'message', 'location'])
    expect(calls[0].args.level).toBe(level)
    expect(calls[0].args.message).toBe('something happened')
    expect(calls[0].args.location).toMatch(/^reportingCaller@.*log\.test\.ts:\d+:\d+$/)
  })

  it('a site logger gives every record of its call site the location logInfo would give', async () => {
    const atSite = siteLogInfo()
    async function frequentCaller(n: number) {
      await atSite(`record ${n}`)
      await logInfo(`direct ${n}`)
    }
    for (let n = 0; n < 3; n++) await frequentCaller(n)
    const site = calls.filter((c) => String(c.args.message).startsWith('record')).map((c) => c.args)
    const direct = calls.filter((c) => String(c.args.message).startsWith('direct')).map((c) => c.args.location)
    expect(site.map((a) => a.message)).toEqual(['record 0', 'record 1', 'record 2'])
    expect(site.map((a) => a.level)).toEqual([3, 3, 3])
    for (const a of site) expect(a.location).toMatch(/^frequentCaller@.*log\.test\.ts:\d+:\d+$/)
    // Same function and file as a direct call from the same function; only the column differs.
    expect(String(site[0].location).replace(/:\d+:\d+$/, '')).toBe(String(direct[0]).replace(/:\d+:\d+$/, ''))
  })

  it('fails when the host refuses the record', async () => {
    refuse = 'Command plugin:log|log not allowed by ACL'
    await expect(logInfo('x')).rejects.toBe('Command plugin:log|log not allowed by ACL')
  })
})

describe('callerLocation', () => {
  // A chain of named functions: level0 calls level1 ... calls levelN, which asks for its caller `depth` frames up.
  function chain(n: number, depth: number): string | undefined {
    const fns: Array<() => string | undefined> = []
    for (let i = n; i >= 0; i--) {
      const next = fns[0]
      const f = { [`level${i}`]: () => (next ? next() : callerLocation(depth)) }[`level${i}`]
      fns.unshift(f)
    }
    return fns[0]()
  }

  it.each([
    ['the direct caller', 1, 'level19'],
    ['a caller near the top', 3, 'level17'],
    ['a caller far up the stack', 15, 'level5'],
  ])('finds %s', (_n, depth, fn) => {
    const E = Error as { stackTraceLimit?: number }
    const saved = E.stackTraceLimit
    E.stackTraceLimit = 100 // as in WebKit
    try {
      expect(chain(20, depth)).toMatch(new RegExp(`^${fn}@.*log\\.test\\.ts:\\d+:\\d+$`))
    } finally {
      E.stackTraceLimit = saved
    }
  })

  it('leaves the stack limit of other errors as it was', () => {
    const E = Error as { stackTraceLimit?: number }
    const saved = E.stackTraceLimit
    try {
      E.stackTraceLimit = 50
      chain(5, 1)
      expect(E.stackTraceLimit).toBe(50)
    } finally {
      E.stackTraceLimit = saved
    }
  })

  it('gives nothing when the stack is not that deep', () => {
    expect(chain(2, 40)).toBeUndefined()
  })
})

describe('stack frames', () => {
  it.each([
    ['V8 named', '    at doThing (http://localhost/src/a.ts:10:5)', { fn: 'doThing', file: 'http://localhost/src/a.ts', line: '10', column: '5' }],
    ['V8 method', '    at Store.save (pondle://localhost/assets/index.js:1:2345)', { fn: 'Store.save', file: 'pondle://localhost/assets/index.js', line: '1', column: '2345' }],
    ['V8 async', '    at async run (file:///x/b.ts:3:4)', { fn: 'run', file: 'file:///x/b.ts', line: '3', column: '4' }],
    ['V8 without a name', '    at http://localhost/src/a.ts:7:9', { fn: '', file: 'http://localhost/src/a.ts', line: '7', column: '9' }],
    ['WebKit named', 'doThing@pondle://localhost/assets/index.js:1:99', { fn: 'doThing', file: 'pondle://localhost/assets/index.js', line: '1', column: '99' }],
    ['WebKit without a name', '@pondle://localhost/assets/index.js:2:3', { fn: '', file: 'pondle://localhost/assets/index.js', line: '2', column: '3' }],
    ['no position', 'Error: boom', undefined],
    ['native code', '    at Array.map (<anonymous>)', undefined],
  ])('%s', (_n, line, expected) => {
    expect(parseFrame(line)).toEqual(expected)
  })
})

describe('stripAnsi', () => {
  it.each([
    ['colour on and off', '\u001b[31mfailed\u001b[0m', 'failed'],
    ['several parameters', '\u001b[1;32;40mok\u001b[m', 'ok'],
    ['the 8-bit introducer', '\u009b33mwarn\u009b0m', 'warn'],
    ['a private mode', '\u001b[?25lhidden', 'hidden'],
    ['a character-set selection', '\u001b(Bplain', 'plain'],
    ['cursor movement', 'a\u001b[2Ab\u001b[10;20Hc', 'abc'],
    ['an empty parameter after a semicolon', '\u001b[1;mx', 'x'],
    ['no sequences', '2024-01-01 INFO plain [x]', '2024-01-01 INFO plain [x]'],
    ['a final letter outside the set: the last digit ends the sequence', '\u001b[5Sx', 'Sx'],
  ])('%s', (_n, input, expected) => {
    expect(stripAnsi(input)).toBe(expected)
  })
})

describe('attachLogEcho', () => {
  it.each([
    [1, 'log'],
    [2, 'debug'],
    [3, 'info'],
    [4, 'warn'],
    [5, 'error'],
  ] as const)('writes a level %d line with console.%s', async (level, method) => {
    const spy = vi.spyOn(console, method).mockImplementation(() => {})
    const stop = await attachLogEcho()
    expect(calls.find((c) => c.cmd === 'plugin:event|listen')?.args.event).toBe('log://log')
    deliverFromHost('event', 'log://log', { level, message: '\u001b[31mfailed\u001b[0m' })
    deliverFromHost('event', 'log://log', { level, message: 'then this' })
    stop()
    deliverFromHost('event', 'log://log', { level, message: 'after stop' })
    await Promise.resolve()
    expect(spy.mock.calls).toEqual([['failed'], ['then this']])
  })
})
