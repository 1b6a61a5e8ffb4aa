// Database requests per action once the world has been read: in the real
// host every request is a round trip to the storage process, so repeated
// messages to the same group must not issue any. PONDLE_PROFILE=1 also
// prints the rate in this process, as a rough guide.
import { describe, expect, it } from 'vitest'
import { db } from '@/sim/db'
import { ALICE, call, G1, makeWorld } from '../onebot-v11/world'

const counts = new Map<string, number>()
db.use({
  stack: 'dbcore',
  name: 'requestCount',
  create: (down) => ({
    ...down,
    table: (name) => {
      const t = down.table(name)
      const counted = <R, A>(kind: string, f: (req: A) => R) => (req: A) => {
        counts.set(`${name}.${kind}`, (counts.get(`${name}.${kind}`) ?? 0) + 1)
        return f(req)
      }
      return { ...t, get: counted('get', t.get), getMany: counted('getMany', t.getMany), query: counted('query', t.query), count: counted('count', t.count), openCursor: counted('openCursor', t.openCursor) }
    },
  }),
})

const at = (qq: string) => ({ type: 'at', data: { qq } })
const actions: Array<[string, Record<string, unknown>]> = [
  ['get_status', {}],
  ['send_group_msg', { group_id: Number(G1), message: [{ type: 'text', data: { text: 'bench' } }] }],
  ['send_group_msg', { group_id: Number(G1), message: [at(ALICE), { type: 'text', data: { text: ' hi' } }] }],
  ['send_private_msg', { user_id: Number(ALICE), message: 'hi' }],
  ['get_group_member_info', { group_id: Number(G1), user_id: Number(ALICE) }],
]

describe('database reads per action once warm', () => {
  it.each(actions)('%s %j reads nothing again', async (action, params) => {
    const w = await makeWorld()
    expect((await call(w, action, params)).status).toBe('ok')
    counts.clear()
    const n = process.env.PONDLE_PROFILE ? 2000 : 20
    const t = performance.now()
    for (let i = 0; i < n; i++) expect((await call(w, action, params)).status).toBe('ok')
    if (process.env.PONDLE_PROFILE) console.log(action, `${(n / ((performance.now() - t) / 1000)).toFixed(0)}/s`)
    expect(Object.fromEntries(counts)).toEqual({})
  })
})
