// The engine as the driver sees it: connection headers, meta events, and the
// actions that read the world, with their failures.
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { mockInvoke } from '@/host/core'
import { db } from '@/sim/db'
import { createSegment } from '@/sim/segments'
import type { Scene } from '@/sim/scene'
import { makeLogEntry } from '@/sim/chatlog'
import { ALICE, BOB, BOT, call, CAROL, FakeDriver, G1, G2, G3, makeWorld, type World } from './world'

let w: World

beforeEach(async () => {
  w = await makeWorld()
})
afterEach(() => mockInvoke(undefined))

describe('engine', () => {
  it('names its protocol', () => {
    expect([w.engine.protocolName, w.engine.protocolId, w.engine.protocolUrl, w.engine.supportMode]).toStrictEqual([
      'OneBot V11 标准',
      'OneBot.V11.Standard',
      '',
      'websocketClient',
    ])
    expect(w.engine.getConnectUrl()).toBe('ws://127.0.0.1:8120/onebot/v11/ws')
  })

  it('sends one lifecycle event per connection, first of all pushes', async () => {
    expect(w.driver.pushes).toHaveLength(1)
    expect(w.driver.pushes[0]).toMatchObject({ post_type: 'meta_event', meta_event_type: 'lifecycle', sub_type: 'connect', self_id: 10001 })
    await w.engine.reboot()
    const again = FakeDriver.last!
    expect(again).not.toBe(w.driver)
    expect(again.pushes.filter((e) => e.meta_event_type === 'lifecycle')).toHaveLength(1)
  })

  it('heartbeats carry the setting in milliseconds', async () => {
    w.settings.heartbeatInterval = 5
    await w.engine.onHeartbeat()
    expect(w.driver.pushes.at(-1)).toMatchObject({ meta_event_type: 'heartbeat', interval: 5000, self_id: 10001, status: { online: true, good: true } })
  })

  it('connect headers carry the bot id text, also for a lettered bot', async () => {
    expect(await w.engine.getConnectHeaders()).toStrictEqual({ 'X-Self-ID': BOT, 'X-Client-Role': 'Universal' })
    w.state.bot = { type: 'user', id: CAROL, name: 'Carol', avatar: '', isBot: true }
    expect(await w.engine.getConnectHeaders()).toStrictEqual({ 'X-Self-ID': CAROL, 'X-Client-Role': 'Universal' })
    // Choosing another bot reconnects; the new connection's lifecycle event names it.
    await new Promise((r) => setTimeout(r, 10))
    const driver = FakeDriver.last!
    expect(driver).not.toBe(w.driver)
    expect(driver.pushes).toMatchObject([{ meta_event_type: 'lifecycle', self_id: null }])
  })

  it('a stopped engine drops its meta events', async () => {
    await w.engine.shutdown()
    await expect(w.engine.onHeartbeat()).resolves.toBeUndefined()
    expect(w.driver.pushes).toHaveLength(1)
  })
})

describe('unknown and malformed requests', () => {
  it.each(['no_such_action', 'constructor', 'toString', '__proto__', 'hasOwnProperty', 'valueOf', '_async', '', 'strategy'])(
    '%j answers 1404',
    async (action) => {
      expect(await call(w, action, {})).toStrictEqual({ status: 'failed', retcode: 1404, data: { message: '不支持的动作请求' } })
    },
  )

  it('logs an unknown action at error level as the failure text', async () => {
    await call(w, 'nope')
    await new Promise((r) => setTimeout(r, 0))
    expect(w.host.logs).toContainEqual({ level: 5, message: 'Error: 不支持的动作请求' })
    expect(w.host.logs.some((l) => l.level === 3 && l.message.startsWith('[OneBot V11 标准] 收到 10001 的请求 nope'))).toBe(true)
    expect(w.host.logs.some((l) => l.message.includes('响应'))).toBe(false)
  })

  it.each<[string, unknown]>([
    ['a number', 5],
    ['null', null],
    ['an array', ['get_status']],
  ])('an action name that is %s answers 1404', async (_, action) => {
    const res = await w.engine.actionHandle({ action } as never)
    expect(res).toMatchObject({ status: 'failed', retcode: 1404 })
  })

  it('strips one trailing _async', async () => {
    expect(await call(w, 'get_status_async')).toStrictEqual({ status: 'ok', retcode: 0, data: { online: true, good: true } })
    expect((await call(w, 'get_status_async_async')).retcode).toBe(1404)
  })

  it.each<[string, unknown, RegExp]>([
    ['get_group_info', undefined, /params/],
    ['get_group_info', 'x', /params/],
    ['get_group_info', [1], /params/],
    ['get_group_info', {}, /group_id/],
    ['get_group_info', { group_id: null }, /group_id/],
    ['get_group_info', { group_id: true }, /group_id/],
    ['get_group_info', { group_id: { a: 1 } }, /group_id/],
    ['get_group_info', { group_id: 1.5 }, /group_id/],
    ['get_group_info', { group_id: 1e300 }, /group_id/],
    ['get_group_info', { group_id: Number.MAX_SAFE_INTEGER + 10 }, /group_id/],
    ['get_stranger_info', { user_id: [] }, /user_id/],
    ['get_group_member_info', { group_id: G1 }, /user_id/],
    ['get_group_member_list', {}, /group_id/],
    ['get_msg', {}, /message_id/],
    ['get_msg', { message_id: { id: 1 } }, /message_id/],
    ['.handle_quick_operation', { context: 'x' }, /context/],
    ['.handle_quick_operation', { context: {}, operation: 3 }, /operation/],
  ])('%s with %j fails with 1000', async (action, params, text) => {
    const res = await call(w, action, params)
    expect(res.status).toBe('failed')
    expect(res.retcode).toBe(1000)
    expect(res.data.message).toMatch(/^Error: /)
    expect(res.data.message).toMatch(text)
  })
})

