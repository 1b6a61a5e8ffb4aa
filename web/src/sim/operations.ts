// The world operations: everything that changes or acts in the simulated
// world on behalf of a role. Each checks the operator's rights, writes the
// rows it changes and records what happened as a scene in the chat log. A
// scene is recorded only after its writes, so the event the bot receives
// describes a world that already holds the change.
import { newUuid, unixNow } from '@/shell/utils'
import { useChatStore, type ChatLogEntry } from './chatlog'
import { db } from './db'
import { hasGroupRole, nextMessageId, renderPlainText, SYSTEM_OPERATOR_ID, type ChatTarget } from './model'
import { newFriendRecord, newMemberRecord, type MemberRecord } from './records'
import type { GroupMessageScene, PrivateMessageScene, Scene, SceneBase, SceneType } from './scene'
import type { MessageSegment } from './segments'
import { useStateStore } from './stores/state'
import { simUi } from './ui'

export const NO_RIGHT = '无权操作'
export const CANNOT_REMOVE_MEMBER = '无权移除群成员'
export const OWNER_CANNOT_LEAVE = '群主不能退出群组，请先解散群组或卸任群主'

export const notMemberText = (userId: string) => `${userId} 不是本群成员`

type NewScene = Pick<SceneBase, 'id' | 'time' | 'self_id' | 'type'>
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyScene = Record<string, any>

function fail(text: string): never {
  throw new Error(text)
}

/** Removes the trailing white space of the last segment when it is text, in the segment itself. */
function trimLastText(segments: MessageSegment[]): void {
  const last = segments[segments.length - 1]
  if (last && last.type === 'text' && typeof last.data?.text === 'string') last.data.text = last.data.text.trimEnd()
}

export class SceneMaker {
  static instance?: SceneMaker

  /** Requests being answered right now: a second answer must wait for the first to end. */
  private answering = new Set<string>()

  constructor() {
    if (SceneMaker.instance) return SceneMaker.instance
    SceneMaker.instance = this
  }

  get state() {
    return useStateStore()
  }

  get chat() {
    return useChatStore()
  }

  createScene<T extends SceneType>(type: T): NewScene & { type: T } {
    const bot = this.state.bot
    if (!bot) fail('没有选择机器人')
    return { id: newUuid(), time: unixNow(), self_id: bot.id, type }
  }

  private record<S extends AnyScene>(scene: S, after?: string): Promise<S> {
    return this.chat.appendScene(scene as unknown as Scene, after) as unknown as Promise<S>
  }

  private async requireRole(role: 'owner' | 'admin', groupId: string, operatorId: string): Promise<void> {
    if (!(await hasGroupRole(role, groupId, operatorId))) fail(NO_RIGHT)
  }

  private async requireMember(groupId: string, userId: string): Promise<MemberRecord> {
    const member = await db.cached.members.get([groupId, userId])
    if (!member) fail(notMemberText(userId))
    return member
  }

  // --- messages -------------------------------------------------------------

  async sendPrivateMessage(sender: ChatTarget, receiver: ChatTarget, segments: MessageSegment[]): Promise<PrivateMessageScene> {
    const base = this.createScene('message')
    trimLastText(segments)
    const message_id = nextMessageId()
    let sub_type: PrivateMessageScene['sub_type'] = 'temp'
    if (await db.cached.friends.get([sender.id, receiver.id])) {
      sub_type = 'friend'
    } else {
      const [mine, theirs] = await Promise.all([
        db.members.where({ userId: sender.id }).toArray(),
        db.members.where({ userId: receiver.id }).toArray(),
      ])
      const groups = new Set(mine.map((m) => m.groupId))
      if (theirs.some((m) => groups.has(m.groupId))) sub_type = 'group'
    }
    const plain_message = await renderPlainText(segments, { chatType: 'private', chatId: receiver.id })
    return this.record({
      ...base,
      detail_type: 'private',
      sub_type,
      message_id,
      message: segments,
      plain_message,
      user_id: sender.id,
      user_name: sender.name,
      chat_type: 'private',
      sender_id: sender.id,
      receiver_id: receiver.id,
    } satisfies PrivateMessageScene)
  }

