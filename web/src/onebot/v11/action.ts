// The action side of the version 11 engine: the table of 27 actions, their
// parameters, results and return codes. Actions read the world through the
// database, the chat log and the state store, and change it only through the
// world operations, always acting as the bot.
import { toRaw } from 'vue'
import { getVersion } from '@/host/app'
import { ActionFailedError, ActionHandler, ProtocolError, UnsupportedActionError, type ActionRequest } from '@/sim/adapter'
import type { ChatLogEntry, ChatStore } from '@/sim/chatlog'
import { db } from '@/sim/db'
import { getAge, getContact, type ChatTarget } from '@/sim/model'
import type { GroupRole, MemberRecord } from '@/sim/records'
import { SceneMaker } from '@/sim/operations'
import type { MessageSegment } from '@/sim/segments'
import { logError } from '@/shell/log'
import { toAsync } from '@/shell/utils'
import { OneBotV11EventHandler, type V11Event } from './event'
import { OneBotV11MessageConverter } from './message'
import { asFlag, asInteger, asText, describe, idText, isRecord, ownEntry, textOr, v11Id } from './values'

type Dict = Record<string, unknown>

export type V11Response = {
  status: 'ok' | 'failed'
  retcode: number
  data: unknown
}

export function makeV11Response(retcode: number, data: unknown = null): V11Response {
  return { status: retcode === 0 ? 'ok' : 'failed', retcode, data }
}

const ok = (data: unknown = null) => makeV11Response(0, data)
const failed = (retcode: number, message: string) => makeV11Response(retcode, { message })

export const UNSUPPORTED_ACTION = '不支持的动作请求'
export const NO_SEND_TARGET = '发送的目标不存在'
export const NO_QUICK_OPERATION = '事件对象不支持快速操作'

/**
 * The text form of a failure: "Error: <message>" for the application's own
 * errors, the run time's "TypeError: ..." and the like for its own, and a
 * host command's error text (a plain string) unchanged.
 */
export function failureText(e: unknown): string {
  if (typeof e === 'string') return e
  try {
    return String(e)
  } catch {
    return Object.prototype.toString.call(e)
  }
}

/** What the actions need of their engine. */
export interface V11EngineContext {
  readonly state: { bot?: ChatTarget }
  readonly chat: Pick<ChatStore, 'chatLogs' | 'getMessage'>
}

export type V11Action = (params: unknown) => V11Response | Promise<V11Response>

/** The parameters of an action that takes some: an object, or the action fails. */
function paramsOf(params: unknown): Dict {
  if (isRecord(params)) return params
  if (params === undefined || params === null) throw new Error('缺少参数 params')
  throw new Error(`参数 params 不是对象: ${describe(params)}`)
}

/** Present and neither 0 nor empty: the test by which `send_msg` picks its target. */
function given(value: unknown): boolean {
  return value !== undefined && value !== null && value !== 0 && value !== ''
}

/** A quick operation field that asks for something. */
function isSet(value: unknown): boolean {
  if (Array.isArray(value)) return value.length > 0
  return value !== undefined && value !== null && value !== '' && value !== false && value !== 0
}

function messageOf(value: unknown): unknown[] {
  if (typeof value === 'string') return [{ type: 'text', data: { text: value } }]
  if (Array.isArray(value)) return value
  if (value === undefined || value === null) throw new Error('缺少参数 message')
  throw new Error(`参数 message 必须是文本或消息段列表: ${describe(value)}`)
}

function firstPoke(message: unknown): Dict | undefined {
  if (!Array.isArray(message)) return undefined
  const seg = message.find((s) => isRecord(s) && s.type === 'poke') as Dict | undefined
  if (!seg) return undefined
  return isRecord(seg.data) ? seg.data : {}
}

const byText = <T>(key: (row: T) => string) => (a: T, b: T) => {
  const x = key(a)
  const y = key(b)
  return x < y ? -1 : x > y ? 1 : 0
}

function cardChangeable(viewer: GroupRole, member: GroupRole): boolean {
  if (viewer === 'owner') return true
  return viewer === 'admin' && member !== 'owner'
}

function isV11MessageEvent(event: unknown): event is V11Event {
  return isRecord(event) && event.post_type === 'message' && typeof event.message_type === 'string' && Array.isArray(event.message)
}

