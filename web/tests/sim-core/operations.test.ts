import { bindSimUi } from '@/sim/ui'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { db } from '@/sim/db'
import { newFriendRecord, newGroupRecord, newMemberRecord, newUserRecord, type GroupRole } from '@/sim/records'
import { useChatStore } from '@/sim/chatlog'
import { useStateStore } from '@/sim/stores/state'
import { SceneMaker, sceneMaker as sm } from '@/sim/operations'
import { nextMessageId, type ChatTarget } from '@/sim/model'
import type { MessageSegment } from '@/sim/segments'
import { flush, freshWorld } from './fakes'

vi.mock('@/onebot', () => import('./engines'))
const toasts: unknown[][] = []
bindSimUi({ toast: (...args: unknown[]) => void toasts.push(args) })

const G = '900001'
const [BOT, OWNER, ADMIN, MEMBER, OUTSIDER] = ['10001', '11111', '22222', '33333', '44444']
const NOW = 1_700_000_000
const roles: Array<[string, GroupRole | undefined]> = [
  [BOT, 'member'],
  [OWNER, 'owner'],
  [ADMIN, 'admin'],
  [MEMBER, 'member'],
  [OUTSIDER, undefined],
]
const who = (id: string): ChatTarget => ({ type: 'user', id, name: `n${id}`, avatar: '' })
const GROUP: ChatTarget = { type: 'group', id: G, name: 'Group', avatar: '' }

let chat: ReturnType<typeof useChatStore>
let state: ReturnType<typeof useStateStore>

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW * 1000)
  toasts.length = 0
  await freshWorld()
  for (const [id, role] of roles) {
    await db.users.add(newUserRecord(id, `n${id}`))
    if (role) await db.members.add(newMemberRecord(G, id, role))
  }
  await db.groups.add(newGroupRecord(G, 'Group'))
  localStorage.setItem('state', JSON.stringify({ bot: { ...who(BOT), isBot: true }, user: who(MEMBER) }))
  state = useStateStore()
  await state.whenRestored()
  chat = useChatStore()
})
afterEach(() => vi.useRealTimers())

const member = (id: string) => db.members.get([G, id])
const lastScene = () => chat.chatLogs.at(-1)?.scene
const text = (t: string): MessageSegment => ({ type: 'text', data: { text: t } })
const snapshot = async () => JSON.stringify([await db.members.toArray(), await db.groups.toArray(), await db.friends.toArray()])
const common = { id: expect.any(String), time: NOW, self_id: BOT }