  async sendGroupMessage(sender: ChatTarget, group: ChatTarget, segments: MessageSegment[]): Promise<GroupMessageScene> {
    const member = await db.cached.members.get([group.id, sender.id])
    if (!member) {
      simUi.toast('error', '发送错误', '只有群成员才能发送消息，你还不是本群成员')
      fail(notMemberText(sender.id))
    }
    const base = this.createScene('message')
    trimLastText(segments)
    const message_id = nextMessageId()
    const plain_message = await renderPlainText(segments, { chatType: 'group', chatId: group.id })
    return this.record({
      ...base,
      detail_type: 'group',
      sub_type: 'normal',
      message_id,
      message: segments,
      plain_message,
      user_id: sender.id,
      user_name: sender.name,
      group_id: group.id,
      group_name: group.name,
      anonymous: null,
      member,
      chat_type: 'group',
      sender_id: sender.id,
      receiver_id: group.id,
    } satisfies GroupMessageScene)
  }

  /** The entry point of every sender. */
  sendMessage(sender: ChatTarget, target: ChatTarget, segments: MessageSegment[]): Promise<PrivateMessageScene | GroupMessageScene> {
    return target.type === 'user' ? this.sendPrivateMessage(sender, target, segments) : this.sendGroupMessage(sender, target, segments)
  }

  /** Recalls a message once; the notice is placed right behind the message. */
  async recallMessage(messageId: string, operatorId: string) {
    const entry = this.chat.getMessage(String(messageId))
    if (!entry || entry.scene.type !== 'message') fail(`消息 ${messageId} 不存在`)
    const message = entry.scene
    const base = this.createScene('notice')
    let scene: AnyScene
    if (message.detail_type === 'private') {
      scene = {
        ...base,
        detail_type: 'private_message_delete',
        message_id: message.message_id,
        user_id: message.user_id,
        chat_type: 'private',
        sender_id: operatorId,
        receiver_id: message.user_id,
      }
    } else {
      let sub_type: 'recall' | 'delete' = 'recall'
      if (operatorId !== message.user_id) {
        const operatorIsAdmin = await hasGroupRole('admin', message.group_id, operatorId)
        const authorIsAdmin = await hasGroupRole('admin', message.group_id, message.user_id)
        if (!operatorIsAdmin || authorIsAdmin) fail(NO_RIGHT)
        sub_type = 'delete'
      }
      scene = {
        ...base,
        detail_type: 'group_message_delete',
        sub_type,
        message_id: message.message_id,
        group_id: message.group_id,
        user_id: message.user_id,
        operator_id: operatorId,
        chat_type: 'group',
        sender_id: operatorId,
        receiver_id: message.group_id,
      }
    }
    // Checked and marked in one step, so two recalls at once cannot both pass.
    if (entry.isRecall) fail(`消息 ${messageId} 已被撤回`)
    entry.isRecall = true
    try {
      return await this.record(scene, entry.id)
    } catch (e) {
      entry.isRecall = false
      throw e
    }
  }

  // --- group requests -------------------------------------------------------

  async requestJoinGroup(groupId: string, userId: string, comment?: string, invitorId?: string) {
    if (!(await db.cached.groups.get(groupId))) fail(`群组 ${groupId}不存在`)
    const scene: AnyScene = { ...this.createScene('request'), detail_type: 'join_group', user_id: userId, group_id: groupId }
    if (invitorId !== undefined && invitorId !== null) scene.invitor_id = invitorId
    scene.comment = comment ?? ''
    Object.assign(scene, { chat_type: 'group', sender_id: userId, receiver_id: groupId })
    return this.record(scene)
  }

  async inviteJoinGroup(groupId: string, userId: string, invitorId: string) {
    if (!(await db.cached.groups.get(groupId))) fail(`群组 ${groupId}不存在`)
    return this.record({
      ...this.createScene('request'),
      detail_type: 'group_invite',
      group_id: groupId,
      user_id: userId,
      invitor_id: invitorId,
      chat_type: 'private',
      sender_id: invitorId,
      receiver_id: userId,
    })
  }

  /** The request entry of a flag, still awaiting an answer, of one of the given kinds. */
  private pendingRequest(flag: string, kinds: string[]): ChatLogEntry {
    const entry = this.chat.getChat(String(flag), 'request')
    if (!entry || !kinds.includes(entry.scene.detail_type)) fail(`请求 ${flag} 不存在`)
    if (entry.action !== 'await' || this.answering.has(entry.id)) fail(`请求 ${flag} 已处理`)
    return entry
  }

