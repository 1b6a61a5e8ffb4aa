// The world the engine tests run in: fake host and driver, fresh stores with
// the version 11 engine active, and a small cast of roles and groups.
import { db } from '@/sim/db'
import { registerDrivers, type Adapter, type Driver, type DriverRegistry } from '@/sim/adapter'
import { useChatStore } from '@/sim/chatlog'
import { newFriendRecord, newGroupRecord, newMemberRecord, newUserRecord, type GroupRole } from '@/sim/records'
import { useAdapterStore } from '@/sim/stores/adapter'
import { useStateStore } from '@/sim/stores/state'
import { useConnectSettingsStore, type ConnectSettingsFields } from '@/connection/settings'
import { getContact } from '@/sim/model'
import { OneBotV11Adapter } from '@/onebot/v11'
import { activateStoreContainer } from '../shell/store-container'
import { installFakeHost, type FakeHost } from './fake-host'

/** Connects at once and records every push. */
export class FakeDriver implements Driver {
  static last?: FakeDriver
  readonly pushes: Record<string, unknown>[] = []
  running = false

  constructor(readonly adapter: Adapter) {
    FakeDriver.last = this
  }

  async run(): Promise<void> {
    this.running = true
    this.adapter.state.isConnected = true
    await this.adapter.onConnect()
  }

  async stop(): Promise<void> {
    this.running = false
    this.adapter.state.isConnected = false
  }

  async send(event: unknown): Promise<boolean> {
    if (!this.running) return false
    this.pushes.push(event as Record<string, unknown>)
    return true
  }

  /** Pushes other than meta events. */
  events(): Record<string, unknown>[] {
    return this.pushes.filter((e) => e.post_type !== 'meta_event')
  }
}

export const BOT = '10001'
export const ALICE = '20002'
export const BOB = '20003'
export const CAROL = 'carol9x'
/** Bot owner, Alice admin, Bob and Carol members. */
export const G1 = '40001'
/** Alice owner, bot member. */
export const G2 = '40002'
/** Alice owner; the bot is not in it. */
export const G3 = '40003'

const BIRTH_20Y = () => {
  const d = new Date()
  d.setFullYear(d.getFullYear() - 20)
  d.setDate(d.getDate() - 3)
  return Math.round(d.getTime() / 1000)
}

async function seed() {
  const alice = { ...newUserRecord(ALICE, 'Alice'), sex: 'female', birthdate: BIRTH_20Y(), location: 'Town' }
  await db.users.bulkAdd([newUserRecord(BOT, 'Bot'), alice, { ...newUserRecord(BOB, 'Bob'), sex: '' }, newUserRecord(CAROL, 'Carol')])
  await db.friends.bulkAdd([newFriendRecord(BOT, ALICE, 'ally'), newFriendRecord(ALICE, BOT), newFriendRecord(BOT, CAROL)])
  await db.groups.bulkAdd([newGroupRecord(G1, 'One'), newGroupRecord(G2, 'Two'), newGroupRecord(G3, 'Three')])
  const m = (g: string, u: string, role: GroupRole) => newMemberRecord(g, u, role)
  await db.members.bulkAdd([
    m(G1, BOT, 'owner'),
    { ...m(G1, ALICE, 'admin'), card: 'Al', title: 'boss', level: 3 },
    m(G1, BOB, 'member'),
    m(G1, CAROL, 'member'),
    m(G2, ALICE, 'owner'),
    m(G2, BOT, 'member'),
    m(G3, ALICE, 'owner'),
  ])
}

export interface World {
  host: FakeHost
  engine: OneBotV11Adapter
  driver: FakeDriver
  chat: ReturnType<typeof useChatStore>
  state: ReturnType<typeof useStateStore>
  settings: ReturnType<typeof useConnectSettingsStore>
}

const settle = async (n = 5) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0))
}

export interface WorldOptions {
  /** Drivers to register instead of the recording fake. */
  drivers?: DriverRegistry
  /** Connection settings in place before the bot is chosen. */
  settings?: Partial<ConnectSettingsFields>
}

/** Fresh stores and database; the bot chosen and connected through the fake driver. */
export async function makeWorld(options: WorldOptions = {}): Promise<World> {
  localStorage.clear()
  await Promise.all(db.tables.map((t) => t.clear()))
  const host = installFakeHost()
  FakeDriver.last = undefined
  registerDrivers(options.drivers ?? Object.freeze({ websocketClient: FakeDriver }))
  activateStoreContainer()
  await seed()
  const settings = useConnectSettingsStore()
  Object.assign(settings, options.settings ?? {})
  const state = useStateStore()
  const chat = useChatStore()
  const engine = useAdapterStore().bot as OneBotV11Adapter
  if (!(engine instanceof OneBotV11Adapter)) throw new Error('the version 11 engine is not the active one')
  await state.whenRestored()
  state.user = { ...(await getContact('user', ALICE)), isBot: false }
  state.bot = { ...(await getContact('user', BOT)), isBot: true }
  await settle()
  await engine.startup()
  const driver = FakeDriver.last as FakeDriver | undefined
  if (!driver && !options.drivers) throw new Error('no driver was made')
  return { host, engine, driver: driver!, chat, state, settings }
}

/** One action frame through the engine, as the driver hands it over. */
export function call(world: World, action: string, params?: unknown) {
  return world.engine.actionHandle({ action, params, echo: 'e' }) as Promise<{ status: string; retcode: number; data: any }>
}
