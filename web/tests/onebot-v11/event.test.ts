// Scene to event conversion on hand-made scenes: the field order, the id
// numbers and every kind of the table.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createSegment } from '@/sim/segments'
import type { Scene } from '@/sim/scene'
import { heartbeatEvent, lifecycleEvent, OneBotV11EventHandler } from '@/onebot/v11/event'

const handler = new OneBotV11EventHandler()
const T = 1_700_000_000

function scene(kind: string, fields: Record<string, unknown>): Scene {
  const [type, detail_type] = kind.split('.')
  return { id: 'scene-uuid', time: T, self_id: '10001', type, detail_type, chat_type: 'group', sender_id: 's', receiver_id: 'r', ...fields } as unknown as Scene
}

const head = { time: T, self_id: 10001 }

afterEach(() => vi.useRealTimers())

describe('message events', () => {
  it('private message: fields in order, temp as other, ids as numbers', async () => {
    const ev = await handler.handle(
      scene('message.private', {
        sub_type: 'temp',
        chat_type: 'private',
        message_id: '10005',
        message: [createSegment('text', { text: 'hi' }), createSegment('file', { id: 'f', url: 'u' })],
        plain_message: 'hi[文件]',
        user_id: '20002',
        user_name: 'Alice',
      }),
    )
    expect(ev).toStrictEqual({
      ...head,
      post_type: 'message',
      message_type: 'private',
      sub_type: 'other',
      user_id: 20002,
      message_id: 10005,
      message: [{ type: 'text', data: { text: 'hi' } }],
      raw_message: 'hi[文件]',
      font: 0,
      sender: { user_id: 20002, nickname: 'Alice', sex: 'unknown', age: 0 },
    })
    expect(Object.keys(ev!)).toStrictEqual([
      'time', 'self_id', 'post_type', 'message_type', 'sub_type', 'user_id', 'message_id', 'message', 'raw_message', 'font', 'sender',
    ])
  })

  it.each(['friend', 'group'])('private sub type %s passes unchanged', async (sub) => {
    const ev = await handler.handle(scene('message.private', { sub_type: sub, message: [], user_id: '1', message_id: '2' }))
    expect(ev?.sub_type).toBe(sub)
  })

  it('group message: sender from the membership recorded in the scene', async () => {
    const ev = await handler.handle(
      scene('message.group', {
        sub_type: 'normal',
        message_id: '10006',
        message: [createSegment('mention', { target: 'all' })],
        plain_message: '@全体成员',
        user_id: 'abc123',
        user_name: 'Bob',
        group_id: '30003',
        group_name: 'G',
        anonymous: null,
        member: { groupId: '30003', userId: 'abc123', card: 'B!', role: 'admin', level: 7, title: 'T', joinTime: 0, titleExpireTime: 0, banExpireTime: 0 },
      }),
    )
    expect(ev).toStrictEqual({
      ...head,
      post_type: 'message',
      message_type: 'group',
      sub_type: 'normal',
      user_id: null,
      group_id: 30003,
      message_id: 10006,
      message: [{ type: 'at', data: { qq: 'all' } }],
      raw_message: '@全体成员',
      font: 0,
      anonymous: null,
      sender: { user_id: null, nickname: 'Bob', sex: 'unknown', age: 0, area: '', card: 'B!', role: 'admin', level: '7', title: 'T' },
    })
    expect(Object.keys(ev!)).toStrictEqual([
      'time', 'self_id', 'post_type', 'message_type', 'sub_type', 'user_id', 'group_id', 'message_id', 'message', 'raw_message', 'font', 'anonymous', 'sender',
    ])
    expect(Object.keys(ev!.sender as object)).toStrictEqual(['user_id', 'nickname', 'sex', 'age', 'area', 'card', 'role', 'level', 'title'])
  })

  it('an anonymous record becomes id, name and flag', async () => {
    const ev = await handler.handle(scene('message.group', { message: [], anonymous: { id: '55', name: 'anon' }, member: undefined }))
    expect(ev?.anonymous).toStrictEqual({ id: 55, name: 'anon', flag: '55' })
  })
})

