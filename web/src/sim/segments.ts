// Message segments: the protocol-neutral pieces of a message.

export interface SegmentDataMap {
  text: { text: string }
  mention: { target: string }
  reply: { message_id: string; user_id?: string }
  face: { id: number; name: string }
  dice: { value: number }
  rps: { value: number }
  poke: { user_id: string }
  shake: Record<string, never>
  anonymous: Record<string, never>
  share:
    | { type: 'link'; url: string; title: string; content: string; image: string }
    | { type: 'music'; sub_type: string; id: string; url: string; title: string; content: string; image: string }
  contact: { type: 'user' | 'group'; id: string }
  location: { latitude: number; longitude: number; title: string; content: string }
  image: { id: string; url: string; sub_type?: 'normal' | 'flash' | 'show' }
  audio: { id: string; url: string }
  video: { id: string; url: string }
  file: { id: string; url: string }
  /** Made only by `splitLinks`, for display; never stored in a scene. */
  link: { url: string }
}

export type SegmentType = keyof SegmentDataMap

export type SegmentOf<T extends SegmentType> = { type: T; data: SegmentDataMap[T] }

export type MessageSegment = { [T in SegmentType]: SegmentOf<T> }[SegmentType]

export type TextSegment = SegmentOf<'text'>
export type MentionSegment = SegmentOf<'mention'>
export type ReplySegment = SegmentOf<'reply'>
export type FaceSegment = SegmentOf<'face'>
export type ShareSegment = SegmentOf<'share'>
export type ImageSegment = SegmentOf<'image'>
export type LinkSegment = SegmentOf<'link'>

export function createSegment<T extends SegmentType>(type: T, data: SegmentDataMap[T]): SegmentOf<T> {
  return { type, data }
}

// A web address runs from a lower-case scheme up to the next white space.
const LINK = /https?:\/\/\S+/g

/** Cuts text segments at web addresses, for display; other segments pass unchanged. */
export function splitLinks(segments: readonly MessageSegment[]): MessageSegment[] {
  const out: MessageSegment[] = []
  for (const seg of segments) {
    if (seg.type !== 'text') {
      out.push(seg)
      continue
    }
    const text = seg.data.text ?? ''
    let last = 0
    for (const m of text.matchAll(LINK)) {
      const start = m.index
      if (start > last) out.push(createSegment('text', { text: text.slice(last, start) }))
      out.push(createSegment('link', { url: m[0] }))
      last = start + m[0].length
    }
    if (last < text.length) out.push(last === 0 ? seg : createSegment('text', { text: text.slice(last) }))
  }
  return out
}
