// The database "pondle": the only durable store of the simulated world.
import Dexie, { liveQuery, type Observable, type Table, type Transaction } from 'dexie'
import { getCurrentScope, onScopeDispose, shallowRef, type ShallowRef } from 'vue'
import { unixNow } from '@/shell/utils'
import type { FileRecord, FriendRecord, GroupRecord, MemberRecord, UserRecord } from './records'

export const DATABASE_NAME = 'pondle'

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Row = Record<string, any>

const isAbsent = (v: unknown) => v === undefined || v === null

/**
 * Rewrites every row of `table` with `convert`. A row whose key changes (a
 * number becoming text) moves to the new key. When a row already sits under
 * that key the two are merged before converting, the unmoved row's fields
 * winning, instead of letting the constraint error abort the whole upgrade.
 */
async function rewriteRows(tx: Transaction, tableName: string, keyOf: (row: Row) => unknown[], convert: (row: Row) => Row) {
  const table = tx.table(tableName)
  const rows: Row[] = await table.toArray()
  const byKey = new Map<string, Row[]>()
  let moved = false
  for (const row of rows) {
    const before = keyOf(row)
    const after = keyOf(convert(row))
    const key = JSON.stringify(after)
    const same = before.every((k, i) => k === after[i])
    moved ||= !same
    const list = byKey.get(key) ?? []
    if (same) list.unshift(row)
    else list.push(row)
    byKey.set(key, list)
  }
  const out: Row[] = []
  for (const [key, list] of byKey) {
    if (list.length > 1) console.warn(`Upgrade of "${tableName}": ${list.length} rows share the key ${key}; merged into one`)
    out.push(convert(Object.assign({}, ...[...list].reverse())))
  }
  if (moved) await table.clear()
  await table.bulkPut(out)
}

function toText(v: unknown): string {
  return typeof v === 'string' ? v : String(v)
}

export function convertUserV2(row: Row): Row {
  const u: Row = { ...row, id: toText(row.id) }
  if (isAbsent(u.sex)) u.sex = 'unknown'
  if (!isAbsent(u.birthday)) u.birthdate = u.birthday
  delete u.birthday
  for (const k of ['location', 'hometown', 'sign', 'qid']) if (isAbsent(u[k])) u[k] = ''
  for (const k of ['level', 'loginDays']) if (isAbsent(u[k])) u[k] = 0
  return u
}

export function convertFriendV2(row: Row): Row {
  return { ...row, userId: toText(row.userId), friendId: toText(row.friendId) }
}

export function convertGroupV2(row: Row, now: number): Row {
  const g: Row = { ...row, id: toText(row.id) }
  if (isAbsent(g.time)) g.time = now
  if (isAbsent(g.intro)) g.intro = ''
  if (isAbsent(g.level)) g.level = 1
  // A stored whole-group ban is kept: clearing it would silently unmute groups.
  g.wholeBanned = row.wholeBanned === true || (typeof row.wholeBanned === 'number' && row.wholeBanned !== 0)
  return g
}

export function convertMemberV2(row: Row, now: number): Row {
  const m: Row = { ...row, groupId: toText(row.groupId), userId: toText(row.userId) }
  delete m.rank
  delete m.lastSentTime
  if (isAbsent(m.joinTime)) m.joinTime = now
  if (isAbsent(m.titleExpireTime)) m.titleExpireTime = 0
  if (isAbsent(m.banExpireTime)) m.banExpireTime = 0
  return m
}

async function upgradeToV2(tx: Transaction) {
  const now = unixNow()
  await rewriteRows(tx, 'users', (r) => [r.id], convertUserV2)
  await rewriteRows(tx, 'friends', (r) => [r.userId, r.friendId], convertFriendV2)
  await rewriteRows(tx, 'groups', (r) => [r.id], (r) => convertGroupV2(r, now))
  await rewriteRows(tx, 'members', (r) => [r.groupId, r.userId], (r) => convertMemberV2(r, now))
}

async function upgradeToV4(tx: Transaction) {
  await tx.table('users').toCollection().modify((u: Row) => {
    if (isAbsent(u.lastUseTime)) u.lastUseTime = 0
  })
  await tx.table('groups').toCollection().modify((g: Row) => {
    if (isAbsent(g.lastMessageTime)) g.lastMessageTime = 0
  })
}

type CacheKey = string | readonly string[]

/** Above this many remembered keys a table's cache starts over, so unknown ids asked for by a bot cannot grow it without end. */
const CACHE_LIMIT = 10000

/**
 * Remembered primary-key reads of one table. Every write to the table, made
 * through this database in any transaction, forgets everything remembered
 * and makes reads still under way forget what they bring back: a write is
 * seen before it commits, so nothing that it may abort is ever remembered,
 * and a read that starts after it waits in IndexedDB for its end. Reads
 * inside a transaction go to the table itself: they may see writes that have
 * not committed.
 */
export class CachedReads<T, K extends CacheKey> {
  private rows = new Map<string, T | null>()
  private generation = 0

  constructor(private readonly table: () => Table<T, K>) {}

