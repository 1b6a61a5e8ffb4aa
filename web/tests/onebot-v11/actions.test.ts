// The actions that act in the world, driven by action frames, with their
// effects on the database and the chat log and their failures.
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { mockInvoke } from '@/host/core'
import { db } from '@/sim/db'
import { getContact } from '@/sim/model'
import { SceneMaker } from '@/sim/operations'
import type { MessageScene } from '@/sim/scene'
import { unixNow } from '@/shell/utils'
import { PNG_BASE64 } from './fake-host'
import { ALICE, BOB, BOT, call, G1, G2, G3, makeWorld, type World } from './world'

let w: World
const ops = () => new SceneMaker()
const okNull = { status: 'ok', retcode: 0, data: null }
const failure = (message: string, retcode = 1000) => ({ status: 'failed', retcode, data: { message } })

beforeEach(async () => {
  w = await makeWorld()
})
afterEach(() => mockInvoke(undefined))

const lastScene = () => w.chat.chatLogs.at(-1)?.scene as (MessageScene & Record<string, unknown>) | undefined
const sceneCount = () => w.chat.chatLogs.length

async function userSays(user: string, target: { type: 'user' | 'group'; id: string }, text: string) {
  return ops().sendMessage(await getContact('user', user), await getContact(target.type, target.id), [{ type: 'text', data: { text } }])
}