describe('reading the world', () => {
  it('get_login_info', async () => {
    expect(await call(w, 'get_login_info')).toStrictEqual({ status: 'ok', retcode: 0, data: { user_id: 10001, nickname: 'Bot' } })
  })

  it.each<[unknown, Record<string, unknown>]>([
    [20002, { user_id: 20002, nickname: 'Alice', sex: 'female', age: 20 }],
    ['20002', { user_id: '20002', nickname: 'Alice', sex: 'female', age: 20 }],
    [BOB, { user_id: BOB, nickname: 'Bob', sex: 'unknown', age: 0 }],
  ])('get_stranger_info of %j echoes the id as given', async (id, data) => {
    const res = await call(w, 'get_stranger_info', { user_id: id })
    expect(res).toStrictEqual({ status: 'ok', retcode: 0, data })
    expect(Object.keys(res.data)).toStrictEqual(['user_id', 'nickname', 'sex', 'age'])
  })

  it('get_stranger_info of nobody answers 1404', async () => {
    expect(await call(w, 'get_stranger_info', { user_id: 999999 })).toStrictEqual({ status: 'failed', retcode: 1404, data: { message: '用户不存在' } })
  })

  it('get_friend_list in friend id order, lettered ids as null, missing users nameless', async () => {
    await db.friends.add({ userId: BOT, friendId: '15555', remark: '' })
    const res = await call(w, 'get_friend_list')
    // Ordered as text: "15555" < "20002" < "carol9x"; a friend without a user row has no name.
    expect(res.data).toStrictEqual([
      { user_id: 15555, nickname: '', remark: '' },
      { user_id: 20002, nickname: 'Alice', remark: 'ally' },
      { user_id: null, nickname: 'Carol', remark: '' },
    ])
  })

  it('get_group_info counts members', async () => {
    const res = await call(w, 'get_group_info', { group_id: 40001 })
    expect(res.data).toStrictEqual({ group_id: 40001, group_name: 'One', member_count: 4, max_member_count: 200 })
    expect(Object.keys(res.data)).toStrictEqual(['group_id', 'group_name', 'member_count', 'max_member_count'])
    expect(await call(w, 'get_group_info', { group_id: '49999' })).toStrictEqual({ status: 'failed', retcode: 1404, data: { message: '群组不存在' } })
  })

  it('get_group_list lists the bot groups in id order', async () => {
    const res = await call(w, 'get_group_list')
    expect(res.data.map((g: { group_id: number }) => g.group_id)).toStrictEqual([40001, 40002])
    expect(res.data[1]).toStrictEqual({ group_id: 40002, group_name: 'Two', member_count: 2, max_member_count: 200 })
  })

  it('get_group_member_info builds the record with the bot as viewer', async () => {
    const res = await call(w, 'get_group_member_info', { group_id: 40001, user_id: 20002 })
    const alice = await db.members.get([G1, ALICE])
    expect(res.data).toStrictEqual({
      group_id: 40001,
      user_id: 20002,
      nickname: 'Alice',
      card: 'Al',
      role: 'admin',
      level: '3',
      title: 'boss',
      title_expire_time: 0,
      join_time: alice!.joinTime,
      last_sent_time: 0,
      sex: 'female',
      age: 20,
      area: 'Town',
      unfriendly: false,
      card_changeable: true,
    })
  })

  it.each<[string, string, boolean]>([
    [G1, ALICE, true], // owner views admin
    [G2, ALICE, false], // member views owner
    [G2, BOT, false], // member views itself
  ])('card_changeable in %s for %s is %s', async (group, user, want) => {
    const res = await call(w, 'get_group_member_info', { group_id: group, user_id: user })
    expect(res.data.card_changeable).toBe(want)
  })

  it('get_group_member_info failures', async () => {
    expect(await call(w, 'get_group_member_info', { group_id: G3, user_id: ALICE })).toStrictEqual({
      status: 'failed',
      retcode: 1403,
      data: { message: '没有加入该群' },
    })
    expect(await call(w, 'get_group_member_info', { group_id: G2, user_id: BOB })).toStrictEqual({
      status: 'failed',
      retcode: 1404,
      data: { message: '群成员不存在' },
    })
  })

  it('get_group_member_list in user id order with a number group id', async () => {
    const res = await call(w, 'get_group_member_list', { group_id: 40001 })
    expect(res.data.map((m: { user_id: unknown; nickname: string }) => [m.user_id, m.nickname])).toStrictEqual([
      [10001, 'Bot'],
      [20002, 'Alice'],
      [20003, 'Bob'],
      [null, 'Carol'],
    ])
    expect((await call(w, 'get_group_member_list', { group_id: G3 })).retcode).toBe(1403)
  })

  it('last_sent_time is the time of the member’s latest group message', async () => {
    const msg = (id: string, user: string, group: string, time: number) =>
      ({
        id,
        time,
        self_id: BOT,
        type: 'message',
        detail_type: 'group',
        sub_type: 'normal',
        chat_type: 'group',
        sender_id: user,
        receiver_id: group,
        message_id: id,
        message: [createSegment('text', { text: 'x' })],
        plain_message: 'x',
        user_id: user,
        user_name: user,
        group_id: group,
        group_name: group,
        anonymous: null,
      }) as unknown as Scene
    w.chat.chatLogs.push(makeLogEntry(msg('a', ALICE, G1, 100), undefined), makeLogEntry(msg('b', ALICE, G2, 300), undefined))
    w.chat.chatLogs.push(makeLogEntry(msg('c', ALICE, G1, 200), undefined), makeLogEntry(msg('d', BOB, G1, 400), undefined))
    const list = (await call(w, 'get_group_member_list', { group_id: G1 })).data
    expect(list.map((m: { last_sent_time: number }) => m.last_sent_time)).toStrictEqual([0, 200, 400, 0])
  })

  it.each<[string, unknown]>([
    ['can_send_image', { yes: true }],
    ['can_send_record', { yes: true }],
    ['get_status', { online: true, good: true }],
    ['get_version_info', { app_name: 'pondle', app_version: '0.4.8', protocol_version: 'v11' }],
  ])('%s', async (action, data) => {
    expect(await call(w, action)).toStrictEqual({ status: 'ok', retcode: 0, data })
    expect(await call(w, action, 'ignored')).toStrictEqual({ status: 'ok', retcode: 0, data })
  })
})