describe('group management', () => {
  type Case = [string, () => Promise<unknown>, Record<string, unknown> | string, (() => Promise<void>)?]
  const cases: Case[] = [
    ['an admin bans a member', () => sm.banGroupMember(G, MEMBER, ADMIN, 60),
      { type: 'notice', detail_type: 'group_member_ban', sub_type: 'ban', group_id: G, user_id: MEMBER, operator_id: ADMIN, duration: 60 },
      async () => expect((await member(MEMBER))!.banExpireTime).toBe(NOW + 60)],
    ['a ban of 0 seconds lifts the ban', () => sm.banGroupMember(G, MEMBER, ADMIN, 0),
      { type: 'notice', detail_type: 'group_member_ban', sub_type: 'lift_ban', group_id: G, user_id: MEMBER, operator_id: ADMIN, duration: 0 },
      async () => expect((await member(MEMBER))!.banExpireTime).toBe(NOW)],
    ['the system operator bans a member', () => sm.banGroupMember(G, MEMBER, '0', 5),
      { type: 'notice', detail_type: 'group_member_ban', sub_type: 'ban', group_id: G, user_id: MEMBER, operator_id: '0', duration: 5 }],
    ['a member bans a member', () => sm.banGroupMember(G, BOT, MEMBER, 60), '无权操作'],
    ['the owner bans an admin', () => sm.banGroupMember(G, ADMIN, OWNER, 60), '无权操作'],
    ['an admin bans a non-member', () => sm.banGroupMember(G, OUTSIDER, ADMIN, 60), '44444 不是本群成员'],
    ['a negative ban', () => sm.banGroupMember(G, MEMBER, ADMIN, -1), '无效的禁言时长: -1'],
    ['an admin mutes the group', () => sm.banGroupWhole(G, ADMIN, true),
      { type: 'notice', detail_type: 'group_whole_ban', sub_type: 'open', group_id: G, operator_id: ADMIN },
      async () => expect((await db.groups.get(G))!.wholeBanned).toBe(true)],
    ['an admin unmutes the group', () => sm.banGroupWhole(G, ADMIN, false),
      { type: 'notice', detail_type: 'group_whole_ban', sub_type: 'close', group_id: G, operator_id: ADMIN }],
    ['a member mutes the group', () => sm.banGroupWhole(G, MEMBER, true), '无权操作'],
    ['the owner makes an admin', () => sm.setGroupAdmin(G, MEMBER, OWNER, true),
      { type: 'notice', detail_type: 'group_admin', sub_type: 'set', group_id: G, user_id: MEMBER, operator_id: OWNER },
      async () => expect((await member(MEMBER))!.role).toBe('admin')],
    ['the owner demotes itself', () => sm.setGroupAdmin(G, OWNER, OWNER, false),
      { type: 'notice', detail_type: 'group_admin', sub_type: 'unset', group_id: G, user_id: OWNER, operator_id: OWNER },
      async () => expect((await member(OWNER))!.role).toBe('member')],
    ['an admin makes an admin', () => sm.setGroupAdmin(G, MEMBER, ADMIN, true), '无权操作'],
    ['the owner makes a non-member admin', () => sm.setGroupAdmin(G, OUTSIDER, OWNER, true), '44444 不是本群成员'],
    ['an admin renames the group', () => sm.editGroupName(G, ADMIN, 'New'),
      { type: 'notice', detail_type: 'group_name', group_id: G, operator_id: ADMIN, name: 'New' },
      async () => expect((await db.groups.get(G))!.name).toBe('New')],
    ['a member renames the group', () => sm.editGroupName(G, MEMBER, 'New'), '无权操作'],
    ['an admin sets a card', () => sm.editGroupMemberCard(G, MEMBER, ADMIN, 'Card'),
      { type: 'notice', detail_type: 'group_member_card', card: 'Card', group_id: G, user_id: MEMBER, operator_id: ADMIN },
      async () => expect((await member(MEMBER))!.card).toBe('Card')],
    ['the owner sets its own card', () => sm.editGroupMemberCard(G, OWNER, OWNER, 'Card'), '无权操作'],
    ['a member sets a card', () => sm.editGroupMemberCard(G, BOT, MEMBER, 'Card'), '无权操作'],
    ['an admin sets a non-member card', () => sm.editGroupMemberCard(G, OUTSIDER, ADMIN, 'Card'), '44444 不是本群成员'],
    ['the owner sets a title', () => sm.editGroupMemberspecialTitle(G, MEMBER, OWNER, 'T', 123.5),
      { type: 'notice', detail_type: 'group_member_title', group_id: G, user_id: MEMBER, operator_id: OWNER, title: 'T' },
      async () => expect(await member(MEMBER)).toMatchObject({ title: 'T', titleExpireTime: 123.5 })],
    ['an admin sets a title', () => sm.editGroupMemberspecialTitle(G, MEMBER, ADMIN, 'T', 0), '无权操作'],
    ['the owner titles a non-member', () => sm.editGroupMemberspecialTitle(G, OUTSIDER, OWNER, 'T', 0), '44444 不是本群成员'],
    ['an admin removes a member', () => sm.removeGroupMember(G, MEMBER, ADMIN),
      { type: 'notice', detail_type: 'group_member_decrease', sub_type: 'remove', group_id: G, user_id: MEMBER, operator_id: ADMIN },
      async () => expect(await member(MEMBER)).toBeUndefined()],
    ['a member leaves', () => sm.removeGroupMember(G, MEMBER, MEMBER),
      { type: 'notice', detail_type: 'group_member_decrease', sub_type: 'leave', group_id: G, user_id: MEMBER, operator_id: MEMBER },
      async () => expect(await member(MEMBER)).toBeUndefined()],
    ['an admin leaves', () => sm.removeGroupMember(G, ADMIN, ADMIN),
      { type: 'notice', detail_type: 'group_member_decrease', sub_type: 'leave', group_id: G, user_id: ADMIN, operator_id: ADMIN }],
    ['an admin removes the owner', () => sm.removeGroupMember(G, OWNER, ADMIN), '无权移除群成员'],
    ['the owner removes an admin', () => sm.removeGroupMember(G, ADMIN, OWNER), '无权移除群成员'],
    ['an admin removes a non-member', () => sm.removeGroupMember(G, OUTSIDER, ADMIN), '无权移除群成员'],
    ['a member removes a member', () => sm.removeGroupMember(G, BOT, MEMBER), '无权操作'],
    ['the owner leaves', () => sm.removeGroupMember(G, OWNER, OWNER), '群主不能退出群组，请先解散群组或卸任群主'],
    ['a non-member leaves', () => sm.removeGroupMember(G, OUTSIDER, OUTSIDER), '44444 不是本群成员'],
  ]

  it.each(cases)('%s', async (_name, run, expected, check) => {
    const before = await snapshot()
    if (typeof expected === 'string') {
      await expect(run()).rejects.toThrow(new Error(expected))
      expect(chat.chatLogs).toHaveLength(0)
      expect(await snapshot()).toBe(before)
      return
    }
    const returned = await run()
    expect(chat.chatLogs).toHaveLength(1)
    const scene = lastScene()
    expect(returned).toEqual(scene)
    expect(scene).toEqual({ ...common, ...expected, chat_type: 'group', sender_id: expected.operator_id, receiver_id: G })
    // Field order of the recorded scene: the common fields first, routing last.
    expect(Object.keys(scene!).slice(0, 4)).toEqual(['id', 'time', 'self_id', 'type'])
    expect(Object.keys(scene!).slice(-3)).toEqual(['chat_type', 'sender_id', 'receiver_id'])
    await check?.()
  })

  it('dismissing needs the owner, deletes the group and its memberships and records nothing', async () => {
    await expect(sm.dismissGroup(G, ADMIN)).rejects.toThrow('无权操作')
    expect(await db.groups.get(G)).toBeDefined()
    expect(await sm.dismissGroup(G, OWNER)).toBeUndefined()
    expect(await db.groups.get(G)).toBeUndefined()
    expect(await db.members.where({ groupId: G }).count()).toBe(0)
    expect(chat.chatLogs).toHaveLength(0)
  })

  it('with no bot chosen nothing is written or recorded', async () => {
    state.bot = undefined
    await flush()
    const before = await snapshot()
    await expect(sm.banGroupMember(G, MEMBER, ADMIN, 60)).rejects.toThrow('没有选择机器人')
    await expect(sm.removeGroupMember(G, MEMBER, ADMIN)).rejects.toThrow('没有选择机器人')
    expect(await snapshot()).toBe(before)
    expect(chat.chatLogs).toHaveLength(0)
  })
})

