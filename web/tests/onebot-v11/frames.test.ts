// The engine behind the real reverse-WebSocket driver, on an in-memory socket:
// the lifecycle event after each connection, heartbeats on the setting, and
// action frames answered with their echo in their own encoding.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { decode, encode } from '@msgpack/msgpack'
import { drivers, WebSocketClientDriver } from '@/connection/driver'
import { mockInvoke } from '@/host/core'
import { getContact } from '@/sim/model'
import { SceneMaker } from '@/sim/operations'
import { FakeFacility, type FakeConnection } from '../connection/fake-socket'
import { ALICE, BOT, makeWorld, type World } from './world'

const original = WebSocketClientDriver.facility
let facility: FakeFacility
let current: World | undefined

async function connected(heartbeatInterval: number): Promise<{ w: World; conn: FakeConnection }> {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
  facility = new FakeFacility()
  facility.auto = 'accept'
  WebSocketClientDriver.facility = facility
  const w = await makeWorld({ drivers, settings: { heartbeatInterval } })
  current = w
  return { w, conn: facility.last.conn }
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0))
}

afterEach(async () => {
  await current?.engine.shutdown()
  current = undefined
  WebSocketClientDriver.facility = original
  vi.useRealTimers()
  mockInvoke(undefined)
})

describe('connection', () => {
  it('connects with the engine headers and sends one lifecycle event first', async () => {
    const { w, conn } = await connected(3)
    expect(facility.attempts).toHaveLength(1)
    expect(facility.last.url).toBe('ws://127.0.0.1:8120/onebot/v11/ws')
    expect(facility.last.options.headers).toMatchObject({ 'X-Self-ID': BOT, 'X-Client-Role': 'Universal' })
    expect(conn.texts()).toMatchObject([{ post_type: 'meta_event', meta_event_type: 'lifecycle', sub_type: 'connect', self_id: 10001 }])
    expect(w.state.isConnected).toBe(true)
  })

  it('heartbeats every heartbeatInterval seconds, after the lifecycle event', async () => {
    const { conn } = await connected(3)
    vi.advanceTimersByTime(2999)
    await settle()
    expect(conn.texts()).toHaveLength(1)
    vi.advanceTimersByTime(1 + 6000)
    await settle()
    const frames = conn.texts() as Array<Record<string, unknown>>
    expect(frames.map((f) => f.meta_event_type)).toStrictEqual(['lifecycle', 'heartbeat', 'heartbeat', 'heartbeat'])
    expect(frames.slice(1).every((f) => f.interval === 3000 && f.self_id === 10001)).toBe(true)
  })

  it('sends no heartbeat when the interval is 0', async () => {
    const { conn } = await connected(0)
    vi.advanceTimersByTime(60_000)
    await settle()
    expect(conn.texts()).toHaveLength(1)
  })
})

describe('action frames', () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['a known action', { action: 'get_login_info', echo: 7 }, { status: 'ok', retcode: 0, data: { user_id: 10001, nickname: 'Bot' }, echo: 7 }],
    ['an unknown action', { action: 'get_cookies', params: {}, echo: 'a' }, { status: 'failed', retcode: 1404, data: { message: '不支持的动作请求' }, echo: 'a' }],
    ['an inherited name', { action: '__proto__', echo: { n: 1 } }, { status: 'failed', retcode: 1404, data: { message: '不支持的动作请求' }, echo: { n: 1 } }],
    ['missing params', { action: 'get_group_info', echo: 2 }, { status: 'failed', retcode: 1000, data: { message: 'Error: 缺少参数 params' }, echo: 2 }],
    ['a missing target', { action: 'send_private_msg', params: { message: 'x' }, echo: 3 }, { status: 'failed', retcode: 1000, data: { message: '发送的目标不存在' }, echo: 3 }],
  ])('JSON: %s', async (_, frame, reply) => {
    const { conn } = await connected(0)
    conn.text(JSON.stringify(frame))
    await settle()
    expect(conn.texts().at(-1)).toStrictEqual(reply)
  })

  it('MessagePack: answered as MessagePack', async () => {
    const { conn } = await connected(0)
    conn.binary(encode({ action: 'send_private_msg', params: { user_id: 20002, message: 'hi' }, echo: 9 }))
    await settle()
    expect(conn.binaries()).toMatchObject([{ status: 'ok', retcode: 0, data: { message_id: expect.any(Number) }, echo: 9 }])
    expect(decode(conn.sent.at(-1) as Uint8Array)).toMatchObject({ echo: 9 })
  })

  it('what a role at the screen does reaches the bot as a JSON event frame', async () => {
    const { conn } = await connected(0)
    await new SceneMaker().sendMessage(await getContact('user', ALICE), await getContact('user', BOT), [{ type: 'text', data: { text: 'yo' } }])
    await settle()
    expect(conn.texts().at(-1)).toMatchObject({ post_type: 'message', message_type: 'private', sub_type: 'friend', user_id: 20002, raw_message: 'yo' })
  })
})
