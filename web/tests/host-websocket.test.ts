import { afterEach, describe, expect, it } from 'vitest'
import { Channel, deliverFromHost, mockInvoke } from '@/host/core'
import WebSocket, { normalizeHeaders, type Delivery } from '@/host/websocket'

type Call = { cmd: string; args: Record<string, unknown> }

// A host that accepts the connection and lets the test push deliveries.
function fakeHost(options: { early?: unknown[]; fail?: string } = {}) {
  const calls: Call[] = []
  let channel: Channel | undefined
  mockInvoke((cmd, args) => {
    const a = args as Record<string, unknown>
    calls.push({ cmd, args: a })
    if (cmd === 'plugin:websocket|connect') {
      if (options.fail) throw options.fail
      channel = a.onMessage as Channel
      for (const d of options.early ?? []) deliverFromHost('channel', channel.id, d)
      return 7
    }
    return null
  })
  return { calls, push: (d: unknown) => deliverFromHost('channel', channel!.id, d) }
}

afterEach(() => mockInvoke(undefined))

describe('normalizeHeaders', () => {
  it.each([
    ['names lower case, sorted by name', { 'X-Self-ID': '1', Authorization: 'Bearer t' }, [['authorization', 'Bearer t'], ['x-self-id', '1']]],
    ['surrounding white space is dropped', [['A', '  v \t']], [['a', 'v']]],
    ['repeated names are joined', [['a', '1'], ['A', '2']], [['a', '1, 2']]],
    ['Latin-1 passes', { a: 'café' }, [['a', 'café']]],
  ])('%s', (_n, input, expected) => {
    expect(normalizeHeaders(input as Record<string, string>)).toEqual(expected)
  })

  it.each([
    ['an inner line break', { a: 'x\ny' }],
    ['a character outside Latin-1', { a: '中' }],
    ['a name that is not a token', { 'a b': 'x' }],
  ])('refuses %s', (_n, input) => {
    expect(() => normalizeHeaders(input)).toThrow(TypeError)
  })

  it('names the header but never shows its value', () => {
    const attempt = () => normalizeHeaders({ Authorization: 'Bearer secret\nx' })
    expect(attempt).toThrow('Invalid header value for Authorization')
    expect(attempt).not.toThrow(/secret/)
  })
})

describe('WebSocket', () => {
  it('connects with normalised headers, the channel and the subprotocols', async () => {
    const host = fakeHost()
    const ws = await WebSocket.connect('ws://127.0.0.1:8120/', { headers: { 'User-Agent': 'x', 'Sec-WebSocket-Protocol': '12.pondle' } })
    expect(ws.id).toBe(7)
    const args = host.calls[0].args
    expect(args.url).toBe('ws://127.0.0.1:8120/')
    expect(args.onMessage).toBeInstanceOf(Channel)
    expect(args.config).toEqual({ headers: [['sec-websocket-protocol', '12.pondle'], ['user-agent', 'x']], protocols: undefined })
  })

  it('an invalid header value fails the connect before anything is sent', async () => {
    const host = fakeHost()
    await expect(WebSocket.connect('ws://h/', { headers: { a: 'x\r\ny' } })).rejects.toThrow(TypeError)
    expect(host.calls).toHaveLength(0)
  })

  it('rejects with the host error text', async () => {
    fakeHost({ fail: 'Could not connect to 127.0.0.1: Connection refused' })
    await expect(WebSocket.connect('ws://127.0.0.1:1/')).rejects.toBe('Could not connect to 127.0.0.1: Connection refused')
  })

  it('keeps deliveries until a listener is added, then hands them over in order', async () => {
    const host = fakeHost({ early: [{ type: 'Text', data: 'a' }] })
    const ws = await WebSocket.connect('ws://h/')
    host.push({ type: 'Text', data: 'b' })
    const got: Delivery[] = []
    ws.addListener((d) => got.push(d))
    host.push({ type: 'Text', data: 'c' })
    expect(got.map((d) => d.data)).toEqual(['a', 'b', 'c'])
  })

  it.each([
    ['Binary', { type: 'Binary', data: { $base64: 'AQL/' } }, { type: 'Binary', data: new Uint8Array([1, 2, 255]) }],
    ['Pong', { type: 'Pong', data: { $base64: '' } }, { type: 'Pong', data: new Uint8Array() }],
    ['Close with payload', { type: 'Close', data: { code: 1000, reason: 'bye' } }, { type: 'Close', data: { code: 1000, reason: 'bye' } }],
    ['Close without payload', { type: 'Close', data: null }, { type: 'Close', data: null }],
    ['Error', { type: 'Error', data: 'Connection reset by peer' }, { type: 'Error', data: 'Connection reset by peer' }],
  ])('delivers %s', async (_n, raw, expected) => {
    const host = fakeHost()
    const ws = await WebSocket.connect('ws://h/')
    const got: Delivery[] = []
    ws.addListener((d) => got.push(d))
    host.push(raw)
    expect(got).toEqual([expected])
  })

  it.each([
    ['a text', 'hi', { type: 'Text', data: 'hi' }],
    ['small bytes as base64', new Uint8Array([1, 2, 255]), { type: 'Binary', data: { $base64: 'AQL/' } }],
    ['a number array as bytes', { type: 'Binary', data: [3, 4] }, { type: 'Binary', data: { $base64: 'AwQ=' } }],
    ['bytes of exactly 16 KiB as base64', new Uint8Array(16384).fill(0xfb), { type: 'Binary', data: { $base64: '+/v7'.repeat(5461) + '+w==' } }],
    ['larger bytes out of band', new Uint8Array(16385).fill(7), { type: 'Binary', data: new Uint8Array(16385).fill(7) }],
    ['an empty frame', new Uint8Array(0), { type: 'Binary', data: { $base64: '' } }],
    ['a close frame', { type: 'Close', data: { code: 4000, reason: 'r' } }, { type: 'Close', data: { code: 4000, reason: 'r' } }],
  ])('sends %s', async (_n, message, expected) => {
    const host = fakeHost()
    const ws = await WebSocket.connect('ws://h/')
    await ws.send(message as Parameters<WebSocket['send']>[0])
    expect(host.calls[1]).toEqual({ cmd: 'plugin:websocket|send', args: { id: 7, message: expected } })
  })

  it('disconnect sends 1000 "Disconnected by client" and stops deliveries', async () => {
    const host = fakeHost()
    const ws = await WebSocket.connect('ws://h/')
    const got: Delivery[] = []
    ws.addListener((d) => got.push(d))
    await ws.disconnect()
    expect(host.calls[1].args.message).toEqual({ type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } })
    host.push({ type: 'Text', data: 'late' })
    expect(got).toEqual([])
  })

  it('nothing is delivered after the closing delivery', async () => {
    const host = fakeHost()
    const ws = await WebSocket.connect('ws://h/')
    const got: Delivery[] = []
    ws.addListener((d) => got.push(d))
    host.push({ type: 'Error', data: 'lost' })
    host.push({ type: 'Text', data: 'after' })
    expect(got.map((d) => d.type)).toEqual(['Error'])
  })
})