describe('messages', () => {
  it.each([
    ['trailing blanks and a line break of the last text', [text('a  '), text('hi \t\n')], [text('a  '), text('hi')]],
    ['a last image', [text('x '), { type: 'image', data: { id: 'i', url: 'u' } }], [text('x '), { type: 'image', data: { id: 'i', url: 'u' } }]],
  ] as Array<[string, MessageSegment[], MessageSegment[]]>)('trims %s only', async (_n, segments, stored) => {
    const scene = await sm.sendPrivateMessage(who(MEMBER), who(BOT), segments)
    expect(scene.message).toEqual(stored)
    expect(segments).toEqual(stored)
  })

  it.each([
    ['friend', async () => db.friends.add(newFriendRecord(MEMBER, OUTSIDER))],
    ['group', async () => db.members.add(newMemberRecord(G, OUTSIDER, 'member'))],
    ['temp', async () => db.friends.add(newFriendRecord(OUTSIDER, MEMBER))],
  ] as const)('a private message has the sub-type %s', async (sub, arrange) => {
    await arrange()
    const scene = await sm.sendPrivateMessage(who(MEMBER), who(OUTSIDER), [text('yo')])
    expect(scene.sub_type).toBe(sub)
  })

  it('records private and group messages with their fields', async () => {
    const p = await sm.sendMessage(who(MEMBER), who(BOT), [text('hi '), { type: 'mention', data: { target: BOT } }])
    expect(p).toEqual({
      ...common, type: 'message', detail_type: 'private', sub_type: 'group', message_id: expect.stringMatching(/^\d+$/),
      message: [text('hi '), { type: 'mention', data: { target: BOT } }], plain_message: 'hi @n10001',
      user_id: MEMBER, user_name: `n${MEMBER}`, chat_type: 'private', sender_id: MEMBER, receiver_id: BOT,
    })
    const g = await sm.sendMessage(who(MEMBER), GROUP, [text('all ')])
    expect(g).toEqual({
      ...common, type: 'message', detail_type: 'group', sub_type: 'normal', message_id: String(Number(p.message_id) + 1),
      message: [text('all')], plain_message: 'all', user_id: MEMBER, user_name: `n${MEMBER}`, group_id: G, group_name: 'Group',
      anonymous: null, member: await member(MEMBER), chat_type: 'group', sender_id: MEMBER, receiver_id: G,
    })
  })

  it('a non-member group message shows the toast, fails, records nothing and takes no message id', async () => {
    const before = nextMessageId()
    await expect(sm.sendGroupMessage(who(OUTSIDER), GROUP, [text('x')])).rejects.toThrow(new Error('44444 不是本群成员'))
    expect(toasts).toEqual([['error', '发送错误', '只有群成员才能发送消息，你还不是本群成员']])
    expect(chat.chatLogs).toHaveLength(0)
    expect(nextMessageId()).toBe(String(Number(before) + 1))
  })

  it('the scene maker has one shared instance', () => {
    expect(new SceneMaker()).toBe(sm)
  })
})

