// Scenes: one thing that happened in the simulated world (a message, a
// notice or a request), as the world operations record it.
import type { MemberRecord } from './records'
import type { MessageSegment } from './segments'

export type SceneType = 'message' | 'notice' | 'request'
export type ChatType = 'private' | 'group'

export interface SceneBase {
  /** Random UUID; also the chat-log entry id and a request's flag. */
  id: string
  time: number
  self_id: string
  type: SceneType
  detail_type: string
  sub_type?: string
  chat_type: ChatType
  sender_id: string
  receiver_id: string
}

type Kind<T extends SceneType, D extends string, C extends ChatType, F, S = undefined> = SceneBase & {
  type: T
  detail_type: D
  chat_type: C
} & (S extends string ? { sub_type: S } : { sub_type?: undefined }) &
  F

export interface MessageFields {
  message_id: string
  message: MessageSegment[]
  plain_message: string
  user_id: string
  user_name: string
}

export type PrivateMessageScene = Kind<'message', 'private', 'private', MessageFields, 'friend' | 'group' | 'temp'>
export type GroupMessageScene = Kind<
  'message',
  'group',
  'group',
  MessageFields & { group_id: string; group_name: string; anonymous: null; member: MemberRecord },
  'normal'
>
export type PrivateMessageDeleteScene = Kind<'notice', 'private_message_delete', 'private', { message_id: string; user_id: string }>
export type GroupMessageDeleteScene = Kind<
  'notice',
  'group_message_delete',
  'group',
  { message_id: string; group_id: string; user_id: string; operator_id: string },
  'recall' | 'delete'
>
export type JoinGroupRequestScene = Kind<
  'request',
  'join_group',
  'group',
  { user_id: string; group_id: string; invitor_id?: string; comment: string }
>
export type GroupInviteRequestScene = Kind<'request', 'group_invite', 'private', { group_id: string; user_id: string; invitor_id: string }>
export type GroupMemberIncreaseScene = Kind<
  'notice',
  'group_member_increase',
  'group',
  { user_id: string; group_id: string; operator_id: string },
  'invite' | 'join'
>
export type GroupMemberDecreaseScene = Kind<
  'notice',
  'group_member_decrease',
  'group',
  { group_id: string; user_id: string; operator_id: string },
  'leave' | 'remove'
>
export type GroupMemberBanScene = Kind<
  'notice',
  'group_member_ban',
  'group',
  { group_id: string; user_id: string; operator_id: string; duration: number },
  'ban' | 'lift_ban'
>
export type GroupWholeBanScene = Kind<'notice', 'group_whole_ban', 'group', { group_id: string; operator_id: string }, 'open' | 'close'>
export type GroupAdminScene = Kind<'notice', 'group_admin', 'group', { group_id: string; user_id: string; operator_id: string }, 'set' | 'unset'>
export type GroupNameScene = Kind<'notice', 'group_name', 'group', { group_id: string; operator_id: string; name: string }>
export type GroupMemberCardScene = Kind<
  'notice',
  'group_member_card',
  'group',
  { card: string; group_id: string; user_id: string; operator_id: string }
>
export type GroupMemberTitleScene = Kind<
  'notice',
  'group_member_title',
  'group',
  { group_id: string; user_id: string; operator_id: string; title: string }
>
export type AddFriendRequestScene = Kind<'request', 'add_friend', 'private', { user_id: string; comment: string }>
export type FriendIncreaseScene = Kind<'notice', 'friend_increase', 'private', { user_id: string }>
export type FriendDecreaseScene = Kind<'notice', 'friend_decrease', 'private', { user_id: string }>
export type FriendPokeScene = Kind<'notice', 'friend_poke', 'private', { user_id: string; target_id: string }>
export type GroupPokeScene = Kind<'notice', 'group_poke', 'group', { user_id: string; target_id: string; group_id: string }>

export type MessageScene = PrivateMessageScene | GroupMessageScene

export type Scene =
  | PrivateMessageScene
  | GroupMessageScene
  | PrivateMessageDeleteScene
  | GroupMessageDeleteScene
  | JoinGroupRequestScene
  | GroupInviteRequestScene
  | GroupMemberIncreaseScene
  | GroupMemberDecreaseScene
  | GroupMemberBanScene
  | GroupWholeBanScene
  | GroupAdminScene
  | GroupNameScene
  | GroupMemberCardScene
  | GroupMemberTitleScene
  | AddFriendRequestScene
  | FriendIncreaseScene
  | FriendDecreaseScene
  | FriendPokeScene
  | GroupPokeScene

/** "message.group", "notice.group_admin", ...: the key the engines convert by. */
export type SceneKind = `${Scene['type']}.${Scene['detail_type']}`

export type SceneOfKind<K extends SceneKind> = Extract<Scene, { type: K extends `${infer T}.${string}` ? T : never; detail_type: K extends `${string}.${infer D}` ? D : never }>

export function sceneKind(scene: Pick<SceneBase, 'type' | 'detail_type'>): string {
  return `${scene.type}.${scene.detail_type}`
}

export function isMessageScene(scene: Scene | undefined | null): scene is MessageScene {
  return !!scene && scene.type === 'message'
}
