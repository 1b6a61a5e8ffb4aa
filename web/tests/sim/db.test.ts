import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { effectScope } from 'vue'
import { AppDatabase, DATABASE_NAME, db as appDb, observeQuery, useObservedQuery } from '@/sim/db'
import { newFriendRecord, newGroupRecord, newMemberRecord, newUserRecord } from '@/sim/records'

let seq = 0
let db: AppDatabase

beforeEach(() => {
  db = new AppDatabase(`pondle-test-${++seq}`)
})
afterEach(async () => {
  await db.delete()
})

async function seedWorld() {
  await db.users.bulkAdd([newUserRecord('alice1', 'Alice'), newUserRecord('bob222', 'Bob'), newUserRecord('carol3', 'Carol')])
  await db.friends.bulkAdd([
    newFriendRecord('alice1', 'bob222', 'b'),
    newFriendRecord('bob222', 'alice1'),
    newFriendRecord('bob222', 'carol3'),
    newFriendRecord('carol3', 'bob222'),
  ])
  await db.groups.bulkAdd([newGroupRecord('group1', 'One'), newGroupRecord('group2', 'Two')])
  await db.members.bulkAdd([
    newMemberRecord('group1', 'alice1', 'owner'),
    newMemberRecord('group1', 'bob222', 'member'),
    newMemberRecord('group2', 'bob222', 'owner'),
    newMemberRecord('group2', 'carol3', 'admin'),
  ])
}

describe('a first launch', () => {
  it('creates the version 4 form with its keys and indexes and no rows', async () => {
    await db.open()
    expect(db.verno).toBe(4)
    const schema = Object.fromEntries(
      db.tables.map((t) => [t.name, [t.schema.primKey.src, ...t.schema.indexes.map((i) => i.src)].join(', ')]),
    )
    expect(schema).toEqual({
      users: 'id',
      friends: '[userId+friendId], userId, friendId',
      groups: 'id',
      members: '[groupId+userId], groupId, userId',
      files: 'id, sha256',
    })
    for (const t of db.tables) expect(await t.count()).toBe(0)
  })

  it('the app database is named "pondle"', () => {
    expect(appDb.name).toBe(DATABASE_NAME)
    expect(DATABASE_NAME).toBe('pondle')
  })
})

describe('table operations', () => {
  it.each([
    ['an existing friendship entry', () => db.friends.add(newFriendRecord('alice1', 'bob222'))],
    ['an existing member', () => db.members.add(newMemberRecord('group1', 'alice1', 'member'))],
    ['an existing user', () => db.users.add(newUserRecord('alice1', 'Other'))],
  ])('adding %s fails with the constraint error and writes nothing', async (_n, add) => {
    await seedWorld()
    await expect(add()).rejects.toMatchObject({ name: 'ConstraintError' })
    expect((await db.users.get('alice1'))?.name).toBe('Alice')
    expect((await db.friends.get(['alice1', 'bob222']))?.remark).toBe('b')
    expect((await db.members.get(['group1', 'alice1']))?.role).toBe('owner')
  })

  it('updating or deleting a missing record writes nothing and reports nothing', async () => {
    await seedWorld()
    await expect(db.members.update(['group1', 'carol3'], { card: 'x' })).resolves.toBe(0)
    expect(await db.members.get(['group1', 'carol3'])).toBeUndefined()
    await expect(db.members.delete(['group9', 'nobody'])).resolves.toBeUndefined()
    expect(await db.members.count()).toBe(4)
  })

  it('update sets only the named fields', async () => {
    await seedWorld()
    await db.members.update(['group1', 'bob222'], { card: 'B' })
    expect(await db.members.get({ groupId: 'group1', userId: 'bob222' })).toMatchObject({ card: 'B', role: 'member' })
  })

  it('looks files up by digest', async () => {
    await db.files.add({ id: 'f1', name: 'a.png', size: 3, sha256: 'a'.repeat(64) })
    expect(await db.files.get({ sha256: 'b'.repeat(64) })).toBeUndefined()
    expect((await db.files.get({ sha256: 'a'.repeat(64) }))?.id).toBe('f1')
  })
})

describe('deleting cascades', () => {
  it('a user takes its friendship entries, both directions, and its memberships with it', async () => {
    await seedWorld()
    await db.users.delete('bob222')
    expect(await db.users.get('bob222')).toBeUndefined()
    expect(await db.friends.toArray()).toEqual([])
    expect((await db.members.toArray()).map((m) => `${m.groupId}/${m.userId}`).sort()).toEqual([
      'group1/alice1',
      'group2/carol3',
    ])
    expect((await db.users.toArray()).map((u) => u.id).sort()).toEqual(['alice1', 'carol3'])
  })

  it('a group takes its memberships with it and leaves the other groups', async () => {
    await seedWorld()
    await db.groups.delete('group1')
    expect((await db.groups.toArray()).map((g) => g.id)).toEqual(['group2'])
    expect((await db.members.toArray()).map((m) => `${m.groupId}/${m.userId}`).sort()).toEqual([
      'group2/bob222',
      'group2/carol3',
    ])
    expect(await db.friends.count()).toBe(4)
  })

  it('deleting a missing user or group is no error', async () => {
    await seedWorld()
    await expect(db.users.delete('nobody')).resolves.toBeUndefined()
    await expect(db.groups.delete('nogroup')).resolves.toBeUndefined()
    expect(await db.members.count()).toBe(4)
  })
})

describe('observeQuery', () => {
  it('publishes at once and again after a write that touches what it read', async () => {
    await seedWorld()
    const seen: string[][] = []
    let notify: () => void = () => {}
    const sub = observeQuery(() => db.groups.toArray()).subscribe((groups) => {
      seen.push(groups.map((g) => g.name))
      notify()
    })
    const next = () => new Promise<void>((r) => (notify = r))
    await next()
    const changed = next()
    await db.groups.update('group2', { name: 'Renamed' })
    await changed
    sub.unsubscribe()
    expect(seen).toEqual([
      ['One', 'Two'],
      ['One', 'Renamed'],
    ])
  })
})

describe('useObservedQuery', () => {
  const until = async (check: () => boolean) => {
    for (let i = 0; i < 100 && !check(); i++) await new Promise((r) => setTimeout(r, 5))
  }

  it('holds the initial value, then each result, and stops with its scope', async () => {
    await seedWorld()
    const scope = effectScope()
    const count = scope.run(() => useObservedQuery(() => db.members.count(), -1))!
    expect(count.value).toBe(-1)
    await until(() => count.value === 4)
    expect(count.value).toBe(4)
    await db.members.delete(['group1', 'bob222'])
    await until(() => count.value === 3)
    expect(count.value).toBe(3)
    scope.stop()
    await db.members.delete(['group1', 'alice1'])
    await new Promise((r) => setTimeout(r, 50))
    expect(count.value).toBe(3)
  })
})