describe('recall', () => {
  async function groupMessage(author: string) {
    return sm.sendGroupMessage(who(author), GROUP, [text(`by ${author}`)])
  }

  it.each([
    ['an admin recalls a member message', MEMBER, ADMIN, 'delete'],
    ['the author recalls its own', ADMIN, ADMIN, 'recall'],
    ['the system operator recalls a member message', MEMBER, '0', 'delete'],
    ['an admin recalls a message of a role that left', OUTSIDER, ADMIN, 'delete'],
    ['the owner recalls an admin message', ADMIN, OWNER, '无权操作'],
    ['the system operator recalls an admin message', ADMIN, '0', '无权操作'],
    ['a member recalls another member message', BOT, MEMBER, '无权操作'],
  ])('%s', async (_n, author, operator, outcome) => {
    if (author === OUTSIDER) await db.members.add(newMemberRecord(G, OUTSIDER, 'member'))
    const m = await groupMessage(author)
    if (author === OUTSIDER) await db.members.delete([G, OUTSIDER])
    const later = await groupMessage(MEMBER)
    if (outcome === '无权操作') {
      await expect(sm.recallMessage(m.message_id, operator)).rejects.toThrow(new Error('无权操作'))
      expect(chat.getMessage(m.message_id)!.isRecall).toBe(false)
      expect(chat.chatLogs).toHaveLength(2)
      return
    }
    const notice = await sm.recallMessage(m.message_id, operator)
    expect(notice).toEqual({
      ...common, type: 'notice', detail_type: 'group_message_delete', sub_type: outcome, message_id: m.message_id,
      group_id: G, user_id: author, operator_id: operator, chat_type: 'group', sender_id: operator, receiver_id: G,
    })
    expect(chat.getMessage(m.message_id)!.isRecall).toBe(true)
    // Directly behind the recalled message, before the later one.
    expect(chat.chatLogs.map((e) => e.id)).toEqual([m.id, notice.id, later.id])
  })

  it('a private recall records its notice behind the message; a second recall fails', async () => {
    const m = await sm.sendPrivateMessage(who(MEMBER), who(BOT), [text('p')])
    const n = await sm.recallMessage(m.message_id, OUTSIDER)
    expect(n).toEqual({
      ...common, type: 'notice', detail_type: 'private_message_delete', message_id: m.message_id, user_id: MEMBER,
      chat_type: 'private', sender_id: OUTSIDER, receiver_id: MEMBER,
    })
    await expect(sm.recallMessage(m.message_id, MEMBER)).rejects.toThrow(`消息 ${m.message_id} 已被撤回`)
    const twice = await Promise.allSettled([groupMessage(MEMBER).then((g) => Promise.all([sm.recallMessage(g.message_id, MEMBER), sm.recallMessage(g.message_id, MEMBER)]))])
    expect(twice[0].status).toBe('rejected')
    expect(chat.chatLogs.filter((e) => e.scene.detail_type === 'group_message_delete')).toHaveLength(1)
  })

  it('an unknown message id fails', async () => {
    await expect(sm.recallMessage('99999', MEMBER)).rejects.toThrow(new Error('消息 99999 不存在'))
  })
})