describe('send_msg and its two forms', () => {
  it('send_private_msg records a CQ-code text as one text segment', async () => {
    const res = await call(w, 'send_private_msg', { user_id: 20002, message: '[CQ:face,id=14] hi' })
    expect(res).toStrictEqual({ status: 'ok', retcode: 0, data: { message_id: Number(lastScene()!.message_id) } })
    expect(lastScene()).toMatchObject({ detail_type: 'private', sub_type: 'friend', sender_id: BOT, receiver_id: ALICE })
    expect(lastScene()!.message).toStrictEqual([{ type: 'text', data: { text: '[CQ:face,id=14] hi' } }])
    // The bot's own message is recorded with its event but not pushed back.
    const entry = w.chat.chatLogs.at(-1)!
    expect(entry.event).toMatchObject({ post_type: 'message', message_type: 'private', raw_message: '[CQ:face,id=14] hi' })
    expect(entry.isSent).toBe(false)
    expect(w.driver.events()).toStrictEqual([])
  })

  it('with self events on, the bot hears its own message', async () => {
    w.settings.postSelfEvents = true
    await call(w, 'send_group_msg', { group_id: G1, message: [{ type: 'text', data: { text: 'hi  \n' } }] })
    expect(w.driver.events()).toMatchObject([{ message_type: 'group', user_id: 10001, group_id: 40001, raw_message: 'hi' }])
    expect(w.chat.chatLogs.at(-1)!.isSent).toBe(true)
  })

  it.each<[string, string, Record<string, unknown>, string, string]>([
    ['private', 'send_private_msg', { user_id: ALICE }, 'private', ALICE],
    ['group', 'send_group_msg', { group_id: 40001 }, 'group', G1],
    ['no type, both ids: private', 'send_msg', { user_id: ALICE, group_id: G1 }, 'private', ALICE],
    ['no type, group id only', 'send_msg', { group_id: G1 }, 'group', G1],
    ['no type, user id only', 'send_msg', { user_id: 20003 }, 'private', BOB],
    ['typed group beats user id', 'send_msg', { message_type: 'group', user_id: ALICE, group_id: G1 }, 'group', G1],
    ['async name', 'send_msg_async', { message_type: 'private', user_id: ALICE }, 'private', ALICE],
  ])('target: %s', async (_, action, params, type, receiver) => {
    const res = await call(w, action, { ...params, message: 'x' })
    expect(res.status).toBe('ok')
    expect(lastScene()).toMatchObject({ detail_type: type, receiver_id: receiver })
    expect(res.data.message_id).toBe(Number(lastScene()!.message_id))
  })

  it.each<[string, string, Record<string, unknown>]>([
    ['discuss', 'send_msg', { message_type: 'discuss', user_id: ALICE, group_id: G1 }],
    ['no type and no ids', 'send_msg', {}],
    ['zero and empty ids', 'send_msg', { user_id: 0, group_id: '' }],
    ['private without user id', 'send_private_msg', {}],
    ['private with user id 0', 'send_private_msg', { user_id: 0 }],
    ['private with only a group id', 'send_private_msg', { group_id: G1 }],
    ['group without group id', 'send_group_msg', { user_id: ALICE }],
    ['typed private without user id', 'send_msg', { message_type: 'private', group_id: G1 }],
  ])('no target: %s', async (_, action, params) => {
    expect(await call(w, action, { ...params, message: 'x' })).toStrictEqual(failure('发送的目标不存在'))
    expect(sceneCount()).toBe(0)
  })

  it('a group the bot is not in fails with the operation text and records nothing', async () => {
    expect(await call(w, 'send_group_msg', { group_id: G3, message: 'x' })).toStrictEqual(failure('Error: 10001 不是本群成员'))
    expect(sceneCount()).toBe(0)
  })

  it.each<[string, string, Record<string, unknown>, Record<string, unknown>]>([
    ['group', 'send_group_msg', { group_id: G1 }, { detail_type: 'group_poke', group_id: G1, receiver_id: G1 }],
    ['private', 'send_private_msg', { user_id: BOB }, { detail_type: 'friend_poke', receiver_id: ALICE }],
  ])('a %s message with a poke pokes instead of sending', async (_, action, params, want) => {
    const message = [{ type: 'text', data: { text: 'hi' } }, { type: 'poke', data: { id: 20002 } }, { type: 'poke', data: { id: BOB } }]
    expect(await call(w, action, { ...params, message })).toStrictEqual({ status: 'ok', retcode: 0, data: { message_id: 0 } })
    expect(sceneCount()).toBe(1)
    expect(lastScene()).toMatchObject({ type: 'notice', user_id: BOT, target_id: ALICE, sender_id: BOT, ...want })
  })

  it('a poke without an id fails', async () => {
    const res = await call(w, 'send_group_msg', { group_id: G1, message: [{ type: 'poke', data: {} }] })
    expect(res.retcode).toBe(1000)
    expect(sceneCount()).toBe(0)
  })

  it.each<[string, unknown, RegExp]>([
    ['missing', undefined, /message/],
    ['a number', 5, /message/],
    ['an object', { type: 'text', data: { text: 'x' } }, /message/],
    ['a list with junk', [null], /消息段/],
    ['a non-numeric face', [{ type: 'face', data: { id: 'smile' } }], /id/],
    ['a non-numeric location', [{ type: 'location', data: { lat: 'n', lon: 'e' } }], /lat/],
  ])('a message that is %s fails with 1000 and sends nothing', async (_, message, text) => {
    const res = await call(w, 'send_private_msg', { user_id: ALICE, message })
    expect(res).toMatchObject({ status: 'failed', retcode: 1000 })
    expect(res.data.message).toMatch(text)
    expect(sceneCount()).toBe(0)
  })

  it('media are cached before sending; a refused kind fails with the host text unchanged', async () => {
    const res = await call(w, 'send_group_msg', { group_id: G1, message: [{ type: 'image', data: { file: PNG_BASE64 } }] })
    expect(res.status).toBe('ok')
    const seg = lastScene()!.message[0]
    expect(seg).toMatchObject({ type: 'image', data: { sub_type: 'normal' } })
    expect(await db.files.count()).toBe(1)
    const bad = await call(w, 'send_group_msg', { group_id: G1, message: [{ type: 'record', data: { file: PNG_BASE64 } }] })
    expect(bad).toStrictEqual(failure('文件校验失败：文件类型不支持'))
    expect(sceneCount()).toBe(1)
  })
})

