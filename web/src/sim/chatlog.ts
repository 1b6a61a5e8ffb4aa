// The chat log: the in-memory history of every scene recorded during this
// run, and the one place where the simulator pushes events to the bot on its
// own initiative.
import { defineStore } from 'pinia'
import { reactive, ref, toRaw } from 'vue'
import { useConnectSettingsStore } from '@/connection/settings'
import { makePreview } from './model'
import type { ChatType, Scene } from './scene'
import { useAdapterStore } from './stores/adapter'
import { useStateStore } from './stores/state'

export type RequestAction = 'await' | 'agree' | 'refuse'

export interface ChatLogEntry {
  id: string
  type: Scene['type']
  scene: Scene
  /** What the active engine made of the scene; absent when it has no conversion for its kind. */
  event?: unknown
  isSent: boolean
  isRead: boolean
  /** Message entries only. */
  isRecall?: boolean
  /** Request entries only. */
  action?: RequestAction
  /** Refused join requests only. */
  reason?: string
  preview?: string
}

export function makeLogEntry(scene: Scene, event: unknown): ChatLogEntry {
  return { id: scene.id, type: scene.type, scene, event, isSent: false, isRead: false }
}

export const useChatStore = defineStore('chat', () => {
  const chatLogs = ref<ChatLogEntry[]>([])

  // Entries by id and by message id, so that a bot fetching or recalling
  // a message does not walk the whole log. Entries placed by `appendScene`
  // are added as they come; any other change of the list (replaced, or
  // grown or shrunk from outside) shows in its identity or length and makes
  // the next lookup index it anew. While two entries share an id, lookups
  // walk the list, which answers the first of them.
  let indexed: ChatLogEntry[] | undefined
  let indexedLength = 0
  let byId = new Map<string, ChatLogEntry>()
  let byMessageId = new Map<string, ChatLogEntry>()
  let shared = false

  const isMessageEntry = (e: ChatLogEntry) => e.type === 'message' && e.scene.type === 'message'

  function addToIndex(e: ChatLogEntry): void {
    if (byId.has(e.id)) shared = true
    else byId.set(e.id, e)
    if (isMessageEntry(e) && e.scene.type === 'message') {
      const messageId = e.scene.message_id
      if (byMessageId.has(messageId)) shared = true
      else byMessageId.set(messageId, e)
    }
  }

  function currentIndex(): boolean {
    const list = toRaw(chatLogs.value)
    if (list !== indexed || list.length !== indexedLength) {
      indexed = list
      indexedLength = list.length
      byId = new Map()
      byMessageId = new Map()
      shared = false
      for (const e of list) addToIndex(e)
    }
    return !shared
  }

  function indexOf(id: string): number {
    return toRaw(chatLogs.value).findIndex((e) => e.id === id)
  }

  /**
   * Converts the scene with the active engine, places its entry (behind the
   * entry `after` when given, else at the end) and then, under the push rule,
   * pushes the event. The entry is placed before the push so that a bot
   * answering at once (fetching or recalling the message) finds it.
   */
  async function appendScene<S extends Scene>(scene: S, after?: string): Promise<S> {
    const engine = useAdapterStore().bot
    const event = (await engine.eventHandler.handle(scene)) ?? undefined
    let entry: ChatLogEntry
    switch (scene.type) {
      case 'message':
        entry = { ...makeLogEntry(scene, event), isRecall: false }
        break
      case 'notice':
        entry = makeLogEntry(scene, event)
        break
      case 'request':
        entry = { ...makeLogEntry(scene, event), action: 'await' }
        break
      default:
        throw new Error('unknown scene type')
    }
    if (event === undefined) delete entry.event
    const state = useStateStore()
    entry.preview = await makePreview(scene, state.user?.id)

    const wasIndexed = toRaw(chatLogs.value) === indexed && indexed.length === indexedLength
    const at = after !== undefined ? indexOf(after) : -1
    if (at >= 0) chatLogs.value.splice(at + 1, 0, entry)
    else chatLogs.value.push(entry)
    if (wasIndexed) {
      addToIndex(entry)
      indexedLength++
    }

    const selfEvent = scene.sender_id === state.bot?.id
    if (event !== undefined && (useConnectSettingsStore().postSelfEvents || !selfEvent)) {
      const sent = await engine.send(event)
      reactive(entry).isSent = sent
    }
    return scene
  }

  /** The entries of one chat, in log order. */
  function getChatLogs(chatType?: ChatType | string, chatId?: string): ChatLogEntry[] {
    if (!chatType || !chatId) return []
    if (chatType === 'group') {
      return chatLogs.value.filter((e) => e.scene.chat_type === 'group' && e.scene.receiver_id === chatId)
    }
    if (chatType === 'private') {
      // The only private chat is the one between the chosen user and the chosen bot.
      const state = useStateStore()
      const ids = [state.bot?.id, state.user?.id].filter((x): x is string => typeof x === 'string')
      return chatLogs.value.filter(
        (e) => e.scene.chat_type === 'private' && ids.includes(e.scene.sender_id) && ids.includes(e.scene.receiver_id),
      )
    }
    return []
  }

  function getChat(id: string, type?: Scene['type']): ChatLogEntry | undefined {
    const matches = (e: ChatLogEntry) => e.id === id && (type === undefined || e.type === type)
    if (currentIndex()) {
      const e = byId.get(id)
      return e && matches(e) ? reactive(e) : undefined
    }
    return chatLogs.value.find(matches)
  }

  function getMessage(messageId: string): ChatLogEntry | undefined {
    const matches = (e: ChatLogEntry) => isMessageEntry(e) && e.scene.type === 'message' && e.scene.message_id === messageId
    if (currentIndex()) {
      const e = byMessageId.get(messageId)
      return e && matches(e) ? reactive(e) : undefined
    }
    return chatLogs.value.find(matches)
  }

  return { chatLogs, appendScene, getChatLogs, getChat, getMessage }
})

export type ChatStore = ReturnType<typeof useChatStore>
