// The remembered record reads must never answer with a row that the database
// no longer holds: every kind of write, aborted transactions, reads racing
// writes, other instances of the database, and what the bot sees afterwards.
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import Dexie from 'dexie'
import { AppDatabase, db } from '@/sim/db'
import { sceneMaker } from '@/sim/operations'
import { newGroupRecord, newMemberRecord, newUserRecord } from '@/sim/records'
import type { MessageSegment } from '@/sim/segments'
import { getContact } from '@/sim/model'
import { ALICE, BOB, BOT, call, G1, G2, makeWorld, type World } from '../onebot-v11/world'

let w: World
beforeEach(async () => {
  w = await makeWorld()
})

const text = (t: string): MessageSegment[] => [{ type: 'text', data: { text: t } }]
const events = () => w.driver.events() as Array<Record<string, any>>
const lastEvent = () => events().at(-1)!
// The bot's own messages are not pushed to it; the chat log has them.
const lastPlain = () => (w.chat.chatLogs.at(-1)!.scene as { plain_message?: string }).plain_message
const warm = async () => {
  await db.cached.users.get(BOB)
  await db.cached.groups.get(G1)
  await db.cached.members.get([G1, BOB])
  await db.cached.friends.get([BOT, ALICE])
}

describe('every kind of write is seen by the next read', () => {
  type Write = [string, () => Promise<unknown>]
  const writes: Write[] = [
    ['put', () => db.users.put({ ...newUserRecord(BOB, 'Bobby') })],
    ['update', () => db.users.update(BOB, { name: 'Bobby' })],
    ['bulkPut', () => db.users.bulkPut([newUserRecord(BOB, 'Bobby')])],
    ['modify', () => db.users.where('id').equals(BOB).modify({ name: 'Bobby' })],
    ['delete', () => db.users.delete(BOB)],
    ['bulkDelete', () => db.users.bulkDelete([BOB])],
    ['where().delete()', () => db.users.where('id').equals(BOB).delete()],
    ['clear', () => db.users.clear()],
    ['a transaction', () => db.transaction('rw', db.users, async () => db.users.update(BOB, { name: 'Bobby' }))],
  ]
  it.each(writes)('%s', async (_, write) => {
    expect((await db.cached.users.get(BOB))?.name).toBe('Bob')
    await write()
    expect(await db.cached.users.get(BOB)).toEqual(await db.users.get(BOB))
  })

  it('an added row that was absent before', async () => {
    expect(await db.cached.users.get('55555')).toBeUndefined()
    await db.users.add(newUserRecord('55555', 'New'))
    expect((await db.cached.users.get('55555'))?.name).toBe('New')
  })

  it.each([
    ['a group deletion', () => db.groups.delete(G1)],
    ['a user deletion', () => db.users.delete(BOB)],
  ])('memberships removed by %s are gone', async (_, write) => {
    await warm()
    await write()
    expect(await db.cached.members.get([G1, BOB])).toBeUndefined()
  })
})

describe('transactions and races', () => {
  it('a write in a transaction that fails leaves the old row', async () => {
    await warm()
    const failing = db.transaction('rw', db.users, db.members, async () => {
      await db.users.update(BOB, { name: 'Ghost' })
      await db.members.delete([G1, BOB])
      // Inside the transaction its own writes are seen.
      expect((await db.cached.users.get(BOB))?.name).toBe('Ghost')
      expect(await db.cached.members.get([G1, BOB])).toBeUndefined()
      throw new Error('abort')
    })
    // A read started meanwhile waits for the outcome.
    const meanwhile = db.cached.users.get(BOB)
    await expect(failing).rejects.toThrow('abort')
    expect((await meanwhile)?.name).toBe('Bob')
    expect((await db.cached.users.get(BOB))?.name).toBe('Bob')
    expect(await db.cached.members.get([G1, BOB])).toBeDefined()
    expect((await call(w, 'get_stranger_info', { user_id: Number(BOB) })).data.nickname).toBe('Bob')
  })

  it('a read started before a write does not keep the old row', async () => {
    const before = db.cached.users.get(BOB)
    const write = db.users.update(BOB, { name: 'Later' })
    expect((await before)?.name).toBe('Bob')
    await write
    expect((await db.cached.users.get(BOB))?.name).toBe('Later')
  })

  it('a row handed out is a copy', async () => {
    const row = (await db.cached.users.get(BOB))!
    row.name = 'changed by a caller'
    expect((await db.cached.users.get(BOB))?.name).toBe('Bob')
  })

  it('keys that are not text go to the table unchanged', async () => {
    await expect(db.cached.users.get(123 as unknown as string)).resolves.toBeUndefined()
    await expect(db.cached.users.get({} as unknown as string)).rejects.toThrow()
  })

  it('a write through another instance of the database is seen', async () => {
    await warm()
    const other = new AppDatabase()
    try {
      await other.users.update(BOB, { name: 'Elsewhere' })
      expect((await db.cached.users.get(BOB))?.name).toBe('Elsewhere')
    } finally {
      other.close()
    }
  })

  it('closing and deleting the database starts over', async () => {
    const name = `pondle-cache-${Date.now()}`
    const local = new AppDatabase(name)
    try {
      await local.users.add(newUserRecord('1', 'One'))
      expect((await local.cached.users.get('1'))?.name).toBe('One')
      await local.delete({ disableAutoOpen: false })
      expect(await local.cached.users.get('1')).toBeUndefined()
    } finally {
      await local.delete()
    }
  })
})