describe('messages in the log', () => {
  it('delete_msg recalls; an unknown id fails with the operation text', async () => {
    const { data } = await call(w, 'send_group_msg', { group_id: G1, message: 'x' })
    expect(await call(w, 'delete_msg', { message_id: data.message_id })).toStrictEqual(okNull)
    expect(w.chat.chatLogs[0].isRecall).toBe(true)
    expect(w.chat.chatLogs[1].scene).toMatchObject({ detail_type: 'group_message_delete', sub_type: 'recall' })
    expect(await call(w, 'delete_msg', { message_id: 99999 })).toStrictEqual(failure('Error: 消息 99999 不存在'))
  })

  it('get_msg echoes the id as given and answers from the recorded event', async () => {
    const scene = await userSays(ALICE, { type: 'group', id: G1 }, 'hello')
    const id = Number(scene.message_id)
    await db.members.update([G1, ALICE], { card: 'changed' })
    const byNumber = await call(w, 'get_msg', { message_id: id })
    expect(byNumber.data).toStrictEqual({
      time: scene.time,
      message_type: 'group',
      message_id: id,
      real_id: id,
      sender: { user_id: 20002, nickname: 'Alice', sex: 'unknown', age: 0, area: '', card: 'Al', role: 'admin', level: '3', title: 'boss' },
      message: [{ type: 'text', data: { text: 'hello' } }],
    })
    const byText = await call(w, 'get_msg', { message_id: String(id) })
    expect([byText.data.message_id, byText.data.real_id]).toStrictEqual([String(id), String(id)])
    expect(await call(w, 'get_msg', { message_id: 1 })).toStrictEqual(failure('消息不存在', 1404))
  })

  it('get_msg of an entry without a version 11 event rebuilds it from the scene', async () => {
    const scene = await userSays(ALICE, { type: 'user', id: BOT }, 'hey')
    const entry = w.chat.chatLogs.at(-1)!
    entry.event = { id: 'x', time: 1, type: 'message', detail_type: 'private', message: [{ type: 'text', data: { text: 'v12' } }] }
    const res = await call(w, 'get_msg', { message_id: scene.message_id })
    expect(res.data).toMatchObject({ time: scene.time, message_type: 'private', sender: { user_id: 20002 }, message: [{ type: 'text', data: { text: 'hey' } }] })
    delete entry.event
    expect((await call(w, 'get_msg', { message_id: scene.message_id })).data.message_type).toBe('private')
  })
})

