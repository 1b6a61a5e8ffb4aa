// Small functions over scenes, segments and the world records, shared by the
// world operations, the chat log, the engines and the chat workspace.
import { avatarHosts } from './config'
import { db } from './db'
import type { GroupRole, MemberRecord, UserRecord } from './records'
import type { ChatType, Scene } from './scene'
import type { MessageSegment, SegmentDataMap } from './segments'

export type ContactType = 'user' | 'group'

/** A contact as the UI shows it. */
export interface ChatTarget {
  type: ContactType
  id: string
  name: string
  /** URL text; may be empty. */
  avatar: string
  /** Added by the state store. */
  isBot?: boolean
}

/** Highest rank first. */
export const roleOrder: readonly GroupRole[] = ['owner', 'admin', 'member']

/** The id the UI acts under when the system itself acts; no role has it. */
export const SYSTEM_OPERATOR_ID = '0'

let messageIdCounter = 10000

/** Message ids count up from "10001" at every launch; synchronous, so unique within a run. */
export function nextMessageId(): string {
  messageIdCounter += 1
  return String(messageIdCounter)
}

export function getScenePlainText(scene?: Scene | null): string {
  if (scene && scene.type === 'message') return scene.plain_message
  return ''
}

const isText = (v: unknown): v is string => typeof v === 'string'

async function findUser(userId: string): Promise<UserRecord | undefined> {
  return isText(userId) ? db.cached.users.get(userId) : undefined
}

async function findMember(groupId: string, userId: string): Promise<MemberRecord | undefined> {
  return isText(groupId) && isText(userId) ? db.cached.members.get([groupId, userId]) : undefined
}

/** The member's card in the group, else the user's name, else the id itself. */
export async function getDisplayName(userId: string, groupId?: string): Promise<string> {
  if (groupId !== undefined) {
    const member = await findMember(groupId, userId)
    if (member?.card) return member.card
  }
  const user = await findUser(userId)
  if (user?.name) return user.name
  return userId
}

export async function getMentionText(data: SegmentDataMap['mention'], groupId?: string): Promise<string> {
  if (data.target === 'all') return '@全体成员'
  return `@${await getDisplayName(data.target, groupId)}`
}

export interface PlainTextContext {
  chatType: ChatType
  chatId: string
}

type PlainTextRule = string | ((seg: MessageSegment, ctx: PlainTextContext) => string | undefined | Promise<string | undefined>)

const plainTextRules: Partial<Record<MessageSegment['type'], PlainTextRule>> = {
  text: (s) => (s.type === 'text' ? s.data.text : undefined),
  mention: (s, ctx) =>
    s.type === 'mention' ? getMentionText(s.data, ctx.chatType === 'group' ? ctx.chatId : undefined) : undefined,
  reply: '[回复] ',
  face: (s) => (s.type === 'face' ? `[表情:${s.data.name ?? ''}]` : undefined),
  dice: '[掷骰子]',
  rps: '[猜拳]',
  poke: '[戳一戳]',
  shake: '[窗口抖动]',
  share: (s) => (s.type === 'share' && s.data.type === 'link' ? '[链接分享]' : '[音乐分享]'),
  contact: '[推荐联系人]',
  location: '[位置]',
  file: '[文件]',
  image: '[图片]',
  audio: '[语音]',
  video: '[视频]',
}

/** The message as plain text; mentions name the member as the chat shows them. */
export async function renderPlainText(segments: readonly MessageSegment[], ctx: PlainTextContext): Promise<string> {
  const parts = await Promise.all(
    segments.map(async (seg) => {
      const rule = plainTextRules[seg?.type]
      if (rule === undefined) return undefined
      return typeof rule === 'string' ? rule : rule(seg, ctx)
    }),
  )
  return parts.filter((p) => p !== undefined && p !== null).join('')
}

/** Empty unless the id is made only of decimal digits. */
export function getAvatarUrl(type: string, id: string | undefined | null): string {
  if (!isText(id) || !/^[0-9]+$/.test(id)) return ''
  if (type === 'user') return `https://${avatarHosts.user}/g?b=qq&nk=${id}&s=640`
  return `https://${avatarHosts.group}/gh/${id}/${id}/640/`
}

/** Never fails for a missing record: the id stands in for the name. */
export async function getContact(type: ContactType, id: string): Promise<ChatTarget> {
  const record = type === 'user' ? await findUser(id) : isText(id) ? await db.cached.groups.get(id) : undefined
  return { type, id, name: record?.name ?? id, avatar: getAvatarUrl(type, id) }
}

/** Preview of a chat-log entry; another role's group scene is prefixed with its name. */
export async function makePreview(scene: Scene, currentUserId?: string): Promise<string> {
  const text = getScenePlainText(scene)
  const s = scene as Partial<Record<'user_id' | 'group_id', string>>
  if (isText(s.user_id) && isText(s.group_id) && s.user_id !== currentUserId) {
    return `${await getDisplayName(s.user_id, s.group_id)}: ${text}`
  }
  return text
}

/** Whole years completed from the birthdate (Unix seconds) to now, in local time. */
export function getAge(birthdate: number): number {
  const born = new Date(birthdate * 1000)
  const now = new Date()
  let age = now.getFullYear() - born.getFullYear()
  const beforeBirthday =
    now.getMonth() < born.getMonth() || (now.getMonth() === born.getMonth() && now.getDate() < born.getDate())
  if (beforeBirthday) age -= 1
  return age
}

/**
 * Whether the user ranks at least `required` in the group. The system
 * operator "0" passes; a non-member, or a member whose role is none of the
 * known ranks, does not.
 */
export async function hasGroupRole(required: GroupRole, groupId: string, userId: string): Promise<boolean> {
  if (userId === SYSTEM_OPERATOR_ID) return true
  const member = await findMember(groupId, userId)
  if (!member) return false
  const have = roleOrder.indexOf(member.role)
  const need = roleOrder.indexOf(required)
  return have >= 0 && need >= 0 && have <= need
}
