// The store "state": who is who at the screen. The chosen bot anchors the
// simulation: every change of it restarts the active engine, and restoring it
// at start is what first connects to the bot framework.
import { defineStore, getActivePinia, type Pinia } from 'pinia'
import { nextTick, ref, watch } from 'vue'
import { logError } from '@/shell/log'
import { AppError } from '../adapter'
import { db } from '../db'
import { getContact, type ChatTarget, type ContactType } from '../model'
import { simUi } from '../ui'
import { useAdapterStore } from './adapter'

function routeParam(v: unknown): string | undefined {
  const s = Array.isArray(v) ? v[0] : v
  return typeof s === 'string' && s !== '' ? s : undefined
}

export const useStateStore = defineStore(
  'state',
  () => {
    const pinia = getActivePinia() as Pinia
    const user = ref<ChatTarget | undefined>(undefined)
    const bot = ref<ChatTarget | undefined>(undefined)
    const chatTarget = ref<ChatTarget | undefined>(undefined)
    const pinnedOrder = ref<string[]>([])
    const isConnected = ref(false)

    // A group may carry the same id text as the bot's role; only the user chat is the bot's.
    const isBotChat = (type: string, id: string) => type === 'user' && id === bot.value?.id

    const router = simUi.router

    // 1. The open chat follows the chat route.
    if (router) {
      watch(
        () => router.currentRoute.value.params,
        async (params) => {
          const type = routeParam(params.chatType)
          const id = routeParam(params.chatId)
          if (!type || !id) return
          const contact = await getContact(type as ContactType, id)
          chatTarget.value = { ...contact, isBot: isBotChat(type, id) }
        },
        { immediate: true },
      )
    }

    // 2. The engine store, with one engine of each version.
    const adapters = useAdapterStore(pinia)

    // 3. Closing the chat returns to the chat page.
    watch(chatTarget, (target) => {
      if (!target && router) void router.push('/chat')
    })

    async function rebootEngine(): Promise<void> {
      try {
        await adapters.bot.reboot()
      } catch (e) {
        console.error(e)
        if (e instanceof AppError) void logError(String(e)).catch(() => {})
      }
    }

    // 4. Every replacement of the bot reboots the active engine; not while
    // the restored roles are still being checked against the database.
    let restoring = true
    watch(bot, () => {
      if (!restoring) void rebootEngine()
    })

    /** Sets `user` to the role with that id (the current user when none is given). */
    async function refreshUser(id?: string): Promise<void> {
      const key = id ?? user.value?.id
      if (key === undefined) throw new Error('没有选择用户')
      user.value = { ...(await getContact('user', key)), isBot: false }
    }

    async function refreshBot(id?: string): Promise<void> {
      const key = id ?? bot.value?.id
      if (key === undefined) throw new Error('没有选择机器人')
      bot.value = { ...(await getContact('user', key)), isBot: true }
    }

    async function refreshChatTarget(id?: string): Promise<void> {
      const target = chatTarget.value
      if (!target) return
      const key = id ?? target.id
      chatTarget.value = { ...(await getContact(target.type, key)), isBot: isBotChat(target.type, key) }
    }

    /**
     * The restored user and bot are checked against the database: a role that
     * was deleted meanwhile is cleared, a changed one refreshed. Then the
     * engine starts once for the restored bot.
     */
    async function recheck(field: typeof user, isBot: boolean): Promise<void> {
      const saved = field.value
      if (!saved) return
      try {
        const record = await db.users.get(saved.id)
        if (field.value !== saved) return
        field.value = record ? { ...(await getContact('user', saved.id)), isBot } : undefined
      } catch (e) {
        console.error(e)
      }
    }

    const restored: Promise<void> = (async () => {
      // The persistence merges the stored part right after this setup.
      await Promise.resolve()
      await nextTick()
      await Promise.all([recheck(user, false), recheck(bot, true)])
      await nextTick()
      restoring = false
      if (bot.value) await rebootEngine()
    })()

    return {
      user,
      bot,
      chatTarget,
      pinnedOrder,
      isConnected,
      refreshUser,
      refreshBot,
      refreshChatTarget,
      /** Resolves once the restored roles are checked and the first engine start is done. */
      whenRestored: () => restored,
    }
  },
  { persist: { pick: ['user', 'bot', 'pinnedOrder'] } },
)

export type StateStore = ReturnType<typeof useStateStore>
