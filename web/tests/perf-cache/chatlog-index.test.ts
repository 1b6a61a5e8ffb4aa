// Lookups of chat-log entries by id and message id answer what a walk of the
// list would: the first match, the same reactive entry, and entries that
// reached the list by any path.
import { beforeEach, describe, expect, it } from 'vitest'
import { isReactive } from 'vue'
import { makeLogEntry, type ChatLogEntry } from '@/sim/chatlog'
import type { Scene } from '@/sim/scene'
import { call, G1, makeWorld, type World } from '../onebot-v11/world'

let w: World
beforeEach(async () => {
  w = await makeWorld()
})

const message = (id: string, messageId: string) =>
  ({ id, type: 'message', detail_type: 'group', message_id: messageId, group_id: G1, chat_type: 'group', sender_id: '1', receiver_id: G1 }) as unknown as Scene
const walkMessage = (messageId: string) =>
  w.chat.chatLogs.find((e) => e.type === 'message' && e.scene.type === 'message' && e.scene.message_id === messageId)
const walkChat = (id: string, type?: string) => w.chat.chatLogs.find((e) => e.id === id && (type === undefined || e.type === type))

async function send(text: string): Promise<string> {
  const r = await call(w, 'send_group_msg', { group_id: Number(G1), message: text })
  return String(r.data.message_id)
}

describe('chat-log lookups', () => {
  type Change = [string, () => Promise<string[]>]
  const changes: Change[] = [
    ['messages sent', async () => [await send('a'), await send('b')]],
    ['entries pushed from outside', async () => {
      w.chat.getMessage(await send('looked up first'))
      w.chat.chatLogs.push(makeLogEntry(message('x1', '900'), undefined))
      return ['900', await send('after')]
    }],
    ['the list replaced', async () => {
      const before = await send('gone')
      w.chat.getMessage(before)
      w.chat.chatLogs = [makeLogEntry(message('x2', '901'), undefined)]
      return [before, '901', await send('new')]
    }],
    ['two entries with one message id', async () => {
      w.chat.chatLogs.push(makeLogEntry(message('first', '902'), undefined), makeLogEntry(message('second', '902'), undefined))
      return ['902']
    }],
    ['a notice and a message with one id', async () => {
      const notice = { ...makeLogEntry(message('dup', '903'), undefined), type: 'notice' as const }
      notice.scene = { ...notice.scene, type: 'notice' } as Scene
      w.chat.chatLogs.push(notice, makeLogEntry(message('dup', '903'), undefined))
      return ['903']
    }],
    ['an entry removed from outside', async () => {
      const id = await send('removed')
      w.chat.getMessage(id)
      w.chat.chatLogs.splice(0, w.chat.chatLogs.length)
      return [id]
    }],
  ]
  it.each(changes)('after %s, answer as a walk of the list does', async (_, change) => {
    const ids = await change()
    for (const id of [...ids, 'nothing']) {
      const found = w.chat.getMessage(id)
      expect(found).toBe(walkMessage(id))
      if (found) {
        expect(isReactive(found)).toBe(true)
        for (const type of [undefined, 'message', 'notice'] as const) expect(w.chat.getChat(found.id, type)).toBe(walkChat(found.id, type))
      }
    }
  })

  it('a recall notice is placed behind its message and found by its id', async () => {
    const id = await send('to recall')
    await send('later')
    expect((await call(w, 'delete_msg', { message_id: Number(id) })).status).toBe('ok')
    const order = w.chat.chatLogs.map((e) => e.scene.detail_type)
    expect(order.slice(-3)).toEqual(['group', 'group_message_delete', 'group'])
    const notice = w.chat.chatLogs.at(-2) as ChatLogEntry
    expect(w.chat.getChat(notice.id, 'notice')).toBe(notice)
    expect(w.chat.getMessage(id)!.isRecall).toBe(true)
    expect((await call(w, 'delete_msg', { message_id: Number(id) })).status).toBe('failed')
  })
})