  /** Runs an answer to a request; the entry's state changes only when the answer succeeded. */
  private async answer<T>(entry: ChatLogEntry, flag: string, run: () => Promise<T>): Promise<T> {
    if (entry.action !== 'await' || this.answering.has(entry.id)) fail(`请求 ${flag} 已处理`)
    this.answering.add(entry.id)
    try {
      return await run()
    } finally {
      this.answering.delete(entry.id)
    }
  }

  async approveJoinGroup(flag: string, operatorId: string, approve = true, reason = '') {
    const entry = this.pendingRequest(flag, ['join_group', 'group_invite'])
    const request = entry.scene as AnyScene
    const groupId: string = request.group_id
    const userId: string = request.user_id
    await this.requireRole('admin', groupId, operatorId)
    return this.answer(entry, flag, async () => {
      if (!approve) {
        entry.action = 'refuse'
        entry.reason = reason
        return undefined
      }
      const base = this.createScene('notice')
      if (await db.cached.members.get([groupId, userId])) fail(`${userId} 已是本群成员`)
      await db.members.add(newMemberRecord(groupId, userId, 'member'))
      const scene = await this.record({
        ...base,
        detail_type: 'group_member_increase',
        sub_type: request.invitor_id !== undefined ? 'invite' : 'join',
        user_id: userId,
        group_id: groupId,
        operator_id: operatorId,
        chat_type: 'group',
        sender_id: operatorId,
        receiver_id: groupId,
      })
      entry.action = 'agree'
      return scene
    })
  }

  // --- member management ----------------------------------------------------

  async removeGroupMember(groupId: string, userId: string, operatorId: string) {
    if (userId !== operatorId) {
      await this.requireRole('admin', groupId, operatorId)
      const member = await db.cached.members.get([groupId, userId])
      if (!member || member.role !== 'member') fail(CANNOT_REMOVE_MEMBER)
    } else {
      const member = await this.requireMember(groupId, userId)
      if (member.role === 'owner') fail(OWNER_CANNOT_LEAVE)
    }
    const base = this.createScene('notice')
    await db.members.delete([groupId, userId])
    return this.record({
      ...base,
      detail_type: 'group_member_decrease',
      sub_type: userId === operatorId ? 'leave' : 'remove',
      group_id: groupId,
      user_id: userId,
      operator_id: operatorId,
      chat_type: 'group',
      sender_id: operatorId,
      receiver_id: groupId,
    })
  }

  private groupNotice(base: NewScene, detail_type: string, groupId: string, operatorId: string, fields: AnyScene, sub_type?: string) {
    const scene: AnyScene = { ...base, detail_type }
    if (sub_type !== undefined) scene.sub_type = sub_type
    return { ...scene, ...fields, chat_type: 'group', sender_id: operatorId, receiver_id: groupId }
  }