describe('notice and request events', () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['notice.friend_increase', { user_id: '10001', receiver_id: '20002' }, { notice_type: 'friend_add', user_id: 20002 }],
    ['notice.friend_increase', { user_id: '20002', receiver_id: '10001' }, { notice_type: 'friend_add', user_id: 20002 }],
    ['notice.private_message_delete', { message_id: '10003', user_id: '20002' }, { notice_type: 'friend_recall', user_id: 20002, message_id: 10003 }],
    [
      'notice.group_member_increase',
      { sub_type: 'join', user_id: '20002', group_id: '30003', operator_id: '0' },
      { notice_type: 'group_increase', sub_type: 'approve', user_id: 20002, group_id: 30003, operator_id: 0 },
    ],
    [
      'notice.group_member_increase',
      { sub_type: 'invite', user_id: '20002', group_id: '30003', operator_id: '10001' },
      { notice_type: 'group_increase', sub_type: 'invite', user_id: 20002, group_id: 30003, operator_id: 10001 },
    ],
    [
      'notice.group_member_decrease',
      { sub_type: 'leave', user_id: '10001', group_id: '30003', operator_id: '10001' },
      { notice_type: 'group_decrease', sub_type: 'leave', user_id: 10001, group_id: 30003, operator_id: 10001 },
    ],
    [
      'notice.group_member_decrease',
      { sub_type: 'remove', user_id: '10001', group_id: '30003', operator_id: '20002' },
      { notice_type: 'group_decrease', sub_type: 'kick_me', user_id: 10001, group_id: 30003, operator_id: 20002 },
    ],
    [
      'notice.group_member_decrease',
      { sub_type: 'remove', user_id: '40004', group_id: '30003', operator_id: '20002' },
      { notice_type: 'group_decrease', sub_type: 'kick', user_id: 40004, group_id: 30003, operator_id: 20002 },
    ],
    [
      'notice.group_message_delete',
      { sub_type: 'delete', message_id: '10002', group_id: '30003', user_id: '40004', operator_id: '20002' },
      { notice_type: 'group_recall', user_id: 40004, group_id: 30003, operator_id: 20002, message_id: 10002 },
    ],
    [
      'notice.group_poke',
      { user_id: '20002', target_id: '10001', group_id: '30003' },
      { notice_type: 'notify', sub_type: 'poke', user_id: 20002, group_id: 30003, target_id: 10001 },
    ],
    [
      'notice.group_admin',
      { sub_type: 'unset', user_id: '20002', group_id: '30003', operator_id: '1' },
      { notice_type: 'group_admin', sub_type: 'unset', user_id: 20002, group_id: 30003 },
    ],
    [
      'notice.group_member_ban',
      { sub_type: 'lift_ban', user_id: '20002', group_id: '30003', operator_id: '10001', duration: 0 },
      { notice_type: 'group_ban', sub_type: 'lift_ban', user_id: 20002, group_id: 30003, operator_id: 10001, duration: 0 },
    ],
    [
      'notice.group_member_ban',
      { sub_type: 'ban', user_id: '20002', group_id: '30003', operator_id: '10001' },
      { notice_type: 'group_ban', sub_type: 'ban', user_id: 20002, group_id: 30003, operator_id: 10001, duration: 0 },
    ],
    ['request.add_friend', { user_id: '20002', comment: 'hi' }, { request_type: 'friend', user_id: 20002, comment: 'hi', flag: 'scene-uuid' }],
    [
      'request.join_group',
      { user_id: '20002', group_id: '30003', comment: '' },
      { request_type: 'group', sub_type: 'add', user_id: 20002, group_id: 30003, comment: '', flag: 'scene-uuid' },
    ],
    [
      'request.group_invite',
      { user_id: '20002', group_id: '30003', invitor_id: '1' },
      { request_type: 'group', sub_type: 'invite', user_id: 20002, group_id: 30003, comment: '', flag: 'scene-uuid' },
    ],
    [
      'notice.group_member_honor',
      { honor: 'talkative', user_id: '20002', group_id: '30003' },
      { notice_type: 'notify', sub_type: 'honor', honor_type: 'talkative', user_id: 20002, group_id: 30003 },
    ],
    [
      'notice.group_hongbao_lucky',
      { user_id: '20002', group_id: '30003', target_id: '40004' },
      { notice_type: 'notify', sub_type: 'lucky_king', user_id: 20002, group_id: 30003, target_id: 40004 },
    ],
    [
      'notice.group_file_upload',
      { user_id: '20002', group_id: '30003', file: { id: 'f', name: 'a.txt', size: 12 } },
      { notice_type: 'group_upload', user_id: 20002, group_id: 30003, file: { id: 'f', name: 'a.txt', size: 12, busid: 12 } },
    ],
  ])('%s %j', async (kind, fields, want) => {
    const ev = await handler.handle(scene(kind, fields))
    const expected = { ...head, post_type: kind.split('.')[0], ...want }
    expect(ev).toStrictEqual(expected)
    expect(Object.keys(ev!)).toStrictEqual(Object.keys(expected))
  })

  it.each([
    'notice.friend_decrease',
    'notice.friend_poke',
    'notice.group_whole_ban',
    'notice.group_name',
    'notice.group_member_card',
    'notice.group_member_title',
    'notice.constructor',
    'message.__proto__',
  ])('%s gives no event', async (kind) => {
    expect(await handler.handle(scene(kind, { user_id: '1', group_id: '2' }))).toBeUndefined()
  })
})

describe('meta events', () => {
  it('lifecycle connect, with the id text of a lettered bot as null', () => {
    vi.useFakeTimers()
    vi.setSystemTime(T * 1000 + 600)
    const ev = lifecycleEvent('10001')
    expect(ev).toStrictEqual({ post_type: 'meta_event', meta_event_type: 'lifecycle', sub_type: 'connect', time: T + 1, self_id: 10001 })
    expect(Object.keys(ev)).toStrictEqual(['post_type', 'meta_event_type', 'sub_type', 'time', 'self_id'])
    expect(lifecycleEvent('bot1x').self_id).toBeNull()
  })

  it('heartbeat carries the period in milliseconds', () => {
    const ev = heartbeatEvent('10001', 3)
    expect(Object.keys(ev)).toStrictEqual(['post_type', 'meta_event_type', 'time', 'interval', 'self_id', 'status'])
    expect(ev).toMatchObject({ meta_event_type: 'heartbeat', interval: 3000, self_id: 10001, status: { online: true, good: true } })
  })
})