export class OneBotV11ActionHandler extends ActionHandler {
  readonly strategy: Record<string, V11Action>
  private readonly converter = new OneBotV11MessageConverter()
  private readonly events = new OneBotV11EventHandler()

  constructor(private readonly engine: V11EngineContext) {
    super()
    this.strategy = this.makeTable()
  }

  private operations(): SceneMaker {
    return new SceneMaker()
  }

  /** Every failure leaves as a `ProtocolError` carrying its response. */
  async handle(request: ActionRequest): Promise<V11Response> {
    try {
      const raw = isRecord(request) ? request.action : undefined
      const name = typeof raw === 'string' ? raw.replace(/_async$/, '') : undefined
      const action = ownEntry(this.strategy, name)
      if (!action) throw new UnsupportedActionError(failed(1404, UNSUPPORTED_ACTION))
      return await toAsync(action)(isRecord(request) ? request.params : undefined)
    } catch (e) {
      const text = failureText(e)
      void logError(text).catch(() => {})
      if (e instanceof ProtocolError) throw e
      throw new ActionFailedError(failed(1000, text))
    }
  }

  private bot(): ChatTarget {
    const bot = this.engine.state.bot
    if (!bot) throw new Error('没有选择机器人')
    return bot
  }

  private async sendMsg(p: Dict): Promise<V11Response> {
    const bot = this.bot()
    const poke = firstPoke(p.message)
    if (poke) {
      const group = given(p.group_id) ? idText(p.group_id, 'group_id') : undefined
      await this.operations().pokeUser(bot.id, idText(poke.id, 'id'), group)
      return ok({ message_id: 0 })
    }
    const type = p.message_type
    const typeAbsent = type === undefined || type === null || type === ''
    let target: ChatTarget
    // A target type without its id names nobody: sending to the empty id would record a message to no one.
    if (type === 'private' || (typeAbsent && given(p.user_id))) {
      if (!given(p.user_id)) return failed(1000, NO_SEND_TARGET)
      target = await getContact('user', idText(p.user_id, 'user_id'))
    } else if (type === 'group' || (typeAbsent && given(p.group_id))) {
      if (!given(p.group_id)) return failed(1000, NO_SEND_TARGET)
      target = await getContact('group', idText(p.group_id, 'group_id'))
    } else {
      return failed(1000, NO_SEND_TARGET)
    }
    const segments = await this.converter.parse(messageOf(p.message))
    const scene = await this.operations().sendMessage(bot, target, segments as MessageSegment[])
    return ok({ message_id: v11Id(scene.message_id) })
  }

  private async getMsg(p: Dict): Promise<V11Response> {
    const entry = this.engine.chat.getMessage(idText(p.message_id, 'message_id'))
    if (!entry) return failed(1404, '消息不存在')
    const event = await this.v11EventOf(entry)
    return ok({
      time: event.time,
      message_type: event.message_type,
      message_id: p.message_id,
      real_id: p.message_id,
      sender: event.sender,
      message: event.message,
    })
  }

  /**
   * The version 11 event recorded with a message entry. An entry recorded
   * while the other engine was active, or without any event, is converted
   * anew from its scene, so the answer always has this version's form.
   */
  private async v11EventOf(entry: ChatLogEntry): Promise<V11Event> {
    if (isV11MessageEvent(entry.event)) return entry.event
    const rebuilt = await this.events.handle(entry.scene)
    if (!rebuilt) throw new Error('消息没有可用的事件')
    return rebuilt
  }

  private lastSentTime(groupId: string, userId: string): number {
    // The plain list: walking the reactive one wraps every entry it passes.
    const logs = toRaw(this.engine.chat.chatLogs)
    for (let i = logs.length - 1; i >= 0; i--) {
      const s = logs[i].scene
      if (s.type === 'message' && s.detail_type === 'group' && s.receiver_id === groupId && s.sender_id === userId) return s.time
    }
    return 0
  }