describe('an upgraded database', () => {
  const name = 'pondle-cache-upgrade'
  afterEach(() => Dexie.delete(name))
  it('answers the converted rows', async () => {
    const old = new Dexie(name)
    old.version(1).stores({ users: 'id', friends: '[userId+friendId]', groups: 'id', members: '[groupId+userId]' })
    await old.open()
    await old.table('users').add({ id: 7, name: 'Seven' })
    old.close()
    const upgraded = new AppDatabase(name)
    try {
      expect(await upgraded.cached.users.get('7')).toMatchObject({ id: '7', name: 'Seven', sex: 'unknown' })
    } finally {
      upgraded.close()
    }
  })
})

describe('what the bot sees after a change of the world', () => {
  it('a renamed user is named anew in the next message and preview', async () => {
    await call(w, 'send_group_msg', { group_id: Number(G1), message: [{ type: 'at', data: { qq: BOB } }] })
    expect(lastPlain()).toBe('@Bob')
    await db.users.update(BOB, { name: 'Robert' })
    await db.users.update(BOT, { name: 'Botty' })
    await call(w, 'send_group_msg', { group_id: Number(G1), message: [{ type: 'at', data: { qq: BOB } }] })
    expect(lastPlain()).toBe('@Robert')
    expect(w.chat.chatLogs.at(-1)!.preview).toBe('Botty: @Robert')
    expect((await call(w, 'get_group_member_info', { group_id: Number(G1), user_id: Number(BOB) })).data.nickname).toBe('Robert')
  })

  it('a changed card is used in the next mention', async () => {
    await call(w, 'send_group_msg', { group_id: Number(G1), message: [{ type: 'at', data: { qq: BOB } }] })
    await call(w, 'set_group_card', { group_id: Number(G1), user_id: Number(BOB), card: 'B-card' })
    await call(w, 'send_group_msg', { group_id: Number(G1), message: [{ type: 'at', data: { qq: BOB } }] })
    expect(lastPlain()).toBe('@B-card')
  })

  it('a removed member can no longer send, and the bot is told the new role', async () => {
    const bob = await getContact('user', BOB)
    const group = await getContact('group', G1)
    await sceneMaker.sendGroupMessage(bob, group, text('hi'))
    expect((await call(w, 'set_group_kick', { group_id: Number(G1), user_id: Number(BOB) })).status).toBe('ok')
    await expect(sceneMaker.sendGroupMessage(bob, group, text('again'))).rejects.toThrow(`${BOB} 不是本群成员`)
    expect((await call(w, 'get_group_member_info', { group_id: Number(G1), user_id: Number(BOB) })).retcode).toBe(1404)

    await call(w, 'set_group_admin', { group_id: Number(G1), user_id: Number(ALICE), enable: false })
    await sceneMaker.sendGroupMessage(await getContact('user', ALICE), group, text('still here'))
    expect(lastEvent().sender.role).toBe('member')
  })

  it('a member who joins can send at once', async () => {
    const bob = await getContact('user', BOB)
    const group = await getContact('group', G2)
    await expect(sceneMaker.sendGroupMessage(bob, group, text('no'))).rejects.toThrow()
    await db.members.add(newMemberRecord(G2, BOB, 'member'))
    await expect(sceneMaker.sendGroupMessage(bob, group, text('yes'))).resolves.toMatchObject({ plain_message: 'yes' })
  })

  it('a deleted group is gone', async () => {
    expect((await call(w, 'get_group_info', { group_id: Number(G1) })).status).toBe('ok')
    expect((await call(w, 'set_group_leave', { group_id: Number(G1), is_dismiss: true })).status).toBe('ok')
    expect((await call(w, 'get_group_info', { group_id: Number(G1) })).retcode).toBe(1404)
    expect((await call(w, 'send_group_msg', { group_id: Number(G1), message: text('x') })).status).toBe('failed')
    expect((await getContact('group', G1)).name).toBe(G1)
    await db.groups.add(newGroupRecord(G1, 'Reborn'))
    expect((await getContact('group', G1)).name).toBe('Reborn')
  })

  it('a friendship made or ended changes the kind of the next private message', async () => {
    const carol = await getContact('user', 'carol9x')
    const bob = await getContact('user', BOB)
    expect((await sceneMaker.sendPrivateMessage(bob, carol, text('a'))).sub_type).toBe('group')
    await db.friends.add({ userId: BOB, friendId: 'carol9x', remark: '' })
    expect((await sceneMaker.sendPrivateMessage(bob, carol, text('b'))).sub_type).toBe('friend')
    await sceneMaker.removeFriend(BOB, 'carol9x')
    expect((await sceneMaker.sendPrivateMessage(bob, carol, text('c'))).sub_type).toBe('group')
  })
})
