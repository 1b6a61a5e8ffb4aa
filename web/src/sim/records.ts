// The records of the simulated world as the database keeps them. Every id is
// text; numbers appear only at the version 11 protocol edge.
import { unixNow } from '@/shell/utils'

export type GroupRole = 'owner' | 'admin' | 'member'

export interface UserRecord {
  id: string
  name: string
  sex: string
  /** Whole Unix seconds; no age when absent. */
  birthdate?: number
  location: string
  hometown: string
  sign: string
  qid: string
  level: number
  loginDays: number
  /** When the role was last chosen as user or bot; the role list sorts by it. */
  lastUseTime: number
}

/** One direction of a friendship. */
export interface FriendRecord {
  userId: string
  friendId: string
  remark: string
}

export interface GroupRecord {
  id: string
  name: string
  time: number
  intro: string
  level: number
  maxMemberCount: number
  memberCount: number
  wholeBanned: boolean
  lastMessageTime: number
  owner_join?: boolean
  bot_join?: boolean
}

export interface MemberRecord {
  groupId: string
  userId: string
  card: string
  role: GroupRole
  level: number
  title: string
  joinTime: number
  titleExpireTime: number
  banExpireTime: number
}

export interface FileRecord {
  id: string
  name: string
  size: number
  sha256: string
}

export function newUserRecord(id: string, name: string): UserRecord {
  return {
    id,
    name,
    sex: 'unknown',
    location: '',
    hometown: '',
    sign: '',
    qid: '',
    level: 0,
    loginDays: 0,
    lastUseTime: 0,
  }
}

export function newFriendRecord(userId: string, friendId: string, remark = ''): FriendRecord {
  return { userId, friendId, remark }
}

export function newGroupRecord(id: string, name: string, flags: { owner_join?: boolean; bot_join?: boolean } = {}): GroupRecord {
  const g: GroupRecord = {
    id,
    name,
    time: unixNow(),
    intro: '',
    level: 1,
    maxMemberCount: 200,
    memberCount: 0,
    wholeBanned: false,
    lastMessageTime: 0,
  }
  if (flags.owner_join !== undefined) g.owner_join = flags.owner_join
  if (flags.bot_join !== undefined) g.bot_join = flags.bot_join
  return g
}

export function newMemberRecord(groupId: string, userId: string, role: GroupRole): MemberRecord {
  return {
    groupId,
    userId,
    card: '',
    role,
    level: 0,
    title: '',
    joinTime: unixNow(),
    titleExpireTime: 0,
    banExpireTime: 0,
  }
}
