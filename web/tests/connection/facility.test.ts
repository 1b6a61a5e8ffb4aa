// The binding of the driver to the host's websocket facility: what it asks
// the host, how deliveries come back, header normalisation, and that nothing
// delivered right after the handshake is lost.
import { afterEach, describe, expect, it } from 'vitest'
import { Channel, deliverFromHost, mockInvoke, type InvokeArgs } from '@/host/core'
import { DeliveryQueue, hostSocketFacility, normaliseHeaders, readDelivery, toBytes, type Delivery } from '@/connection/driver/facility'

interface Call {
  cmd: string
  args: Record<string, unknown>
}

function fakeHost(answer: (call: Call) => unknown) {
  const calls: Call[] = []
  mockInvoke(async (cmd: string, args: InvokeArgs | undefined) => {
    const call = { cmd, args: (args ?? {}) as Record<string, unknown> }
    calls.push(call)
    return answer(call)
  })
  return calls
}

afterEach(() => mockInvoke(undefined))

describe('header normalisation', () => {
  it('lower-cases names, sorts the pairs, trims values, joins repeats', () => {
    expect(
      normaliseHeaders({ 'X-Self-ID': ' 10001 ', Authorization: 'Bearer t', 'X-Client-Role': 'Universal', 'x-client-role': 'Other' }),
    ).toEqual([
      ['authorization', 'Bearer t'],
      ['x-client-role', 'Universal, Other'],
      ['x-self-id', '10001'],
    ])
  })

  it.each([
    ['a line break in a value', { Authorization: 'Bearer a\nb' }],
    ['a carriage return', { Authorization: 'Bearer a\rb' }],
    ['a NUL', { 'X-Self-ID': 'a\0' }],
    ['a character outside Latin-1', { 'X-Self-ID': '机器人' }],
    ['a name that is no token', { 'X Self': '1' }],
  ])('fails on %s, and the message does not carry the value', (_n, headers) => {
    let error: unknown
    try {
      normaliseHeaders(headers)
    } catch (e) {
      error = e
    }
    expect(error).toBeInstanceOf(TypeError)
    expect(String(error)).not.toContain('Bearer')
  })

  it('keeps Latin-1 values', () => {
    expect(normaliseHeaders({ 'X-Name': 'café' })).toEqual([['x-name', 'café']])
  })
})

describe('deliveries', () => {
  it.each([
    ['bytes', new Uint8Array([1, 2]), [1, 2]],
    ['a number array', [3, 4], [3, 4]],
    ['base64', { $base64: 'AQL/' }, [1, 2, 255]],
    ['an ArrayBuffer', new Uint8Array([5]).buffer, [5]],
  ])('a Binary payload as %s becomes bytes', (_n, data, bytes) => {
    const d = readDelivery({ type: 'Binary', data })
    expect(d.type).toBe('Binary')
    expect([...(d.data as Uint8Array)]).toEqual(bytes)
  })

  it.each([[[1, 300]], [{ $base64: '***' }], ['text'], [null]])('bytes that are not bytes: %j', (data) => {
    expect(toBytes(data)).toBeUndefined()
  })

  it('other deliveries pass unchanged', () => {
    const close = { type: 'Close', data: { code: 1000, reason: 'x' } }
    expect(readDelivery(close)).toBe(close)
    expect(readDelivery('junk')).toEqual({ type: 'Unknown', data: 'junk' })
  })

  it('the queue keeps what came before the first listener and hands it over in order', () => {
    const q = new DeliveryQueue()
    q.push({ type: 'Text', data: 'a' })
    q.push({ type: 'Text', data: 'b' })
    const got: Delivery[] = []
    const off = q.addListener((d) => got.push(d))
    q.push({ type: 'Text', data: 'c' })
    off()
    q.push({ type: 'Text', data: 'd' })
    expect(got.map((d) => d.data)).toEqual(['a', 'b', 'c'])
  })
})

describe('host binding', () => {
  it('connects with the normalised headers and a channel; deliveries before the answer are kept', async () => {
    let channel = 0
    const calls = fakeHost(({ cmd, args }) => {
      if (cmd === 'plugin:websocket|connect') {
        channel = (args.onMessage as Channel).id
        // The host may deliver before the connect answer reaches the page.
        deliverFromHost('channel', channel, { type: 'Text', data: '{"action":"x"}' })
        return 7
      }
      return null
    })
    const conn = await hostSocketFacility.connect('ws://127.0.0.1:1/ws', { headers: { 'X-Self-ID': '1', Authorization: 'Bearer t' } })
    expect(calls[0].cmd).toBe('plugin:websocket|connect')
    expect(calls[0].args.url).toBe('ws://127.0.0.1:1/ws')
    expect(calls[0].args.config).toEqual({ headers: [['authorization', 'Bearer t'], ['x-self-id', '1']] })
    const got: Delivery[] = []
    conn.addListener((d) => got.push(d))
    deliverFromHost('channel', channel, { type: 'Binary', data: { $base64: 'gA==' } })
    deliverFromHost('channel', channel, { type: 'Close', data: null })
    // After the last delivery the channel is gone.
    deliverFromHost('channel', channel, { type: 'Text', data: 'late' })
    expect(got).toEqual([
      { type: 'Text', data: '{"action":"x"}' },
      { type: 'Binary', data: new Uint8Array([0x80]) },
      { type: 'Close', data: null },
    ])
  })

  it('sends text, binary and close frames as the host expects them', async () => {
    const calls = fakeHost(({ cmd }) => (cmd === 'plugin:websocket|connect' ? 3 : null))
    const conn = await hostSocketFacility.connect('ws://h/', { headers: {} })
    await conn.send('{"a":1}')
    await conn.send(new Uint8Array([1, 2]))
    await conn.send({ type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } })
    expect(calls.slice(1).map((c) => c.args)).toEqual([
      { id: 3, message: { type: 'Text', data: '{"a":1}' } },
      { id: 3, message: { type: 'Binary', data: new Uint8Array([1, 2]) } },
      { id: 3, message: { type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } } },
    ])
    expect(calls.slice(1).every((c) => c.cmd === 'plugin:websocket|send')).toBe(true)
  })

  it('passes the host error text of a failed connect or send unchanged', async () => {
    fakeHost(({ cmd }) => {
      if (cmd === 'plugin:websocket|connect') throw 'Could not connect to 127.0.0.1: Connection refused'
      return null
    })
    await expect(hostSocketFacility.connect('ws://127.0.0.1:1/', { headers: {} })).rejects.toBe(
      'Could not connect to 127.0.0.1: Connection refused',
    )
    fakeHost(({ cmd }) => {
      if (cmd === 'plugin:websocket|send') throw 'connection is not open'
      return 1
    })
    const conn = await hostSocketFacility.connect('ws://h/', { headers: {} })
    await expect(conn.send('x')).rejects.toBe('connection is not open')
  })

  it('an invalid header value fails the connect before anything is asked of the host', async () => {
    const calls = fakeHost(() => 1)
    await expect(hostSocketFacility.connect('ws://h/', { headers: { Authorization: 'Bearer a\nb' } })).rejects.toBeInstanceOf(TypeError)
    expect(calls).toEqual([])
  })
})
