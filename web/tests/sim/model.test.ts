import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { db } from '@/sim/db'
import {
  getAge,
  getAvatarUrl,
  getContact,
  getDisplayName,
  getMentionText,
  getScenePlainText,
  hasGroupRole,
  makePreview,
  renderPlainText,
} from '@/sim/model'
import { avatarHosts } from '@/sim/config'
import { newGroupRecord, newMemberRecord, newUserRecord, type GroupRole } from '@/sim/records'
import type { Scene } from '@/sim/scene'
import { createSegment as seg, type MessageSegment } from '@/sim/segments'

beforeAll(async () => {
  await db.users.bulkAdd([newUserRecord('alice1', 'Alice'), newUserRecord('bob222', 'Bob'), { ...newUserRecord('nameless', ''), name: '' }])
  await db.groups.bulkAdd([newGroupRecord('group1', 'Group One'), newGroupRecord('alice1', 'Same id as Alice')])
  await db.members.bulkAdd([
    { ...newMemberRecord('group1', 'alice1', 'owner'), card: 'Boss' },
    newMemberRecord('group1', 'bob222', 'member'),
    newMemberRecord('group1', 'nameless', 'admin'),
    // A group whose id equals a chat id used privately below.
    { ...newMemberRecord('bob222', 'alice1', 'member'), card: 'Card in group bob222' },
    { ...newMemberRecord('group1', 'weird1', 'member'), role: 'moderator' as GroupRole },
  ])
})

describe('renderPlainText', () => {
  const group = { chatType: 'group', chatId: 'group1' } as const
  const privateChat = { chatType: 'private', chatId: 'bob222' } as const
  it.each<[string, MessageSegment[], { chatType: 'group' | 'private'; chatId: string }, string]>([
    [
      'text, mention of everybody, image and reply',
      [seg('text', { text: 'hi ' }), seg('mention', { target: 'all' }), seg('image', { id: 'f', url: 'u' }), seg('reply', { message_id: '10001' })],
      group,
      'hi @全体成员[图片][回复] ',
    ],
    ['a mention uses the card in the group', [seg('mention', { target: 'alice1' })], group, '@Boss'],
    ['a member with an empty card is named by the user name', [seg('mention', { target: 'bob222' })], group, '@Bob'],
    ['an id without a record stays the id', [seg('mention', { target: 'ghost9' })], group, '@ghost9'],
    ['a private mention never uses a card', [seg('mention', { target: 'alice1' })], privateChat, '@Alice'],
    ['an empty face name', [seg('face', { id: 1, name: '' })], group, '[表情:]'],
    ['a named face', [seg('face', { id: 1, name: '微笑' })], group, '[表情:微笑]'],
    [
      'every fixed text, in order',
      [
        seg('dice', { value: 1 }),
        seg('rps', { value: 1 }),
        seg('poke', { user_id: 'a' }),
        seg('shake', {}),
        seg('share', { type: 'link', url: '', title: '', content: '', image: '' }),
        seg('share', { type: 'music', sub_type: 'x', id: '1', url: '', title: '', content: '', image: '' }),
        seg('contact', { type: 'user', id: '1' }),
        seg('location', { latitude: 0, longitude: 0, title: '', content: '' }),
        seg('file', { id: 'f', url: '' }),
        seg('audio', { id: 'f', url: '' }),
        seg('video', { id: 'f', url: '' }),
      ],
      group,
      '[掷骰子][猜拳][戳一戳][窗口抖动][链接分享][音乐分享][推荐联系人][位置][文件][语音][视频]',
    ],
    [
      'anonymous, link and unknown types add nothing',
      [seg('anonymous', {}), seg('link', { url: 'http://x' }), { type: 'bogus', data: {} } as unknown as MessageSegment, seg('text', { text: 'end' })],
      group,
      'end',
    ],
    ['no segments', [], group, ''],
  ])('%s', async (_n, segments, ctx, expected) => {
    expect(await renderPlainText(segments, ctx)).toBe(expected)
  })
})

describe('names', () => {
  it.each<[string, string | undefined, string]>([
    ['alice1', 'group1', 'Boss'],
    ['alice1', undefined, 'Alice'],
    ['bob222', 'group1', 'Bob'],
    ['alice1', 'nogroup', 'Alice'],
    ['nameless', 'group1', 'nameless'],
    ['ghost9', 'group1', 'ghost9'],
  ])('getDisplayName(%s, %s) is %s', async (user, group, expected) => {
    expect(await getDisplayName(user, group)).toBe(expected)
  })

  it.each<[string, string | undefined, string]>([
    ['all', 'group1', '@全体成员'],
    ['all', undefined, '@全体成员'],
    ['alice1', 'group1', '@Boss'],
    ['alice1', undefined, '@Alice'],
  ])('getMentionText(%s, %s) is %s', async (target, group, expected) => {
    expect(await getMentionText({ target }, group)).toBe(expected)
  })
})

