// The binding of the driver to the host's websocket facility: what it asks
// the host, header normalisation that keeps secrets out of its failure, and
// deliveries right after the handshake.
import { afterEach, describe, expect, it } from 'vitest'
import { Channel, deliverFromHost, mockInvoke, type InvokeArgs } from '@/host/core'
import { hostSocketFacility, normaliseHeaders, toBytes } from '@/connection/driver/facility'
import type { Delivery } from '@/connection/driver'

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
    expect(normaliseHeaders({ 'X-Name': 'café' })).toEqual([['x-name', 'café']])
  })

  it.each([
    ['a line break in a value', { Authorization: 'Bearer se\ncret' }],
    ['a carriage return', { Authorization: 'Bearer se\rcret' }],
    ['a NUL', { Authorization: 'Bearer se\0cret' }],
    ['a character outside Latin-1', { Authorization: 'Bearer 密码secret' }],
    ['a name that is no token', { 'X Self': '1' }],
  ])('fails on %s, and the failure does not show the value', (_n, headers) => {
    let error: unknown
    try {
      normaliseHeaders(headers)
    } catch (e) {
      error = e
    }
    expect(error).toBeInstanceOf(TypeError)
    expect(String(error)).not.toMatch(/cret|Bearer/)
  })
})

describe('toBytes', () => {
  it.each([
    [new Uint8Array([1, 2]), [1, 2]],
    [[3, 4], [3, 4]],
    [new Uint8Array([5]).buffer, [5]],
    [new DataView(new Uint8Array([6, 7]).buffer, 1), [7]],
  ])('%o', (data, bytes) => {
    expect([...toBytes(data)!]).toEqual(bytes)
  })

  it.each([[[1, 300]], ['text'], [null], [{ $base64: 'AA==' }]])('not bytes: %j', (data) => {
    expect(toBytes(data)).toBeUndefined()
  })
})

describe('host binding', () => {
  it('connects with the normalised headers; deliveries before the answer reach the first listener', async () => {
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
    expect((calls[0].args.config as { headers: unknown }).headers).toEqual([['authorization', 'Bearer t'], ['x-self-id', '1']])
    const got: Delivery[] = []
    conn.addListener((d) => got.push(d))
    deliverFromHost('channel', channel, { type: 'Close', data: null })
    expect(got).toEqual([{ type: 'Text', data: '{"action":"x"}' }, { type: 'Close', data: null }])
  })

  it('sends text, binary and close frames', async () => {
    const calls = fakeHost(({ cmd }) => (cmd === 'plugin:websocket|connect' ? 3 : null))
    const conn = await hostSocketFacility.connect('ws://h/', { headers: {} })
    await conn.send('{"a":1}')
    await conn.send(new Uint8Array([1, 2]))
    await conn.send({ type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } })
    expect(calls.slice(1).map((c) => [c.cmd, c.args])).toEqual([
      ['plugin:websocket|send', { id: 3, message: { type: 'Text', data: '{"a":1}' } }],
      ['plugin:websocket|send', { id: 3, message: { type: 'Binary', data: { $base64: 'AQI=' } } }],
      ['plugin:websocket|send', { id: 3, message: { type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } } }],
    ])
  })

  it('passes the host error text of a failed connect unchanged', async () => {
    fakeHost(() => {
      throw 'Could not connect to 127.0.0.1: Connection refused'
    })
    await expect(hostSocketFacility.connect('ws://127.0.0.1:1/', { headers: {} })).rejects.toBe(
      'Could not connect to 127.0.0.1: Connection refused',
    )
  })

  it('an invalid header value fails the connect before the host is asked', async () => {
    const calls = fakeHost(() => 1)
    await expect(hostSocketFacility.connect('ws://h/', { headers: { Authorization: 'Bearer a\nb' } })).rejects.toBeInstanceOf(TypeError)
    expect(calls).toEqual([])
  })
})
