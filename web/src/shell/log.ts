// The log bridge: records into the host's logging facility, and host log
// lines echoed into this window's console.
import { invoke } from '@/host/core'
import { listen, type UnlistenFn } from '@/host/event'

/** Payload of the host event "log://log". */
export interface LogLine {
  message: string
  /** 1 Trace, 2 Debug, 3 Info, 4 Warn, 5 Error. */
  level: number
}

// V8: "    at fn (file:1:2)" or "    at file:1:2"; JavaScriptCore and Gecko: "fn@file:1:2" or "@file:1:2".
const V8_NAMED = /^\s*at (?:async )?(.+?) \((.+):(\d+):(\d+)\)$/
const V8_BARE = /^\s*at (?:async )?(.+):(\d+):(\d+)$/
const AT_SIGN = /^(.*?)@(.+):(\d+):(\d+)$/

export interface Frame {
  fn: string
  file: string
  line: string
  column: string
}

export function parseFrame(line: string): Frame | undefined {
  let m = V8_NAMED.exec(line)
  if (m) return { fn: m[1], file: m[2], line: m[3], column: m[4] }
  m = V8_BARE.exec(line)
  if (m) return { fn: '', file: m[1], line: m[2], column: m[3] }
  m = AT_SIGN.exec(line)
  if (m) return { fn: m[1], file: m[2], line: m[3], column: m[4] }
  return undefined
}

/**
 * "function@file:line:column" of the code `depth` frames above the caller of
 * this function; undefined when the stack cannot be read.
 */
export function callerLocation(depth = 1): string | undefined {
  // frames[0] is readStack, frames[1] this function, frames[2] its caller.
  const want = 2 + depth
  // A full stack costs more than the record itself on a busy connection:
  // capture a few frames, and the whole stack only when those do not reach.
  const few = readStack(want + 6)
  if (few === undefined) return undefined
  const f = nthFrame(few.lines, want) ?? (few.limited ? nthFrame(readStack(undefined)?.lines ?? [], want) : undefined)
  if (!f) return undefined
  return `${f.fn || '<anonymous>'}@${f.file}:${f.line}:${f.column}`
}

function readStack(limit: number | undefined): { lines: string[]; limited: boolean } | undefined {
  const E = Error as { stackTraceLimit?: number }
  const saved = E.stackTraceLimit
  const limited = limit !== undefined && typeof saved === 'number' && saved > limit
  let stack: string | undefined
  try {
    if (limited) E.stackTraceLimit = limit
    stack = new Error().stack
  } catch {
    return undefined
  } finally {
    if (limited) E.stackTraceLimit = saved
  }
  return stack ? { lines: stack.split('\n'), limited } : undefined
}

function nthFrame(lines: string[], n: number): Frame | undefined {
  let seen = 0
  for (const line of lines) {
    const f = parseFrame(line)
    if (f && seen++ === n) return f
  }
  return undefined
}

async function sendLog(level: number, message: string, location: string | undefined): Promise<void> {
  const args: Record<string, unknown> = { level, message }
  if (location !== undefined) args.location = location
  await invoke('plugin:log|log', args)
}

export function logInfo(message: string): Promise<void> {
  return sendLog(3, message, callerLocation())
}

/**
 * `logInfo` for one call site that logs very often: the caller frame of one
 * call expression never changes, so its location is read once. Each call
 * site needs a logger of its own.
 */
export function siteLogInfo(): (message: string) => Promise<void> {
  let location: string | undefined
  let known = false
  return function logAtSite(message: string) {
    if (!known) {
      location = callerLocation()
      known = true
    }
    return sendLog(3, message, location)
  }
}

export function logError(message: string): Promise<void> {
  return sendLog(5, message, callerLocation())
}

// eslint-disable-next-line no-control-regex
const ANSI = /[\u001B\u009B][[()#;?]*(?:\d{1,4}(?:;\d{0,4})*)?[\dA-ORZcf-nqry=><]/g

export function stripAnsi(text: string): string {
  // Most lines have no escape at all: skip the pattern for them.
  if (text.indexOf('\u001B') < 0 && text.indexOf('\u009B') < 0) return text
  return text.replace(ANSI, '')
}

const consoleMethods: Record<number, 'log' | 'debug' | 'info' | 'warn' | 'error'> = {
  1: 'log',
  2: 'debug',
  3: 'info',
  4: 'warn',
  5: 'error',
}

export function echoLogLine(line: LogLine): void {
  const method = consoleMethods[line.level] ?? 'log'
  console[method](stripAnsi(String(line.message ?? '')))
}

// The console records the whole call stack of every message, and a delivery
// from the host is ten frames deep: the lines of one delivery are written
// from a microtask of their own, in order, where the stack is short.
let echoQueue: LogLine[] = []

function writeEchoes(): void {
  const lines = echoQueue
  echoQueue = []
  for (const line of lines) echoLogLine(line)
}

/** Echoes the host's log lines into this window's console; resolves to the stop operation. */
export function attachLogEcho(): Promise<UnlistenFn> {
  return listen<LogLine>('log://log', (e) => {
    if (echoQueue.push(e.payload) === 1) queueMicrotask(writeEchoes)
  })
}
