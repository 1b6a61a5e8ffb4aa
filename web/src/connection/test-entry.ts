// World operations and the chat log for end-to-end tests, on
// `window.__PONDLE_TEST__.sim`. Active only when the host runs under WebDriver
// automation; otherwise this module does nothing and loads nothing.
import '@/host/core'

export interface SimSetup {
  /** Connection settings to lay over the current ones before the bot is chosen. */
  settings?: Record<string, unknown>
  bot: { id: string; name: string }
  user: { id: string; name: string }
  group: { id: string; name: string }
}

export interface SimLogEntry {
  id: string
  type: string
  chat_type?: string
  sender_id?: string
  receiver_id?: string
  message_id?: string
  text?: string
  isSent: boolean
}

async function modules() {
  const [{ useConnectSettingsStore }, { useStateStore }, { useAdapterStore }, { useChatStore }, { db }, records, { SceneMaker }, { createSegment }, { getContact }, { logInfo }] =
    await Promise.all([
      import('@/connection/settings'),
      import('@/sim/stores/state'),
      import('@/sim/stores/adapter'),
      import('@/sim/chatlog'),
      import('@/sim/db'),
      import('@/sim/records'),
      import('@/sim/operations'),
      import('@/sim/segments'),
      import('@/sim/model'),
      import('@/shell/log'),
    ])
  return { useConnectSettingsStore, useStateStore, useAdapterStore, useChatStore, db, records, SceneMaker, createSegment, getContact, logInfo }
}

const sim = {
  /** Writes the roles, the group and its members, applies the settings and chooses the user and the bot (which connects). */
  async setup(world: SimSetup): Promise<void> {
    const m = await modules()
    const settings = m.useConnectSettingsStore()
    if (world.settings) settings.$patch(world.settings)
    await settings.tokenLoaded
    const { bot, user, group } = world
    await m.db.users.bulkPut([m.records.newUserRecord(bot.id, bot.name), m.records.newUserRecord(user.id, user.name)])
    await m.db.groups.put({ ...m.records.newGroupRecord(group.id, group.name), memberCount: 2 })
    await m.db.members.bulkPut([
      m.records.newMemberRecord(group.id, bot.id, 'owner'),
      m.records.newMemberRecord(group.id, user.id, 'member'),
    ])
    const state = m.useStateStore()
    await state.whenRestored()
    await state.refreshUser(user.id)
    await state.refreshBot(bot.id)
  },

  /** The connection flag and whether the active engine has a driver. */
  async status(): Promise<{ isConnected: boolean; running: boolean }> {
    const m = await modules()
    const state = m.useStateStore()
    return { isConnected: state.isConnected, running: m.useAdapterStore().bot.driver !== undefined }
  },

  /** The chosen user sends a text to the group; answers the new message id. */
  async sendGroupText(groupId: string, text: string): Promise<string> {
    const m = await modules()
    const state = m.useStateStore()
    if (!state.user) throw new Error('no user chosen')
    const group = await m.getContact('group', groupId)
    const scene = await new m.SceneMaker().sendGroupMessage(state.user, group, [m.createSegment('text', { text })])
    return scene.message_id
  },

  /** The chat log, flattened to what a test compares. */
  async chatLog(): Promise<SimLogEntry[]> {
    const m = await modules()
    return m.useChatStore().chatLogs.map((e) => {
      const s = e.scene as unknown as Record<string, unknown>
      return {
        id: e.id,
        type: e.type,
        chat_type: s.chat_type as string | undefined,
        sender_id: s.sender_id as string | undefined,
        receiver_id: s.receiver_id as string | undefined,
        message_id: s.message_id as string | undefined,
        text: s.plain_message as string | undefined,
        isSent: e.isSent,
      }
    })
  },

  /**
   * Runs `count` copies of an action request straight through the active
   * engine, `window` at a time, without the connection: what the engine
   * alone costs. Answers requests per second and how many were not "ok".
   * The engine's log records do not wait for the host, and without a
   * connection nothing holds the next request back: the time runs until the
   * host has taken the last of them.
   */
  async engineRate(request: { action: string; params?: unknown }, count: number, window: number): Promise<{ rate: number; failed: number }> {
    const m = await modules()
    const engine = m.useAdapterStore().bot
    let next = 0
    let failed = 0
    const worker = async () => {
      while (next < count) {
        next++
        const r = (await engine.actionHandle({ ...request })) as { status?: string }
        if (r?.status !== 'ok') failed++
      }
    }
    const t = performance.now()
    await Promise.all(Array.from({ length: Math.max(1, window) }, worker))
    // The host takes records in order: this one is answered after all the others.
    await m.logInfo(`engine rate: ${count} ${request.action}`)
    return { rate: count / ((performance.now() - t) / 1000), failed }
  },

  /** Stops the active engine's driver (as an engine shutdown does). */
  async shutdown(): Promise<void> {
    const m = await modules()
    await m.useAdapterStore().bot.shutdown()
  },
}

export type SimTestApi = typeof sim

if (typeof window !== 'undefined' && window.__PONDLE_INTERNALS__?.automation) {
  const w = window as unknown as { __PONDLE_TEST__?: Record<string, unknown> }
  w.__PONDLE_TEST__ ??= {}
  w.__PONDLE_TEST__.sim = sim
}