  forget(): void {
    this.rows.clear()
    this.generation++
  }

  /** The row of `key` as `Table.get` answers it; each call hands out its own copy. */
  async get(key: K): Promise<T | undefined> {
    const text = cacheKeyText(key)
    if (text === undefined || Dexie.currentTransaction) return this.table().get(key)
    const hit = this.rows.get(text)
    if (hit !== undefined) return hit === null ? undefined : { ...hit }
    const generation = this.generation
    const row = await this.table().get(key)
    if (generation === this.generation) {
      if (this.rows.size >= CACHE_LIMIT) this.rows.clear()
      this.rows.set(text, row === undefined ? null : { ...row })
    }
    return row
  }
}

function cacheKeyText(key: CacheKey): string | undefined {
  if (typeof key === 'string') return key
  if (Array.isArray(key) && key.every((k) => typeof k === 'string')) return JSON.stringify(key)
  return undefined
}

export class AppDatabase extends Dexie {
  declare users: Table<UserRecord, string>
  declare friends: Table<FriendRecord, [string, string]>
  declare groups: Table<GroupRecord, string>
  declare members: Table<MemberRecord, [string, string]>
  declare files: Table<FileRecord, string>

  /** Primary-key reads of the world tables, remembered between writes. */
  readonly cached = {
    users: new CachedReads<UserRecord, string>(() => this.users),
    friends: new CachedReads<FriendRecord, [string, string]>(() => this.friends),
    groups: new CachedReads<GroupRecord, string>(() => this.groups),
    members: new CachedReads<MemberRecord, [string, string]>(() => this.members),
  }

  constructor(name = DATABASE_NAME) {
    super(name)
    this.version(2)
      .stores({
        users: 'id',
        friends: '[userId+friendId], userId, friendId',
        groups: 'id',
        members: '[groupId+userId], groupId, userId',
      })
      .upgrade(upgradeToV2)
    this.version(3).stores({ files: 'id, sha256' })
    this.version(4).stores({}).upgrade(upgradeToV4)
    this.cascadeDeletes()
    this.forgetOnWrites()
  }

  private forgetTable(name: string): void {
    const cache = (this.cached as Record<string, { forget(): void } | undefined>)[name]
    if (cache) cache.forget()
  }

  private forgetAll(): void {
    for (const cache of Object.values(this.cached)) cache.forget()
  }

  // Every write request, whatever made it (put, update, modify, delete,
  // clear, an upgrade), passes here when it is issued and again when it has
  // settled. A change made elsewhere (another window's instance) arrives as
  // a storage mutation; opening anew (after a close or deletion) starts over.
  private forgetOnWrites() {
    this.use({
      stack: 'dbcore',
      name: 'cachedReads',
      create: (down) => ({
        ...down,
        table: (name) => {
          const table = down.table(name)
          return {
            ...table,
            mutate: (req) => {
              this.forgetTable(name)
              return table.mutate(req).finally(() => this.forgetTable(name))
            },
          }
        },
      }),
    })
    this.on('ready', () => this.forgetAll())
    this.on('close', () => this.forgetAll())
    Dexie.on('storagemutated', (parts) => {
      const prefix = `idb://${this.name}/`
      for (const part of Object.keys(parts)) {
        if (part.startsWith(prefix)) this.forgetTable(part.slice(prefix.length).split('/')[0])
      }
    })
  }

  close(options?: { disableAutoOpen: boolean }): void {
    this.forgetAll()
    super.close(options)
  }

  // Deleting a role or a group also deletes the friendship and membership
  // rows that name it, so no list reader meets a row whose user or group is
  // gone. Done here, not in the callers, so every path that deletes gets it.
  private cascadeDeletes() {
    const deleteUser = this.users.delete.bind(this.users)
    const deleteGroup = this.groups.delete.bind(this.groups)
    this.users.delete = (id: string) =>
      this.transaction('rw', this.users, this.friends, this.members, async () => {
        await this.friends.where('userId').equals(id).delete()
        await this.friends.where('friendId').equals(id).delete()
        await this.members.where('userId').equals(id).delete()
        await deleteUser(id)
      })
    this.groups.delete = (id: string) =>
      this.transaction('rw', this.groups, this.members, async () => {
        await this.members.where('groupId').equals(id).delete()
        await deleteGroup(id)
      })
  }
}

/** The one database of the application, opened on first use. */
export const db = new AppDatabase()

/** Runs `query` now and again after every committed write that touches what it read. */
export function observeQuery<T>(query: () => T | Promise<T>): Observable<T> {
  return liveQuery(query)
}

/**
 * An observed query as a reactive value for components and stores: holds
 * `initial` until the first result; unsubscribes when the calling scope ends.
 */
export function useObservedQuery<T, I = T>(query: () => T | Promise<T>, initial: I): ShallowRef<T | I> {
  const value = shallowRef<T | I>(initial)
  const sub = observeQuery(query).subscribe({
    next: (v) => (value.value = v),
    error: (e) => console.error(e),
  })
  if (getCurrentScope()) onScopeDispose(() => sub.unsubscribe())
  return value
}