  async banGroupMember(groupId: string, userId: string, operatorId: string, seconds: number) {
    if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) fail(`无效的禁言时长: ${String(seconds)}`)
    await this.requireRole('admin', groupId, operatorId)
    await this.requireMember(groupId, userId)
    if (await hasGroupRole('admin', groupId, userId)) fail(NO_RIGHT)
    const base = this.createScene('notice')
    await db.members.update([groupId, userId], { banExpireTime: unixNow() + seconds })
    return this.record(
      this.groupNotice(base, 'group_member_ban', groupId, operatorId, { group_id: groupId, user_id: userId, operator_id: operatorId, duration: seconds }, seconds !== 0 ? 'ban' : 'lift_ban'),
    )
  }

  async banGroupWhole(groupId: string, operatorId: string, enable: boolean) {
    await this.requireRole('admin', groupId, operatorId)
    const base = this.createScene('notice')
    await db.groups.update(groupId, { wholeBanned: !!enable })
    return this.record(
      this.groupNotice(base, 'group_whole_ban', groupId, operatorId, { group_id: groupId, operator_id: operatorId }, enable ? 'open' : 'close'),
    )
  }

  async setGroupAdmin(groupId: string, userId: string, operatorId: string, enable: boolean) {
    await this.requireRole('owner', groupId, operatorId)
    await this.requireMember(groupId, userId)
    const base = this.createScene('notice')
    await db.members.update([groupId, userId], { role: enable ? 'admin' : 'member' })
    return this.record(
      this.groupNotice(base, 'group_admin', groupId, operatorId, { group_id: groupId, user_id: userId, operator_id: operatorId }, enable ? 'set' : 'unset'),
    )
  }

  async editGroupName(groupId: string, operatorId: string, name: string) {
    await this.requireRole('admin', groupId, operatorId)
    const base = this.createScene('notice')
    await db.groups.update(groupId, { name })
    return this.record(this.groupNotice(base, 'group_name', groupId, operatorId, { group_id: groupId, operator_id: operatorId, name }))
  }

  async editGroupMemberCard(groupId: string, userId: string, operatorId: string, card: string) {
    await this.requireRole('admin', groupId, operatorId)
    const member = await this.requireMember(groupId, userId)
    if (member.role === 'owner') fail(NO_RIGHT)
    const base = this.createScene('notice')
    await db.members.update([groupId, userId], { card })
    return this.record(
      this.groupNotice(base, 'group_member_card', groupId, operatorId, { card, group_id: groupId, user_id: userId, operator_id: operatorId }),
    )
  }

  async editGroupMemberspecialTitle(groupId: string, userId: string, operatorId: string, title: string, expiry: number) {
    await this.requireRole('owner', groupId, operatorId)
    await this.requireMember(groupId, userId)
    const base = this.createScene('notice')
    await db.members.update([groupId, userId], { title, titleExpireTime: expiry })
    return this.record(
      this.groupNotice(base, 'group_member_title', groupId, operatorId, { group_id: groupId, user_id: userId, operator_id: operatorId, title }),
    )
  }

  // --- friendships ----------------------------------------------------------

  async requestAddFriend(targetId: string, requesterId: string, comment = '') {
    return this.record({
      ...this.createScene('request'),
      detail_type: 'add_friend',
      user_id: requesterId,
      comment,
      chat_type: 'private',
      sender_id: requesterId,
      receiver_id: targetId,
    })
  }

  /**
   * Only the role asked (or the system operator acting for it) answers a
   * friend request; the friendship is made between the two roles of the request.
   */
  async approveAddFriend(flag: string, operatorId: string, approve = true, remark = '') {
    const entry = this.pendingRequest(flag, ['add_friend'])
    const request = entry.scene as AnyScene
    const requester: string = request.user_id
    const asked: string = request.receiver_id
    if (operatorId !== asked && operatorId !== SYSTEM_OPERATOR_ID) fail(NO_RIGHT)
    return this.answer(entry, flag, async () => {
      if (!approve) {
        entry.action = 'refuse'
        return undefined
      }
      const base = this.createScene('notice')
      await db.transaction('rw', db.friends, async () => {
        const existing = (await db.friends.get([asked, requester])) ?? (await db.friends.get([requester, asked]))
        if (existing) fail(`${asked} 和 ${requester} 已是好友`)
        await db.friends.add(newFriendRecord(asked, requester, remark))
        await db.friends.add(newFriendRecord(requester, asked, ''))
      })
      const scene = await this.record({
        ...base,
        detail_type: 'friend_increase',
        user_id: asked,
        chat_type: 'private',
        sender_id: asked,
        receiver_id: requester,
      })
      entry.action = 'agree'
      return scene
    })
  }

  async removeFriend(userId: string, friendId: string) {
    const base = this.createScene('notice')
    await db.friends.delete([userId, friendId])
    await db.friends.delete([friendId, userId])
    return this.record({
      ...base,
      detail_type: 'friend_decrease',
      user_id: friendId,
      chat_type: 'private',
      sender_id: userId,
      receiver_id: friendId,
    })
  }

  async pokeUser(senderId: string, targetId: string, groupId?: string) {
    const base = this.createScene('notice')
    if (groupId !== undefined && groupId !== null) {
      return this.record({
        ...base,
        detail_type: 'group_poke',
        user_id: senderId,
        target_id: targetId,
        group_id: groupId,
        chat_type: 'group',
        sender_id: senderId,
        receiver_id: groupId,
      })
    }
    return this.record({
      ...base,
      detail_type: 'friend_poke',
      user_id: senderId,
      target_id: targetId,
      chat_type: 'private',
      sender_id: senderId,
      receiver_id: targetId,
    })
  }

  /** Deletes the group and every membership of it; records nothing. */
  async dismissGroup(groupId: string, operatorId: string): Promise<void> {
    await this.requireRole('owner', groupId, operatorId)
    await db.groups.delete(groupId)
    await db.members.where({ groupId }).delete()
  }
}

/** The shared instance. */
export const sceneMaker = new SceneMaker()