  private async memberInfo(member: MemberRecord, viewer: GroupRole) {
    const user = await db.cached.users.get(member.userId)
    if (!user) throw new Error(`用户 ${member.userId} 不存在`)
    return {
      group_id: v11Id(member.groupId),
      user_id: v11Id(member.userId),
      nickname: user.name,
      card: member.card,
      role: member.role,
      level: String(member.level ?? 0),
      title: member.title,
      title_expire_time: member.titleExpireTime,
      join_time: member.joinTime,
      last_sent_time: this.lastSentTime(member.groupId, member.userId),
      sex: user.sex,
      age: typeof user.birthdate === 'number' ? getAge(user.birthdate) : 0,
      area: user.location,
      unfriendly: false,
      card_changeable: cardChangeable(viewer, member.role),
    }
  }

  private async groupInfo(groupId: string) {
    const group = await db.cached.groups.get(groupId)
    if (!group) return undefined
    return {
      group_id: v11Id(group.id),
      group_name: group.name,
      member_count: await db.members.where({ groupId: group.id }).count(),
      max_member_count: group.maxMemberCount,
    }
  }

  private async botMembership(groupId: string): Promise<MemberRecord | undefined> {
    return db.cached.members.get([groupId, this.bot().id])
  }

  private quickOperation(params: unknown): Promise<V11Response> {
    const p = paramsOf(params)
    const context = p.context
    if (!isRecord(context)) throw new Error(`参数 context 不是对象: ${describe(context)}`)
    const operation = p.operation ?? {}
    if (!isRecord(operation)) throw new Error(`参数 operation 不是对象: ${describe(operation)}`)
    const run = (name: string, q: Dict) => toAsync(this.strategy[name])(q)

    if (context.post_type === 'message') {
      if (isSet(operation.reply)) {
        let reply = operation.reply
        if (isSet(operation.at_sender)) {
          const list = typeof reply === 'string' ? [{ type: 'text', data: { text: reply } }] : messageOf(reply)
          reply = [{ type: 'at', data: { qq: idText(context.user_id, 'user_id') } }, ...list]
        }
        return run('send_msg', { message_type: context.message_type, group_id: context.group_id, user_id: context.user_id, message: reply })
      }
      if (isSet(operation.delete)) return run('delete_msg', { message_id: context.message_id })
      if (isSet(operation.kick)) return run('set_group_kick', { group_id: context.group_id, user_id: context.user_id })
      if (isSet(operation.ban)) {
        const duration = operation.ban_duration ?? 1800
        return run('set_group_ban', { group_id: context.group_id, user_id: context.user_id, duration })
      }
      return Promise.resolve(failed(1000, NO_QUICK_OPERATION))
    }
    if (context.post_type === 'request') {
      const name = context.request_type === 'friend' ? 'set_friend_add_request' : 'set_group_add_request'
      return run(name, { flag: context.flag, ...operation })
    }
    return Promise.resolve(failed(1000, NO_QUICK_OPERATION))
  }

