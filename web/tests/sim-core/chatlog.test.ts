import { bindSimUi } from '@/sim/ui'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { db } from '@/sim/db'
import { newGroupRecord, newMemberRecord, newUserRecord } from '@/sim/records'
import { useConnectSettingsStore } from '@/connection/settings'
import { useChatStore } from '@/sim/chatlog'
import { useStateStore } from '@/sim/stores/state'
import { useAdapterStore } from '@/sim/stores/adapter'
import { sceneMaker } from '@/sim/operations'
import type { ChatTarget } from '@/sim/model'
import type { Scene } from '@/sim/scene'
import { FakeDriver, flush, freshWorld } from './fakes'

vi.mock('@/onebot', () => import('./engines'))
bindSimUi({ toast: () => {} })

const BOT: ChatTarget = { type: 'user', id: '10001', name: 'Bot', avatar: '', isBot: true }
const USER: ChatTarget = { type: 'user', id: '20002', name: 'Alice', avatar: '', isBot: false }
const GROUP: ChatTarget = { type: 'group', id: '900001', name: 'G', avatar: '' }
const text = (t: string) => [{ type: 'text' as const, data: { text: t } }]

async function world({ connected = true } = {}) {
  await freshWorld()
  await db.users.bulkAdd([newUserRecord(BOT.id, BOT.name), newUserRecord(USER.id, USER.name), newUserRecord('30003', 'Carol')])
  await db.groups.add(newGroupRecord(GROUP.id, GROUP.name))
  await db.members.bulkAdd([newMemberRecord(GROUP.id, BOT.id, 'member'), newMemberRecord(GROUP.id, USER.id, 'owner')])
  if (connected) localStorage.setItem('state', JSON.stringify({ bot: BOT, user: USER }))
  const state = useStateStore()
  await state.whenRestored()
  if (!connected) {
    state.user = USER
    // A bot chosen but no driver: push attempts answer false.
    state.bot = BOT
    await flush()
    await useAdapterStore().bot.shutdown()
  }
  return { state, chat: useChatStore(), config: useConnectSettingsStore() }
}

beforeEach(() => {
  FakeDriver.reset()
})

describe('push rule', () => {
  it.each([
    // postSelfEvents, sender, connected, pushed, isSent
    [false, 'bot', true, false, false],
    [true, 'bot', true, true, true],
    [false, 'user', true, true, true],
    [true, 'user', true, true, true],
    [false, 'user', false, false, false],
  ] as const)('postSelfEvents %s, sender %s, connected %s: pushed %s, isSent %s', async (postSelf, who, connected, pushed, isSent) => {
    const { chat, config } = await world({ connected })
    config.postSelfEvents = postSelf
    const [sender, receiver] = who === 'bot' ? [BOT, USER] : [USER, BOT]
    await sceneMaker.sendPrivateMessage(sender, receiver, text('hi'))
    const entry = chat.chatLogs[0]
    expect(entry.event).toMatchObject({ engine: 'v11', kind: 'message.private' })
    expect(entry.isSent).toBe(isSent)
    const pushes = FakeDriver.live().flatMap((d) => d.pushes)
    expect(pushes).toEqual(pushed ? [entry.event] : [])
  })

  it('a kind the engine does not convert is logged without an event and pushes nothing', async () => {
    const { chat, config } = await world()
    config.protocol = 'OneBot.V12.Standard'
    await useAdapterStore().switched()
    await sceneMaker.pokeUser(USER.id, BOT.id)
    const entry = chat.chatLogs[0]
    expect(entry).not.toHaveProperty('event')
    expect(entry.isSent).toBe(false)
    expect(FakeDriver.live().flatMap((d) => d.pushes)).toEqual([])
  })

  it('the entry is in the log when the bot receives its event', async () => {
    const { chat } = await world()
    const driver = FakeDriver.live()[0]
    const seen: Array<string | undefined> = []
    const send = driver.send.bind(driver)
    driver.send = async (event) => {
      // What a bot answering at once would look up.
      seen.push(chat.getChat((event as { id: string }).id)?.id)
      return send(event)
    }
    const scene = await sceneMaker.sendPrivateMessage(USER, BOT, text('hi'))
    expect(seen).toEqual([scene.id])
  })
})

