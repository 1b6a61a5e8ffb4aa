import { bindSimUi } from '@/sim/ui'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { db } from '@/sim/db'
import { newGroupRecord, newUserRecord } from '@/sim/records'
import { useConnectSettingsStore } from '@/connection/settings'
import { useAdapterStore } from '@/sim/stores/adapter'
import { useStateStore } from '@/sim/stores/state'
import { useChatStore } from '@/sim/chatlog'
import { sceneMaker } from '@/sim/operations'
import type { ChatTarget } from '@/sim/model'
import { FakeDriver, flush, freshWorld, type FakeHost } from './fakes'

vi.mock('@/onebot', () => import('./engines'))
bindSimUi({ toast: () => {} })

const V11 = 'OneBot.V11.Standard'
const V12 = 'OneBot.V12.Standard'
const target = (id: string, name: string, isBot = false): ChatTarget => ({ type: 'user', id, name, avatar: '', isBot })

let host: FakeHost
beforeEach(async () => {
  host = await freshWorld()
  await db.users.bulkAdd([newUserRecord('10001', 'Bot'), newUserRecord('20002', 'Alice'), newUserRecord('30003', 'Carol')])
})

async function launch(persisted?: Record<string, unknown>) {
  if (persisted) localStorage.setItem('state', JSON.stringify(persisted))
  const state = useStateStore()
  await state.whenRestored()
  await flush()
  return { state, adapters: useAdapterStore(), config: useConnectSettingsStore() }
}

const driversOf = (protocolId: string) => FakeDriver.live().filter((d) => d.adapter.protocolId === protocolId)

describe('start-up', () => {
  it('a launch with a persisted bot connects by itself; the connection flag starts false', async () => {
    const { state, adapters } = await launch({ bot: target('10001', 'Bot', true), isConnected: true })
    expect(FakeDriver.made).toHaveLength(1)
    expect(adapters.bot.driver).toBe(FakeDriver.made[0])
    expect(FakeDriver.made[0].adapter.protocolId).toBe(V11)
    expect(state.isConnected).toBe(true)
    expect(JSON.parse(localStorage.getItem('state')!)).not.toHaveProperty('isConnected')
  })

  it('a launch without a persisted bot connects nothing', async () => {
    const { state } = await launch({ pinnedOrder: ['g1'] })
    expect(FakeDriver.made).toHaveLength(0)
    expect(state.isConnected).toBe(false)
    expect(state.pinnedOrder).toEqual(['g1'])
  })

  it('the restored roles are read again: a renamed one is refreshed, a deleted one cleared', async () => {
    await db.users.update('10001', { name: 'Bot Renamed' })
    await db.users.delete('20002')
    const { state } = await launch({ bot: target('10001', 'Bot', true), user: target('20002', 'Alice') })
    expect(state.bot).toMatchObject({ id: '10001', name: 'Bot Renamed', isBot: true })
    expect(state.user).toBeUndefined()
    // One start, for the checked bot.
    expect(FakeDriver.made).toHaveLength(1)
  })

  it('a restored bot whose role is gone starts nothing', async () => {
    await db.users.delete('10001')
    const { state } = await launch({ bot: target('10001', 'Bot', true) })
    expect(state.bot).toBeUndefined()
    expect(FakeDriver.made).toHaveLength(0)
  })
})

describe('the chosen bot', () => {
  it('every replacement reboots, a refresh included; clearing stops the driver', async () => {
    const { state } = await launch()
    await state.refreshBot('10001')
    await flush()
    expect(FakeDriver.live()).toHaveLength(1)
    await state.refreshBot()
    await flush()
    expect(FakeDriver.made).toHaveLength(2)
    expect(FakeDriver.live()).toEqual([FakeDriver.made[1]])
    state.bot = undefined
    await flush()
    expect(FakeDriver.live()).toHaveLength(0)
    expect(state.isConnected).toBe(false)
  })

  it('swapping user and bot reboots, and the engine then answers as the former user', async () => {
    const { state, adapters } = await launch({ bot: target('10001', 'Bot', true), user: target('20002', 'Alice') })
    ;[state.user, state.bot] = [state.bot, state.user]
    await flush()
    expect(FakeDriver.live()).toHaveLength(1)
    expect(FakeDriver.made).toHaveLength(2)
    await adapters.bot.actionHandle({ action: 'get_status' })
    expect(host.infoLines().at(-1)).toBe('[OneBot V11 标准] 收到 20002 的请求 get_status: undefined')
  })

  it('overlapping changes of the bot leave exactly one driver', async () => {
    const { state } = await launch({ bot: target('10001', 'Bot', true) })
    FakeDriver.holdStop = true
    state.bot = target('20002', 'Alice', true)
    await flush()
    state.bot = target('30003', 'Carol', true)
    await flush()
    state.bot = target('10001', 'Bot', true)
    await flush()
    FakeDriver.holdStop = false
    for (const d of FakeDriver.made) d.releaseStop?.()
    await flush(20)
    expect(FakeDriver.live()).toHaveLength(1)
  })

  it.each([
    ['the bot chat', { type: 'user', id: '10001' }, true],
    ['a group of the same id text', { type: 'group', id: '10001' }, false],
  ] as const)('refreshing the chat target of %s sets isBot %s', async (_what, open, isBot) => {
    await db.groups.add(newGroupRecord('10001', 'Group'))
    const { state } = await launch({ bot: target('10001', 'Bot', true) })
    state.chatTarget = { ...open, name: '', avatar: '', isBot: false }
    await state.refreshChatTarget()
    expect(state.chatTarget).toMatchObject({ ...open, isBot })
  })

  it.each([
    ['refreshUser', '没有选择用户'],
    ['refreshBot', '没有选择机器人'],
  ] as const)('%s without an id and without a chosen role fails', async (fn, text) => {
    const { state } = await launch()
    await expect(state[fn]()).rejects.toThrow(text)
  })
})