describe('group management as the bot', () => {
  it.each<[string, string, Record<string, unknown>, () => Promise<unknown>, unknown]>([
    ['kick', 'set_group_kick', { group_id: G1, user_id: 20003 }, () => db.members.get([G1, BOB]), undefined],
    ['ban default', 'set_group_ban', { group_id: G1, user_id: BOB }, async () => (await db.members.get([G1, BOB]))!.banExpireTime - unixNow(), 1800],
    ['ban 60', 'set_group_ban', { group_id: G1, user_id: BOB, duration: '60' }, async () => (await db.members.get([G1, BOB]))!.banExpireTime - unixNow(), 60],
    ['lift ban', 'set_group_ban', { group_id: G1, user_id: BOB, duration: 0 }, async () => (await db.members.get([G1, BOB]))!.banExpireTime - unixNow(), 0],
    ['whole ban', 'set_group_whole_ban', { group_id: G1 }, async () => (await db.groups.get(G1))!.wholeBanned, true],
    ['whole ban off', 'set_group_whole_ban', { group_id: G1, enable: false }, async () => (await db.groups.get(G1))!.wholeBanned, false],
    ['admin', 'set_group_admin', { group_id: G1, user_id: BOB }, async () => (await db.members.get([G1, BOB]))!.role, 'admin'],
    ['unset admin', 'set_group_admin', { group_id: G1, user_id: ALICE, enable: false }, async () => (await db.members.get([G1, ALICE]))!.role, 'member'],
    ['card', 'set_group_card', { group_id: G1, user_id: BOB, card: 'B' }, async () => (await db.members.get([G1, BOB]))!.card, 'B'],
    ['card default', 'set_group_card', { group_id: G1, user_id: ALICE }, async () => (await db.members.get([G1, ALICE]))!.card, ''],
    ['name', 'set_group_name', { group_id: G1, group_name: 'Uno' }, async () => (await db.groups.get(G1))!.name, 'Uno'],
    ['leave', 'set_group_leave', { group_id: G2 }, () => db.members.get([G2, BOT]), undefined],
    ['dismiss', 'set_group_leave', { group_id: G1, is_dismiss: true }, async () => [await db.groups.get(G1), await db.members.where({ groupId: G1 }).count()], [undefined, 0]],
    [
      'title',
      'set_group_special_title',
      { group_id: G1, user_id: BOB, special_title: 'star' },
      async () => {
        const m = (await db.members.get([G1, BOB]))!
        return [m.title, m.titleExpireTime]
      },
      ['star', -1],
    ],
  ])('%s', async (_, action, params, read, want) => {
    expect(await call(w, action, params)).toStrictEqual(okNull)
    const got = await read()
    if (typeof want === 'number' && typeof got === 'number') expect(Math.abs(got - want)).toBeLessThanOrEqual(1)
    else expect(got).toStrictEqual(want)
  })

  it.each<[string, Record<string, unknown>, string]>([
    ['set_group_kick', { group_id: G2, user_id: ALICE }, 'Error: 无权操作'],
    ['set_group_kick', { group_id: G1, user_id: ALICE }, 'Error: 无权移除群成员'],
    ['set_group_ban', { group_id: G2, user_id: ALICE }, 'Error: 无权操作'],
    ['set_group_whole_ban', { group_id: G2 }, 'Error: 无权操作'],
    ['set_group_admin', { group_id: G2, user_id: BOT }, 'Error: 无权操作'],
    ['set_group_card', { group_id: G2, user_id: BOT, card: 'c' }, 'Error: 无权操作'],
    ['set_group_name', { group_id: G2, group_name: 'n' }, 'Error: 无权操作'],
    ['set_group_leave', { group_id: G2, is_dismiss: true }, 'Error: 无权操作'],
    ['set_group_special_title', { group_id: G2, user_id: BOT, special_title: 't' }, 'Error: 无权操作'],
  ])('%s %j is refused', async (action, params, message) => {
    expect(await call(w, action, params)).toStrictEqual(failure(message))
    expect(sceneCount()).toBe(0)
  })

  it.each<[string, Record<string, unknown>, RegExp]>([
    ['set_group_ban', { group_id: G1, user_id: BOB, duration: 1e300 }, /duration/],
    ['set_group_ban', { group_id: G1, user_id: BOB, duration: 'long' }, /duration/],
    ['set_group_ban', { group_id: G1, user_id: BOB, duration: 2.5 }, /duration/],
    ['set_group_whole_ban', { group_id: G1, enable: 'yes' }, /enable/],
    ['set_group_name', { group_id: G1 }, /group_name/],
    ['set_group_card', { group_id: G1, user_id: BOB, card: { x: 1 } }, /card/],
    ['set_group_leave', { group_id: G2, is_dismiss: 'no' }, /is_dismiss/],
    ['set_group_special_title', { group_id: G1, user_id: BOB, duration: 'x' }, /duration/],
    ['set_group_kick', { user_id: BOB }, /group_id/],
    ['delete_msg', {}, /message_id/],
    ['set_friend_add_request', {}, /flag/],
    ['set_group_add_request', { flag: null }, /flag/],
  ])('%s with %j fails with 1000', async (action, params, text) => {
    const res = await call(w, action, params)
    expect(res).toMatchObject({ status: 'failed', retcode: 1000 })
    expect(res.data.message).toMatch(text)
    expect(sceneCount()).toBe(0)
  })
})

describe('requests', () => {
  it('a friend request reaches the bot with its flag, which approves it', async () => {
    await ops().requestAddFriend(BOT, BOB, 'hi')
    const [req] = w.driver.events()
    expect(req).toMatchObject({ post_type: 'request', request_type: 'friend', user_id: 20003, comment: 'hi' })
    expect(await call(w, 'set_friend_add_request', { flag: req.flag, remark: 'bobby' })).toStrictEqual(okNull)
    expect(await db.friends.get([BOT, BOB])).toMatchObject({ remark: 'bobby' })
    expect(await db.friends.get([BOB, BOT])).toMatchObject({ remark: '' })
    expect(w.chat.getChat(req.flag as string)?.action).toBe('agree')
    expect(await call(w, 'set_friend_add_request', { flag: 'no-such-flag' })).toMatchObject({ status: 'failed', retcode: 1000 })
  })

  it('a join request refused with a reason, another approved', async () => {
    await ops().requestJoinGroup(G1, 'dave42x', 'let me in')
    await ops().requestJoinGroup(G1, '20009')
    const [r1, r2] = w.driver.events()
    expect(r1).toMatchObject({ request_type: 'group', sub_type: 'add', user_id: null, group_id: 40001, comment: 'let me in' })
    expect(await call(w, 'set_group_add_request', { flag: r1.flag, approve: false, reason: 'no' })).toStrictEqual(okNull)
    expect(w.chat.getChat(r1.flag as string)).toMatchObject({ action: 'refuse', reason: 'no' })
    expect(await call(w, 'set_group_add_request', { flag: r2.flag })).toStrictEqual(okNull)
    expect(await db.members.get([G1, '20009'])).toMatchObject({ role: 'member' })
  })
})

