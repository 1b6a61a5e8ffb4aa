// Scenes of the simulated world as version 11 events. Kinds that version 11
// does not report (friend removal, private pokes, whole-group bans, renames,
// cards, titles) have no entry and give no event.
import type { MemberRecord } from '@/sim/records'
import { EventHandler } from '@/sim/adapter'
import type { MessageSegment } from '@/sim/segments'
import { unixNow } from '@/shell/utils'
import { OneBotV11MessageConverter, type V11Segment } from './message'
import { v11Id } from './values'

export type V11Event = Record<string, unknown>

// The kinds that no world operation makes are converted too; their fields
// are read loosely.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyScene = Record<string, any> & { id: string; time: number; self_id: string; type: string; detail_type: string }

export type V11EventStrategy = Record<string, (scene: AnyScene) => V11Event | Promise<V11Event>>

const converter = () => new OneBotV11MessageConverter()

function common(scene: AnyScene): V11Event {
  return { time: scene.time, self_id: v11Id(scene.self_id), post_type: scene.type }
}

function buildMessage(segments: readonly MessageSegment[] | undefined): Promise<V11Segment[]> {
  return converter().build(segments ?? [])
}

const privateSubTypes: Record<string, string> = { friend: 'friend', group: 'group', temp: 'other' }

function groupSender(scene: AnyScene) {
  const m: Partial<MemberRecord> = scene.member ?? {}
  return {
    user_id: v11Id(scene.user_id),
    nickname: scene.user_name,
    sex: 'unknown',
    age: 0,
    area: '',
    card: m.card ?? '',
    role: m.role ?? 'member',
    level: String(m.level ?? 0),
    title: m.title ?? '',
  }
}

function anonymousOf(value: unknown) {
  if (value === undefined || value === null || typeof value !== 'object') return null
  const a = value as { id?: unknown; name?: unknown }
  return { id: v11Id(a.id), name: a.name, flag: String(a.id ?? '') }
}

/**
 * The new friend as the bot sees it: the other side of the friendship. The
 * scene names the approver, which is the bot itself whenever the bot approved.
 */
function newFriendId(scene: AnyScene): number | null {
  const other = scene.user_id === scene.self_id ? scene.receiver_id : scene.user_id
  return v11Id(other)
}

const strategy: V11EventStrategy = {
  'message.private': async (s) => ({
    ...common(s),
    message_type: 'private',
    sub_type: privateSubTypes[s.sub_type] ?? s.sub_type,
    user_id: v11Id(s.user_id),
    message_id: v11Id(s.message_id),
    message: await buildMessage(s.message),
    raw_message: s.plain_message,
    font: 0,
    sender: { user_id: v11Id(s.user_id), nickname: s.user_name, sex: 'unknown', age: 0 },
  }),
  'message.group': async (s) => ({
    ...common(s),
    message_type: 'group',
    sub_type: s.sub_type,
    user_id: v11Id(s.user_id),
    group_id: v11Id(s.group_id),
    message_id: v11Id(s.message_id),
    message: await buildMessage(s.message),
    raw_message: s.plain_message,
    font: 0,
    anonymous: anonymousOf(s.anonymous),
    sender: groupSender(s),
  }),
  'notice.friend_increase': (s) => ({ ...common(s), notice_type: 'friend_add', user_id: newFriendId(s) }),
  'notice.private_message_delete': (s) => ({
    ...common(s),
    notice_type: 'friend_recall',
    user_id: v11Id(s.user_id),
    message_id: v11Id(s.message_id),
  }),
  'notice.group_member_increase': (s) => ({
    ...common(s),
    notice_type: 'group_increase',
    sub_type: s.sub_type === 'join' ? 'approve' : s.sub_type,
    user_id: v11Id(s.user_id),
    group_id: v11Id(s.group_id),
    operator_id: v11Id(s.operator_id),
  }),
  'notice.group_member_decrease': (s) => ({
    ...common(s),
    notice_type: 'group_decrease',
    sub_type: s.sub_type === 'leave' ? 'leave' : s.user_id === s.self_id ? 'kick_me' : 'kick',
    user_id: v11Id(s.user_id),
    group_id: v11Id(s.group_id),
    operator_id: v11Id(s.operator_id),
  }),
  'notice.group_message_delete': (s) => ({
    ...common(s),
    notice_type: 'group_recall',
    user_id: v11Id(s.user_id),
    group_id: v11Id(s.group_id),
    operator_id: v11Id(s.operator_id),
    message_id: v11Id(s.message_id),
  }),
  'notice.group_poke': (s) => ({
    ...common(s),
    notice_type: 'notify',
    sub_type: 'poke',
    user_id: v11Id(s.user_id),
    group_id: v11Id(s.group_id),
    target_id: v11Id(s.target_id),
  }),
  'notice.group_admin': (s) => ({
    ...common(s),
    notice_type: 'group_admin',
    sub_type: s.sub_type,
    user_id: v11Id(s.user_id),
    group_id: v11Id(s.group_id),
  }),
  'notice.group_member_ban': (s) => ({
    ...common(s),
    notice_type: 'group_ban',
    sub_type: s.sub_type,
    user_id: v11Id(s.user_id),
    group_id: v11Id(s.group_id),
    operator_id: v11Id(s.operator_id),
    duration: s.duration ?? 0,
  }),
  'request.add_friend': (s) => ({
    ...common(s),
    request_type: 'friend',
    user_id: v11Id(s.user_id),
    comment: s.comment,
    flag: s.id,
  }),
  'request.join_group': (s) => ({
    ...common(s),
    request_type: 'group',
    sub_type: 'add',
    user_id: v11Id(s.user_id),
    group_id: v11Id(s.group_id),
    comment: s.comment,
    flag: s.id,
  }),
  'notice.group_member_honor': (s) => ({
    ...common(s),
    notice_type: 'notify',
    sub_type: 'honor',
    honor_type: s.honor,
    user_id: v11Id(s.user_id),
    group_id: v11Id(s.group_id),
  }),
  'notice.group_hongbao_lucky': (s) => ({
    ...common(s),
    notice_type: 'notify',
    sub_type: 'lucky_king',
    user_id: v11Id(s.user_id),
    group_id: v11Id(s.group_id),
    target_id: v11Id(s.target_id),
  }),
  'notice.group_file_upload': (s) => ({
    ...common(s),
    notice_type: 'group_upload',
    user_id: v11Id(s.user_id),
    group_id: v11Id(s.group_id),
    file: { ...(s.file ?? {}), busid: s.file?.size },
  }),
  'request.group_invite': (s) => ({
    ...common(s),
    request_type: 'group',
    sub_type: 'invite',
    user_id: v11Id(s.user_id),
    group_id: v11Id(s.group_id),
    comment: '',
    flag: s.id,
  }),
}

/** `handle` (scene) gives the version 11 event, or nothing for kinds that version 11 does not report. */
export class OneBotV11EventHandler extends EventHandler<V11Event> {
  strategy: V11EventStrategy = strategy
}

/** Sent after each connection has opened. */
export function lifecycleEvent(selfId: string | undefined): V11Event {
  return { post_type: 'meta_event', meta_event_type: 'lifecycle', sub_type: 'connect', time: unixNow(), self_id: v11Id(selfId) }
}

/** `intervalSeconds` is the connection setting; the event carries milliseconds. */
export function heartbeatEvent(selfId: string | undefined, intervalSeconds: number): V11Event {
  return {
    post_type: 'meta_event',
    meta_event_type: 'heartbeat',
    time: unixNow(),
    interval: intervalSeconds * 1000,
    self_id: v11Id(selfId),
    status: { online: true, good: true },
  }
}