describe('group requests', () => {
  it('a join request needs the group and records its fields', async () => {
    await expect(sm.requestJoinGroup('nope', OUTSIDER)).rejects.toThrow(new Error('群组 nope不存在'))
    const a = await sm.requestJoinGroup(G, OUTSIDER)
    expect(a).toEqual({ ...common, type: 'request', detail_type: 'join_group', user_id: OUTSIDER, group_id: G, comment: '', chat_type: 'group', sender_id: OUTSIDER, receiver_id: G })
    const b = await sm.requestJoinGroup(G, OUTSIDER, 'hi', MEMBER)
    expect(b).toMatchObject({ invitor_id: MEMBER, comment: 'hi' })
    const c = await sm.inviteJoinGroup(G, OUTSIDER, MEMBER)
    expect(c).toEqual({ ...common, type: 'request', detail_type: 'group_invite', group_id: G, user_id: OUTSIDER, invitor_id: MEMBER, chat_type: 'private', sender_id: MEMBER, receiver_id: OUTSIDER })
    await expect(sm.inviteJoinGroup('nope', OUTSIDER, MEMBER)).rejects.toThrow(new Error('群组 nope不存在'))
  })

  it.each([
    ['join', undefined],
    ['invite', MEMBER],
  ])('an admin approves a request (%s): member added, notice recorded, then the entry agrees', async (sub, invitor) => {
    const r = await sm.requestJoinGroup(G, OUTSIDER, '', invitor)
    const notice = await sm.approveJoinGroup(r.id, ADMIN)
    expect(notice).toEqual({ ...common, type: 'notice', detail_type: 'group_member_increase', sub_type: sub, user_id: OUTSIDER, group_id: G, operator_id: ADMIN, chat_type: 'group', sender_id: ADMIN, receiver_id: G })
    expect(await member(OUTSIDER)).toMatchObject({ role: 'member', card: '', title: '', level: 0, joinTime: NOW, titleExpireTime: 0, banExpireTime: 0 })
    expect(chat.getChat(r.id)!.action).toBe('agree')
    await expect(sm.approveJoinGroup(r.id, ADMIN)).rejects.toThrow(`请求 ${r.id} 已处理`)
    await expect(sm.approveJoinGroup(r.id, ADMIN, false, 'late')).rejects.toThrow(`请求 ${r.id} 已处理`)
    expect(chat.chatLogs.filter((e) => e.scene.detail_type === 'group_member_increase')).toHaveLength(1)
  })

  it('refusing keeps the reason and records nothing; a member may not answer', async () => {
    const r = await sm.requestJoinGroup(G, OUTSIDER)
    await expect(sm.approveJoinGroup(r.id, MEMBER)).rejects.toThrow(new Error('无权操作'))
    expect(chat.getChat(r.id)!.action).toBe('await')
    expect(await sm.approveJoinGroup(r.id, OWNER, false, 'no room')).toBeUndefined()
    expect(chat.getChat(r.id)).toMatchObject({ action: 'refuse', reason: 'no room' })
    expect(chat.chatLogs).toHaveLength(1)
    expect(await member(OUTSIDER)).toBeUndefined()
  })

  it('approving a member\'s request fails and leaves the request waiting; two approvals at once make one member', async () => {
    const r = await sm.requestJoinGroup(G, MEMBER)
    await expect(sm.approveJoinGroup(r.id, ADMIN)).rejects.toThrow(`${MEMBER} 已是本群成员`)
    expect(chat.getChat(r.id)!.action).toBe('await')
    const q = await sm.requestJoinGroup(G, OUTSIDER)
    const results = await Promise.allSettled([sm.approveJoinGroup(q.id, ADMIN), sm.approveJoinGroup(q.id, OWNER)])
    expect(results.map((x) => x.status).sort()).toEqual(['fulfilled', 'rejected'])
    expect(chat.chatLogs.filter((e) => e.scene.detail_type === 'group_member_increase')).toHaveLength(1)
  })

  it.each([['nope'], ['']])('an unknown flag %j fails', async (flag) => {
    await expect(sm.approveJoinGroup(flag, ADMIN)).rejects.toThrow(`请求 ${flag} 不存在`)
    await expect(sm.approveAddFriend(flag, ADMIN)).rejects.toThrow(`请求 ${flag} 不存在`)
  })

  it('a friend request flag is no join request', async () => {
    const f = await sm.requestAddFriend(BOT, MEMBER)
    await expect(sm.approveJoinGroup(f.id, '0')).rejects.toThrow(`请求 ${f.id} 不存在`)
  })
})