describe('avatars and contacts', () => {
  it.each<[string, string | undefined, string]>([
    ['user', '10086', `https://${avatarHosts.user}/g?b=qq&nk=10086&s=640`],
    ['group', '123456', `https://${avatarHosts.group}/gh/123456/123456/640/`],
    ['anything', '42', `https://${avatarHosts.group}/gh/42/42/640/`],
    ['user', 'abc123', ''],
    ['group', '', ''],
    ['user', undefined, ''],
    ['user', '12 34', ''],
    ['user', '-12', ''],
  ])('getAvatarUrl(%s, %j)', (type, id, expected) => {
    expect(getAvatarUrl(type, id)).toBe(expected)
  })

  it.each([
    ['user', 'alice1', { type: 'user', id: 'alice1', name: 'Alice', avatar: '' }],
    ['group', 'group1', { type: 'group', id: 'group1', name: 'Group One', avatar: '' }],
    ['user', '777777', { type: 'user', id: '777777', name: '777777', avatar: getAvatarUrl('user', '777777') }],
    ['group', 'nogroup', { type: 'group', id: 'nogroup', name: 'nogroup', avatar: '' }],
  ] as const)('getContact(%s, %s)', async (type, id, expected) => {
    expect(await getContact(type, id)).toEqual(expected)
  })
})

describe('previews', () => {
  const base = { id: 'x', time: 0, self_id: 'bot', chat_type: 'group', sender_id: 'alice1', receiver_id: 'group1' } as const
  const groupMessage = {
    ...base,
    type: 'message',
    detail_type: 'group',
    sub_type: 'normal',
    message_id: '10001',
    message: [],
    plain_message: 'hello',
    user_id: 'alice1',
    user_name: 'Alice',
    group_id: 'group1',
    group_name: 'Group One',
    anonymous: null,
    member: newMemberRecord('group1', 'alice1', 'owner'),
  } as Scene
  const notice = { ...base, type: 'notice', detail_type: 'group_admin', sub_type: 'set', group_id: 'group1', user_id: 'bob222', operator_id: 'alice1' } as Scene
  const friendPoke = { ...base, chat_type: 'private', type: 'notice', detail_type: 'friend_poke', user_id: 'alice1', target_id: 'bob222' } as Scene

  it.each<[string, Scene, string | undefined, string]>([
    ['another role’s group message', groupMessage, 'bob222', 'Boss: hello'],
    ['the current user’s own message', groupMessage, 'alice1', 'hello'],
    ['no current user', groupMessage, undefined, 'Boss: hello'],
    ['a group notice by another role', notice, 'alice1', 'Bob: '],
    ['a private notice', friendPoke, 'bob222', ''],
  ])('%s', async (_n, scene, me, expected) => {
    expect(await makePreview(scene, me)).toBe(expected)
  })

  it.each([
    ['a message', groupMessage, 'hello'],
    ['a notice', notice, ''],
    ['nothing', undefined, ''],
  ])('plain text of %s', (_n, scene, expected) => {
    expect(getScenePlainText(scene)).toBe(expected)
  })
})

describe('getAge', () => {
  afterEach(() => vi.useRealTimers())
  const secs = (d: Date) => Math.round(d.getTime() / 1000)
  it.each([
    ['one day short of 20 years', new Date(2004, 5, 16, 12), 19],
    ['exactly 20 years and one day', new Date(2004, 5, 14, 12), 20],
    ['20 years to the day', new Date(2004, 5, 15, 8), 20],
    ['born this year', new Date(2024, 0, 1), 0],
    ['a leap-day birth', new Date(2000, 1, 29), 24],
  ])('%s', (_n, born, expected) => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date(2024, 5, 15, 10))
    expect(getAge(secs(born))).toBe(expected)
  })
})

describe('hasGroupRole', () => {
  it.each<[GroupRole, string, string, boolean]>([
    ['admin', 'group1', 'alice1', true],
    ['admin', 'group1', 'nameless', true],
    ['admin', 'group1', 'bob222', false],
    ['admin', 'group1', 'ghost9', false],
    ['admin', 'nogroup', '0', true],
    ['owner', 'group1', 'nameless', false],
    ['owner', 'group1', 'alice1', true],
    ['member', 'group1', 'bob222', true],
    ['member', 'group1', 'weird1', false],
  ])('%s in %s for %s is %s', async (required, group, user, expected) => {
    expect(await hasGroupRole(required, group, user)).toBe(expected)
  })
})

describe('nextMessageId', () => {
  it('counts from 10001 after every launch', async () => {
    vi.resetModules()
    const first = await import('@/sim/model')
    expect([first.nextMessageId(), first.nextMessageId(), first.nextMessageId()]).toEqual(['10001', '10002', '10003'])
    vi.resetModules()
    const again = await import('@/sim/model')
    expect(again.nextMessageId()).toBe('10001')
  })
})