  private makeTable(): Record<string, V11Action> {
    const op = () => this.operations()
    const bot = () => this.bot().id
    const gid = (p: Dict) => idText(p.group_id, 'group_id')
    const uid = (p: Dict) => idText(p.user_id, 'user_id')

    const table: Record<string, V11Action> = {
      send_private_msg: (params) => {
        const p = paramsOf(params)
        return this.sendMsg({ message_type: 'private', user_id: p.user_id, message: p.message })
      },
      send_group_msg: (params) => {
        const p = paramsOf(params)
        return this.sendMsg({ message_type: 'group', group_id: p.group_id, message: p.message })
      },
      send_msg: (params) => this.sendMsg(paramsOf(params)),
      delete_msg: async (params) => {
        await op().recallMessage(idText(paramsOf(params).message_id, 'message_id'), bot())
        return ok()
      },
      get_msg: (params) => this.getMsg(paramsOf(params)),
      set_group_kick: async (params) => {
        const p = paramsOf(params)
        await op().removeGroupMember(gid(p), uid(p), bot())
        return ok()
      },
      set_group_ban: async (params) => {
        const p = paramsOf(params)
        const duration = p.duration === undefined || p.duration === null ? 1800 : asInteger(p.duration, 'duration')
        await op().banGroupMember(gid(p), uid(p), bot(), duration)
        return ok()
      },
      set_group_whole_ban: async (params) => {
        const p = paramsOf(params)
        await op().banGroupWhole(gid(p), bot(), asFlag(p.enable, 'enable', true))
        return ok()
      },
      set_group_admin: async (params) => {
        const p = paramsOf(params)
        await op().setGroupAdmin(gid(p), uid(p), bot(), asFlag(p.enable, 'enable', true))
        return ok()
      },
      set_group_card: async (params) => {
        const p = paramsOf(params)
        await op().editGroupMemberCard(gid(p), uid(p), bot(), textOr(p.card, 'card', ''))
        return ok()
      },
      set_group_name: async (params) => {
        const p = paramsOf(params)
        await op().editGroupName(gid(p), bot(), asText(p.group_name, 'group_name'))
        return ok()
      },
      set_group_leave: async (params) => {
        const p = paramsOf(params)
        const group = gid(p)
        if (asFlag(p.is_dismiss, 'is_dismiss', false)) await op().dismissGroup(group, bot())
        else await op().removeGroupMember(group, bot(), bot())
        return ok()
      },
      set_group_special_title: async (params) => {
        const p = paramsOf(params)
        const duration = p.duration === undefined || p.duration === null ? -1 : asInteger(p.duration, 'duration')
        await op().editGroupMemberspecialTitle(gid(p), uid(p), bot(), textOr(p.special_title, 'special_title', ''), duration)
        return ok()
      },
      set_friend_add_request: async (params) => {
        const p = paramsOf(params)
        await op().approveAddFriend(asText(p.flag, 'flag'), bot(), asFlag(p.approve, 'approve', true), textOr(p.remark, 'remark', ''))
        return ok()
      },
      set_group_add_request: async (params) => {
        const p = paramsOf(params)
        await op().approveJoinGroup(asText(p.flag, 'flag'), bot(), asFlag(p.approve, 'approve', true), textOr(p.reason, 'reason', ''))
        return ok()
      },
      get_login_info: () => {
        const b = this.bot()
        return ok({ user_id: v11Id(b.id), nickname: b.name })
      },
      get_stranger_info: async (params) => {
        const p = paramsOf(params)
        const user = await db.cached.users.get(uid(p))
        if (!user) return failed(1404, '用户不存在')
        return ok({
          user_id: p.user_id,
          nickname: user.name,
          sex: user.sex || 'unknown',
          age: typeof user.birthdate === 'number' ? getAge(user.birthdate) : 0,
        })
      },
      get_friend_list: async () => {
        const rows = (await db.friends.where({ userId: bot() }).toArray()).sort(byText((r) => r.friendId))
        const list = await Promise.all(
          rows.map(async (r) => ({
            user_id: v11Id(r.friendId),
            nickname: (await db.cached.users.get(r.friendId))?.name ?? '',
            remark: r.remark,
          })),
        )
        return ok(list)
      },
      get_group_info: async (params) => {
        const info = await this.groupInfo(gid(paramsOf(params)))
        return info ? ok(info) : failed(1404, '群组不存在')
      },
      get_group_list: async () => {
        const rows = (await db.members.where({ userId: bot() }).toArray()).sort(byText((r) => r.groupId))
        const list = await Promise.all(
          rows.map(async (r) => {
            const info = await this.groupInfo(r.groupId)
            if (!info) throw new Error(`群组 ${r.groupId} 不存在`)
            return info
          }),
        )
        return ok(list)
      },
      get_group_member_info: async (params) => {
        const p = paramsOf(params)
        const group = gid(p)
        const user = uid(p)
        const self = await this.botMembership(group)
        if (!self) return failed(1403, '没有加入该群')
        const member = await db.cached.members.get([group, user])
        if (!member) return failed(1404, '群成员不存在')
        return ok(await this.memberInfo(member, self.role))
      },
      get_group_member_list: async (params) => {
        const group = gid(paramsOf(params))
        const self = await this.botMembership(group)
        if (!self) return failed(1403, '没有加入该群')
        const rows = (await db.members.where({ groupId: group }).toArray()).sort(byText((r) => r.userId))
        return ok(await Promise.all(rows.map((m) => this.memberInfo(m, self.role))))
      },
      can_send_image: () => ok({ yes: true }),
      can_send_record: () => ok({ yes: true }),
      get_status: () => ok({ online: true, good: true }),
      get_version_info: async () => ok({ app_name: 'pondle', app_version: await getVersion(), protocol_version: 'v11' }),
      '.handle_quick_operation': (params) => this.quickOperation(params),
    }
    return table
  }
}