describe('friendships', () => {
  it('the role asked approves: both rows, the approver remark, a notice, then agree', async () => {
    const r = await sm.requestAddFriend(BOT, MEMBER, 'hello')
    expect(r).toEqual({ ...common, type: 'request', detail_type: 'add_friend', user_id: MEMBER, comment: 'hello', chat_type: 'private', sender_id: MEMBER, receiver_id: BOT })
    await expect(sm.approveAddFriend(r.id, OUTSIDER)).rejects.toThrow(new Error('无权操作'))
    expect(await db.friends.count()).toBe(0)
    const n = await sm.approveAddFriend(r.id, BOT, true, 'pal')
    expect(n).toEqual({ ...common, type: 'notice', detail_type: 'friend_increase', user_id: BOT, chat_type: 'private', sender_id: BOT, receiver_id: MEMBER })
    expect(await db.friends.toArray()).toEqual(expect.arrayContaining([newFriendRecord(BOT, MEMBER, 'pal'), newFriendRecord(MEMBER, BOT, '')]))
    expect(chat.getChat(r.id)!.action).toBe('agree')
  })

  it('the system operator approves for the role asked; existing friends fail and the request waits', async () => {
    const r = await sm.requestAddFriend(OWNER, MEMBER)
    await sm.approveAddFriend(r.id, '0')
    expect(await db.friends.get([OWNER, MEMBER])).toBeDefined()
    const again = await sm.requestAddFriend(OWNER, MEMBER)
    await expect(sm.approveAddFriend(again.id, OWNER)).rejects.toThrow(`${OWNER} 和 ${MEMBER} 已是好友`)
    expect(chat.getChat(again.id)!.action).toBe('await')
    expect(await db.friends.count()).toBe(2)
  })

  it('refusing keeps no reason; removing deletes both rows and a new request makes them again', async () => {
    const r = await sm.requestAddFriend(BOT, MEMBER)
    expect(await sm.approveAddFriend(r.id, BOT, false, 'ignored')).toBeUndefined()
    expect(chat.getChat(r.id)).toMatchObject({ action: 'refuse' })
    expect(chat.getChat(r.id)).not.toHaveProperty('reason')
    await db.friends.bulkAdd([newFriendRecord(BOT, MEMBER), newFriendRecord(MEMBER, BOT)])
    const d = await sm.removeFriend(MEMBER, BOT)
    expect(d).toEqual({ ...common, type: 'notice', detail_type: 'friend_decrease', user_id: BOT, chat_type: 'private', sender_id: MEMBER, receiver_id: BOT })
    expect(await db.friends.count()).toBe(0)
    const again = await sm.requestAddFriend(BOT, MEMBER)
    await sm.approveAddFriend(again.id, BOT)
    expect(await db.friends.count()).toBe(2)
  })

  it.each([
    [undefined, { detail_type: 'friend_poke', user_id: MEMBER, target_id: MEMBER, chat_type: 'private', sender_id: MEMBER, receiver_id: MEMBER }],
    [G, { detail_type: 'group_poke', user_id: MEMBER, target_id: MEMBER, group_id: G, chat_type: 'group', sender_id: MEMBER, receiver_id: G }],
  ])('pokes oneself (group %s)', async (group, fields) => {
    expect(await sm.pokeUser(MEMBER, MEMBER, group)).toEqual({ ...common, type: 'notice', ...fields })
  })
})
