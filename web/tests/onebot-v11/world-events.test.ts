// What the bot hears when the roles at the screen act: the events that the
// world operations produce through the chat log and the fake driver.
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { mockInvoke } from '@/host/core'
import { db } from '@/sim/db'
import { getContact } from '@/sim/model'
import { SceneMaker } from '@/sim/operations'
import { newUserRecord } from '@/sim/records'
import type { MessageSegment } from '@/sim/segments'
import { ALICE, BOB, BOT, call, G1, G2, makeWorld, type World } from './world'

let w: World
const ops = () => new SceneMaker()

beforeEach(async () => {
  w = await makeWorld()
})
afterEach(() => mockInvoke(undefined))

async function say(user: string, type: 'user' | 'group', id: string, segments: MessageSegment[]) {
  return ops().sendMessage(await getContact('user', user), await getContact(type, id), segments)
}
const text = (t: string): MessageSegment => ({ type: 'text', data: { text: t } })
const last = () => w.driver.events().at(-1)!

describe('message events', () => {
  it.each<[string, string, string]>([
    ['a friend', ALICE, 'friend'],
    ['a group mate', BOB, 'group'],
    ['a stranger', '20777', 'other'],
  ])('a private message from %s', async (_, user, sub) => {
    await db.users.add(newUserRecord('20777', 'Stranger'))
    const scene = await say(user, 'user', BOT, [text('hi')])
    expect(last()).toMatchObject({ post_type: 'message', message_type: 'private', sub_type: sub, message_id: Number(scene.message_id) })
  })

  it('a group message keeps the sender as at send time', async () => {
    await say(ALICE, 'group', G1, [text('one')])
    await db.members.update([G1, ALICE], { card: 'new', role: 'member', title: '', level: 9 })
    await say(ALICE, 'group', G1, [text('two')])
    const [first, second] = w.driver.events()
    expect(first.sender).toStrictEqual({ user_id: 20002, nickname: 'Alice', sex: 'unknown', age: 0, area: '', card: 'Al', role: 'admin', level: '3', title: 'boss' })
    expect(second.sender).toMatchObject({ card: 'new', role: 'member', level: '9', title: '' })
    expect(first).toMatchObject({ anonymous: null, font: 0, group_id: 40001 })
  })

  it('a message with a file leaves it out of message but not out of raw_message', async () => {
    await say(ALICE, 'user', BOT, [text('hi'), { type: 'file', data: { id: 'f', url: 'u' } }])
    expect(last()).toMatchObject({ message: [{ type: 'text', data: { text: 'hi' } }], raw_message: 'hi[文件]' })
  })

  it('the file id of a received image sends it on without a new upload', async () => {
    const { PNG_BASE64 } = await import('./fake-host')
    await call(w, 'send_group_msg', { group_id: G1, message: [{ type: 'image', data: { file: PNG_BASE64 } }] })
    const image = w.chat.chatLogs.at(-1)!.scene
    await say(ALICE, 'group', G1, (image as { message: MessageSegment[] }).message)
    const received = (last().message as Array<{ data: { file: string } }>)[0]
    const uploads = w.host.cacheCalls()
    expect(await call(w, 'send_private_msg', { user_id: ALICE, message: [{ type: 'image', data: { file: received.data.file } }] })).toMatchObject({ status: 'ok' })
    expect(w.host.cacheCalls()).toBe(uploads)
  })
})

describe('notices', () => {
  it('removals: kick_me, leave and kick', async () => {
    await ops().removeGroupMember(G2, BOT, ALICE)
    expect(last()).toMatchObject({ notice_type: 'group_decrease', sub_type: 'kick_me', user_id: 10001, group_id: 40002, operator_id: 20002 })
    await ops().removeGroupMember(G1, BOB, BOB)
    expect(last()).toMatchObject({ notice_type: 'group_decrease', sub_type: 'leave', user_id: 20003, operator_id: 20003 })
    await ops().removeGroupMember(G1, 'carol9x', ALICE)
    expect(last()).toMatchObject({ notice_type: 'group_decrease', sub_type: 'kick', user_id: null, operator_id: 20002 })
  })

  it('an approved join request gives group_increase approve, with 0 for the system operator', async () => {
    const req = await ops().requestJoinGroup(G2, '20009')
    await ops().approveJoinGroup(req.id, '0')
    expect(last()).toMatchObject({ notice_type: 'group_increase', sub_type: 'approve', user_id: 20009, group_id: 40002, operator_id: 0 })
  })

  it('bans, admins, recalls and pokes by other roles', async () => {
    await ops().banGroupMember(G1, BOB, ALICE, 0)
    expect(last()).toMatchObject({ notice_type: 'group_ban', sub_type: 'lift_ban', duration: 0, operator_id: 20002 })
    await ops().setGroupAdmin(G2, BOT, ALICE, true)
    expect(last()).toMatchObject({ notice_type: 'group_admin', sub_type: 'set', user_id: 10001, group_id: 40002 })
    const msg = await say(BOB, 'group', G1, [text('x')])
    await ops().recallMessage(msg.message_id, ALICE)
    expect(last()).toMatchObject({ notice_type: 'group_recall', user_id: 20003, operator_id: 20002, message_id: Number(msg.message_id) })
    const pm = await say(ALICE, 'user', BOT, [text('y')])
    await ops().recallMessage(pm.message_id, ALICE)
    expect(last()).toMatchObject({ notice_type: 'friend_recall', user_id: 20002, message_id: Number(pm.message_id) })
    await ops().pokeUser(ALICE, BOT, G1)
    expect(last()).toMatchObject({ notice_type: 'notify', sub_type: 'poke', user_id: 20002, group_id: 40001, target_id: 10001 })
  })

  it('changes version 11 does not report push nothing and leave entries without an event', async () => {
    const before = w.driver.events().length
    await ops().banGroupWhole(G2, ALICE, true)
    await ops().editGroupName(G2, ALICE, 'Dos')
    await ops().editGroupMemberCard(G2, BOT, ALICE, 'b')
    await ops().editGroupMemberspecialTitle(G2, BOT, ALICE, 't', -1)
    await ops().pokeUser(ALICE, BOT)
    await ops().removeFriend(ALICE, BOT)
    expect(w.driver.events()).toHaveLength(before)
    const entries = w.chat.chatLogs.slice(-6)
    expect(entries.map((e) => [e.scene.detail_type, 'event' in e, e.isSent])).toStrictEqual(
      ['group_whole_ban', 'group_name', 'group_member_card', 'group_member_title', 'friend_poke', 'friend_decrease'].map((k) => [k, false, false]),
    )
  })

  it('friend_add names the new friend, whoever approved', async () => {
    // Another role approving the bot's request: the approver is the new friend.
    const mine = await ops().requestAddFriend(BOB, BOT)
    await ops().approveAddFriend(mine.id, BOB)
    expect(last()).toStrictEqual({ time: expect.any(Number), self_id: 10001, post_type: 'notice', notice_type: 'friend_add', user_id: 20003 })
    // The bot approving, heard with self events on: the requester is the new friend.
    w.settings.postSelfEvents = true
    await db.users.add(newUserRecord('20010', 'Eve'))
    const theirs = await ops().requestAddFriend(BOT, '20010')
    await call(w, 'set_friend_add_request', { flag: theirs.id })
    expect(last()).toMatchObject({ notice_type: 'friend_add', user_id: 20010 })
  })
})