describe('the engine store', () => {
  it('holds one engine of each version, version 11 first, and bot follows the setting', async () => {
    const { adapters, config } = await launch()
    expect(adapters.engines.map((e) => e.protocolId)).toEqual([V11, V12])
    expect(adapters.bot.protocolId).toBe(V11)
    config.protocol = V12
    expect(adapters.bot.protocolId).toBe(V12)
  })

  it('a switch stops the old driver before the new one is made, and the next scene goes through the new engine', async () => {
    const { state, adapters, config } = await launch({ bot: target('10001', 'Bot', true), user: target('20002', 'Alice') })
    FakeDriver.holdStop = true
    config.protocol = V12
    await flush()
    expect(FakeDriver.log).toEqual([`made ${V11}`])
    FakeDriver.holdStop = false
    FakeDriver.made[0].releaseStop!()
    await adapters.switched()
    expect(FakeDriver.log).toEqual([`made ${V11}`, `stopped ${V11}`, `made ${V12}`])
    expect(driversOf(V11)).toHaveLength(0)
    expect(driversOf(V12)).toHaveLength(1)

    await sceneMaker.sendPrivateMessage(state.user!, state.bot!, [{ type: 'text', data: { text: 'hi' } }])
    const entry = useChatStore().chatLogs.at(-1)!
    expect(entry.event).toMatchObject({ engine: 'v12', kind: 'message.private' })
    expect(entry.isSent).toBe(true)
    expect(driversOf(V12)[0].pushes).toEqual([entry.event])

    await state.refreshBot('30003')
    await flush()
    expect(FakeDriver.log.slice(3)).toEqual([`stopped ${V12}`, `made ${V12}`])
  })

  it('a protocol that names no engine fails every use of bot and leaves no engine running', async () => {
    const { adapters, config } = await launch({ bot: target('10001', 'Bot', true) })
    config.protocol = 'OneBot.V13.Standard'
    await flush()
    await adapters.switched()
    expect(() => adapters.bot).toThrow('Protocol must be specified.')
    expect(() => adapters.bot).toThrow('Protocol must be specified.')
    expect(FakeDriver.live()).toHaveLength(0)
    expect(adapters.activeEngine()).toBeUndefined()
    config.protocol = V11
    await nextTick()
    await adapters.switched()
    expect(driversOf(V11)).toHaveLength(1)
  })
})

describe('the chat route', () => {
  async function withRouter() {
    const { createApp, defineComponent } = await import('vue')
    const { createMemoryHistory, createRouter } = await import('vue-router')
    const { createStoreContainer } = await import('@/shell/persist')
    const { setActivePinia } = await import('pinia')
    const Empty = defineComponent({ render: () => null })
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [{ path: '/chat', component: Empty, children: [{ path: ':chatType/:chatId', component: Empty }] }],
    })
    const pinia = createStoreContainer()
    createApp(Empty).use(pinia).use(router)
    setActivePinia(pinia)
    bindSimUi({ router })
    await router.push('/chat')
    return router
  }

  it('opening a group route makes it the target; clearing the target returns to /chat', async () => {
    await db.groups.add(newGroupRecord('555555', 'Fives'))
    const router = await withRouter()
    const { state } = await launch({ bot: target('10001', 'Bot', true) })
    await router.push('/chat/group/555555')
    await flush()
    expect(state.chatTarget).toMatchObject({ type: 'group', id: '555555', name: 'Fives', isBot: false })
    await router.push('/chat/user/10001')
    await flush()
    expect(state.chatTarget).toMatchObject({ type: 'user', id: '10001', isBot: true })
    state.chatTarget = undefined
    await flush()
    expect(router.currentRoute.value.fullPath).toBe('/chat')
    bindSimUi({ router: undefined })
  })
})