describe('bad input to every action', () => {
  const fields = ['user_id', 'group_id', 'message', 'message_type', 'message_id', 'duration', 'enable', 'card', 'group_name', 'is_dismiss', 'special_title', 'flag', 'approve', 'remark', 'reason', 'context', 'operation']
  const every = (v: unknown) => Object.fromEntries(fields.map((f) => [f, v]))
  const noParams = ['get_login_info', 'get_friend_list', 'get_group_list', 'can_send_image', 'can_send_record', 'get_status', 'get_version_info']
  const badParams: Array<[string, unknown]> = [
    ['absent', undefined],
    ['null', null],
    ['a number', 5],
    ['a text', 'x'],
    ['a list', [1]],
    ['an empty object', {}],
    ['nulls', every(null)],
    ['huge numbers', every(1e308)],
    ['negative fractions', every(-0.5)],
    ['objects', every({ a: 1 })],
    ['lists', every([null])],
    ['booleans', every(true)],
  ]

  it('every action answers a response record, failing with a known code', async () => {
    const actions = Object.keys(w.engine.actionHandler.strategy)
    expect(actions).toHaveLength(27)
    for (const action of actions) {
      for (const [label, params] of badParams) {
        const res = await call(w, action, params)
        const where = `${action} with ${label}`
        expect(Object.keys(res), where).toStrictEqual(['status', 'retcode', 'data'])
        if (noParams.includes(action)) {
          expect(res.status, where).toBe('ok')
          continue
        }
        expect(res.status, where).toBe('failed')
        expect([1000, 1403, 1404], where).toContain(res.retcode)
        expect(typeof res.data?.message, where).toBe('string')
      }
    }
    // Nothing of it reached the world.
    expect(w.chat.chatLogs).toHaveLength(0)
    expect(await db.members.count()).toBe(7)
    expect(await db.groups.count()).toBe(3)
  })
})
