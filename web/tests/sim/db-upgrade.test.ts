// Opens a database written by the first schema version with the app's `db`
// and checks every converted row.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import Dexie from 'dexie'
import { AppDatabase, db } from '@/sim/db'

const NOW = 1_700_000_000

const v1Stores = {
  users: 'id',
  friends: '[userId+friendId], userId, friendId',
  groups: 'id',
  members: '[groupId+userId], groupId, userId',
}

const v1 = {
  users: [
    { id: 123, name: 'Alice', birthday: 946684800, sex: 'female', level: 5 },
    { id: 456, name: 'Bob', location: null, qid: null, loginDays: null },
    { id: '789', name: 'Carol', sign: 'hi', hometown: 'Town', loginDays: 3, lastUseTime: 55 },
    // The same role under a number and under text: must merge, not abort the upgrade.
    { id: 321, name: 'number', qid: 'from-number' },
    { id: '321', name: 'text' },
  ],
  friends: [
    { userId: 123, friendId: 456, remark: 'bob' },
    { userId: 456, friendId: 123, remark: '' },
    { userId: '789', friendId: '123', remark: 'al' },
  ],
  groups: [
    { id: 10001, name: 'Muted', wholeBanned: true, intro: null, maxMemberCount: 200 },
    { id: '20002', name: 'Open', time: 1600000000, intro: 'x', level: 3, wholeBanned: false, lastMessageTime: 42 },
    { id: 30003, name: 'Plain', time: 1500000000 },
  ],
  members: [
    { groupId: 10001, userId: 123, role: 'owner', card: 'A', rank: 1, lastSentTime: 5 },
    { groupId: 10001, userId: 456, role: 'member', joinTime: 1500000000, titleExpireTime: null, banExpireTime: 99 },
    { groupId: '20002', userId: '789', role: 'admin', joinTime: 1400000000, titleExpireTime: 7, banExpireTime: 0 },
  ],
}

const sortBy = <T>(rows: T[], key: (r: T) => string) => [...rows].sort((a, b) => key(a).localeCompare(key(b)))

beforeAll(async () => {
  vi.spyOn(Date, 'now').mockReturnValue(NOW * 1000)
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  const old = new Dexie('pondle')
  old.version(1).stores(v1Stores)
  await old.open()
  for (const [table, rows] of Object.entries(v1)) await old.table(table).bulkAdd(rows)
  old.close()
  await db.open()
})
afterAll(() => {
  db.close()
  vi.restoreAllMocks()
})

describe('upgrade from version 1', () => {
  it('reaches version 4 with the files table', () => {
    expect(db.verno).toBe(4)
    expect(db.tables.map((t) => t.name).sort()).toEqual(['files', 'friends', 'groups', 'members', 'users'])
  })

  it('converts every user', async () => {
    expect(sortBy(await db.users.toArray(), (u) => u.id)).toEqual([
      {
        id: '123', name: 'Alice', sex: 'female', birthdate: 946684800, location: '', hometown: '', sign: '', qid: '',
        level: 5, loginDays: 0, lastUseTime: 0,
      },
      {
        id: '321', name: 'text', sex: 'unknown', location: '', hometown: '', sign: '', qid: 'from-number',
        level: 0, loginDays: 0, lastUseTime: 0,
      },
      {
        id: '456', name: 'Bob', sex: 'unknown', location: '', hometown: '', sign: '', qid: '',
        level: 0, loginDays: 0, lastUseTime: 0,
      },
      {
        id: '789', name: 'Carol', sex: 'unknown', location: '', hometown: 'Town', sign: 'hi', qid: '',
        level: 0, loginDays: 3, lastUseTime: 55,
      },
    ])
  })

  it('converts every friendship entry', async () => {
    expect(sortBy(await db.friends.toArray(), (f) => f.userId + f.friendId)).toEqual([
      { userId: '123', friendId: '456', remark: 'bob' },
      { userId: '456', friendId: '123', remark: '' },
      { userId: '789', friendId: '123', remark: 'al' },
    ])
  })

  it('converts every group and keeps a whole-group ban', async () => {
    expect(sortBy(await db.groups.toArray(), (g) => g.id)).toEqual([
      { id: '10001', name: 'Muted', time: NOW, intro: '', level: 1, maxMemberCount: 200, wholeBanned: true, lastMessageTime: 0 },
      { id: '20002', name: 'Open', time: 1600000000, intro: 'x', level: 3, wholeBanned: false, lastMessageTime: 42 },
      { id: '30003', name: 'Plain', time: 1500000000, intro: '', level: 1, wholeBanned: false, lastMessageTime: 0 },
    ])
  })

  it('converts every member', async () => {
    expect(sortBy(await db.members.toArray(), (m) => m.groupId + m.userId)).toEqual([
      { groupId: '10001', userId: '123', role: 'owner', card: 'A', joinTime: NOW, titleExpireTime: 0, banExpireTime: 0 },
      { groupId: '10001', userId: '456', role: 'member', joinTime: 1500000000, titleExpireTime: 0, banExpireTime: 99 },
      { groupId: '20002', userId: '789', role: 'admin', joinTime: 1400000000, titleExpireTime: 7, banExpireTime: 0 },
    ])
  })

  it('finds converted rows by their text keys and indexes', async () => {
    expect((await db.users.get('123'))?.name).toBe('Alice')
    expect(await db.users.get(123 as unknown as string)).toBeUndefined()
    expect(await db.members.where({ groupId: '10001' }).count()).toBe(2)
    expect((await db.friends.where({ userId: '456' }).first())?.friendId).toBe('123')
  })
})

describe('upgrade from version 3', () => {
  it('keeps set times and fills absent ones with 0', async () => {
    const name = 'pondle-v3-fixture'
    const old = new Dexie(name)
    old.version(3).stores({ ...v1Stores, files: 'id, sha256' })
    await old.open()
    await old.table('users').bulkAdd([
      { id: 'u1', name: 'one', lastUseTime: 1234 },
      { id: 'u2', name: 'two', lastUseTime: null },
      { id: 'u3', name: 'three' },
    ])
    await old.table('groups').bulkAdd([
      { id: 'g1', name: 'one', lastMessageTime: 99 },
      { id: 'g2', name: 'two' },
    ])
    await old.table('files').add({ id: 'f', name: 'n', size: 1, sha256: 'ab' })
    old.close()

    const app = new AppDatabase(name)
    const users = await app.users.toArray()
    expect(Object.fromEntries(users.map((u) => [u.id, u.lastUseTime]))).toEqual({ u1: 1234, u2: 0, u3: 0 })
    const groups = await app.groups.toArray()
    expect(Object.fromEntries(groups.map((g) => [g.id, g.lastMessageTime]))).toEqual({ g1: 99, g2: 0 })
    // Version 2's conversion does not run again on a version 3 database.
    expect(users.find((u) => u.id === 'u3')).toEqual({ id: 'u3', name: 'three', lastUseTime: 0 })
    expect(await app.files.get({ sha256: 'ab' })).toEqual({ id: 'f', name: 'n', size: 1, sha256: 'ab' })
    app.close()
  })
})