describe('entries', () => {
  it('makes message, notice and request entries with their own fields and a preview', async () => {
    const { chat } = await world()
    await sceneMaker.sendGroupMessage(USER, GROUP, text('hello'))
    await sceneMaker.pokeUser(USER.id, BOT.id, GROUP.id)
    await sceneMaker.requestJoinGroup(GROUP.id, '30003', 'let me in')
    const [m, n, r] = chat.chatLogs
    expect(m).toMatchObject({ type: 'message', isSent: true, isRead: false, isRecall: false, preview: 'hello' })
    expect(n).toMatchObject({ type: 'notice', isSent: true, isRead: false })
    expect(n).not.toHaveProperty('isRecall')
    expect(r).toMatchObject({ type: 'request', action: 'await' })
    expect(r.id).toBe(r.scene.id)
  })

  it('a group scene by another role previews with that role name', async () => {
    const { chat } = await world()
    await sceneMaker.sendGroupMessage(BOT, GROUP, text('from bot'))
    expect(chat.chatLogs[0].preview).toBe('Bot: from bot')
  })

  it('fails for an unknown scene type and appends nothing', async () => {
    const { chat } = await world()
    const scene = { ...sceneMaker.createScene('notice'), type: 'weird', detail_type: 'x' } as unknown as Scene
    await expect(chat.appendScene(scene)).rejects.toThrow('unknown scene type')
    expect(chat.chatLogs).toHaveLength(0)
  })

  it('places an entry behind a given one, and at the end when that one is unknown', async () => {
    const { chat } = await world()
    const a = await sceneMaker.pokeUser(USER.id, BOT.id)
    const b = await sceneMaker.pokeUser(USER.id, BOT.id)
    const c = { ...sceneMaker.createScene('notice'), detail_type: 'friend_poke', chat_type: 'private', sender_id: USER.id, receiver_id: BOT.id, user_id: USER.id, target_id: BOT.id } as Scene
    await chat.appendScene(c, a.id)
    const d = { ...c, id: 'd' } as Scene
    await chat.appendScene(d, 'nope')
    expect(chat.chatLogs.map((e) => e.id)).toEqual([a.id, c.id, b.id, 'd'])
  })
})

describe('lookups', () => {
  it('private chat logs are those between the chosen user and bot, whatever chat id is passed', async () => {
    const { chat } = await world()
    const carol: ChatTarget = { type: 'user', id: '30003', name: 'Carol', avatar: '' }
    const a = await sceneMaker.sendPrivateMessage(USER, BOT, text('1'))
    await sceneMaker.sendPrivateMessage(carol, BOT, text('2'))
    const c = await sceneMaker.pokeUser(BOT.id, BOT.id)
    const g = await sceneMaker.sendGroupMessage(USER, GROUP, text('3'))
    const ids = (type: string, id?: string) => chat.getChatLogs(type, id).map((e) => e.id)
    expect(ids('private', BOT.id)).toEqual([a.id, c.id])
    expect(ids('private', 'anything')).toEqual([a.id, c.id])
    expect(ids('private', '')).toEqual([])
    expect(ids('private')).toEqual([])
    expect(ids('', BOT.id)).toEqual([])
    expect(ids('group', GROUP.id)).toEqual([g.id])
    expect(ids('group', 'other')).toEqual([])
  })

  it('group logs include notices; getChat filters by type; getMessage finds messages only', async () => {
    const { chat } = await world()
    const m = await sceneMaker.sendGroupMessage(USER, GROUP, text('x'))
    const n = await sceneMaker.recallMessage(m.message_id, USER.id)
    expect(chat.getChatLogs('group', GROUP.id).map((e) => e.id)).toEqual([m.id, n.id])
    expect(chat.getChat(n.id)?.id).toBe(n.id)
    expect(chat.getChat(n.id, 'request')).toBeUndefined()
    // The recall notice carries the same message id; only the message is a message entry.
    expect(chat.getMessage(m.message_id)?.id).toBe(m.id)
    expect(chat.getMessage('99999')).toBeUndefined()
  })
})