describe('.handle_quick_operation', () => {
  async function contextOfUserMessage(target: { type: 'user' | 'group'; id: string }) {
    await userSays(BOB, target, 'question')
    return w.driver.events().at(-1)!
  }

  it('reply wins over delete', async () => {
    const context = await contextOfUserMessage({ type: 'group', id: G1 })
    const res = await call(w, '.handle_quick_operation', { context, operation: { reply: 'ok', delete: true } })
    expect(res.status).toBe('ok')
    expect(lastScene()).toMatchObject({ detail_type: 'group', sender_id: BOT, message: [{ type: 'text', data: { text: 'ok' } }] })
    expect(w.chat.chatLogs[0].isRecall).toBe(false)
  })

  it('at_sender puts a mention of the sender first, also in private', async () => {
    const context = await contextOfUserMessage({ type: 'user', id: BOT })
    await call(w, '.handle_quick_operation', { context, operation: { reply: 'ok', at_sender: true } })
    expect(lastScene()).toMatchObject({ detail_type: 'private', receiver_id: BOB })
    expect(lastScene()!.message).toStrictEqual([
      { type: 'mention', data: { target: BOB } },
      { type: 'text', data: { text: 'ok' } },
    ])
  })

  it.each<[string, Record<string, unknown>, () => Promise<unknown>, unknown]>([
    ['delete', { delete: true }, async () => w.chat.chatLogs[0].isRecall, true],
    ['kick', { kick: true }, () => db.members.get([G1, BOB]), undefined],
    ['ban', { ban: true }, async () => (await db.members.get([G1, BOB]))!.banExpireTime - unixNow() >= 1799, true],
    ['ban with duration', { ban: true, ban_duration: 60 }, async () => (await db.members.get([G1, BOB]))!.banExpireTime - unixNow() <= 61, true],
  ])('%s', async (_, operation, read, want) => {
    const context = await contextOfUserMessage({ type: 'group', id: G1 })
    expect(await call(w, '.handle_quick_operation', { context, operation })).toStrictEqual(okNull)
    expect(await read()).toStrictEqual(want)
  })

  it.each<[string, unknown, unknown]>([
    ['a message context with nothing asked', { post_type: 'message', message_type: 'group' }, {}],
    ['a message context with no operation', { post_type: 'message' }, undefined],
    ['a reply of false', { post_type: 'message' }, { reply: false, delete: false }],
    ['a notice context', { post_type: 'notice', notice_type: 'group_increase' }, { reply: 'x' }],
    ['a meta context', { post_type: 'meta_event' }, { reply: 'x' }],
  ])('%s answers 1000', async (_, context, operation) => {
    expect(await call(w, '.handle_quick_operation', { context, operation })).toStrictEqual(failure('事件对象不支持快速操作'))
  })

  it('a group request context refuses through set_group_add_request', async () => {
    await ops().requestJoinGroup(G1, '20009', 'pls')
    const context = w.driver.events().at(-1)!
    expect(await call(w, '.handle_quick_operation', { context, operation: { approve: false, reason: 'no' } })).toStrictEqual(okNull)
    expect(w.chat.getChat(context.flag as string)).toMatchObject({ action: 'refuse', reason: 'no' })
  })

  it('a friend request context approves through set_friend_add_request', async () => {
    await ops().requestAddFriend(BOT, '20009')
    const context = w.driver.events().at(-1)!
    expect(await call(w, '.handle_quick_operation', { context, operation: { approve: true, remark: 'c' } })).toStrictEqual(okNull)
    expect(await db.friends.get([BOT, '20009'])).toMatchObject({ remark: 'c' })
  })
})
