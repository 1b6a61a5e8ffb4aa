// Messages between the internal segment form and the version 11 array form.
// Media that a bot names are brought into the file cache while parsing, so
// every internal media segment refers to a cached file.
import { cacheFile } from '@/sim/filecache'
import { createSegment, type MessageSegment, type SegmentDataMap } from '@/sim/segments'
import { MessageConverter } from '@/sim/adapter'
import { randomInt } from '@/shell/utils'
import { asNumber, asText, describe, idText, isRecord, textOr } from './values'

type Dict = Record<string, unknown>

/** One version 11 segment; a message is an ordered list of them. */
export interface V11Segment {
  type: string
  data: Dict
}

export function createV11Segment(type: string, data: Dict): V11Segment {
  return { type, data }
}

type Maybe<T> = T | undefined | Promise<T | undefined>
export type V11BuildStrategy = Record<string, (data: never) => Maybe<V11Segment>>
export type V11ParseStrategy = Record<string, (data: Dict) => Maybe<MessageSegment>>

type MediaKind = 'image' | 'audio' | 'video'

/**
 * The cached file a media segment names. A bot may send only the `url` that
 * it received with a file (the standard's receive-side field); that address
 * is a file source too.
 */
async function cacheMedia(data: Dict, segmentType: string, kind: MediaKind): Promise<{ id: string; url: string }> {
  const source = data.file === undefined || data.file === null || data.file === '' ? data.url : data.file
  if (source === undefined || source === null || source === '') throw new Error(`${segmentType} 消息段缺少 file`)
  if (typeof source !== 'string') throw new Error(`${segmentType} 消息段的 file 不是文本: ${describe(source)}`)
  return cacheFile(source, kind)
}

const buildStrategy = {
  text: (d: SegmentDataMap['text']) => createV11Segment('text', { ...d }),
  mention: (d: SegmentDataMap['mention']) => createV11Segment('at', { qq: d.target }),
  reply: (d: SegmentDataMap['reply']) => createV11Segment('reply', { id: d.message_id }),
  face: (d: SegmentDataMap['face']) => createV11Segment('face', { id: String(d.id) }),
  dice: () => createV11Segment('dice', {}),
  rps: () => createV11Segment('rps', {}),
  poke: (d: SegmentDataMap['poke']) => createV11Segment('poke', { type: '', id: d.user_id, name: '' }),
  shake: () => createV11Segment('shake', {}),
  anonymous: () => createV11Segment('anonymous', {}),
  share: (d: SegmentDataMap['share']) =>
    d.type === 'link'
      ? createV11Segment('share', { url: d.url, title: d.title, content: d.content, image: d.image })
      : createV11Segment('music', { type: d.sub_type, id: d.id, url: d.url, title: d.title, content: d.content, image: d.image }),
  contact: (d: SegmentDataMap['contact']) => createV11Segment('contact', { type: d.type === 'user' ? 'qq' : 'group', id: d.id }),
  location: (d: SegmentDataMap['location']) =>
    createV11Segment('location', { lat: String(d.latitude), lon: String(d.longitude), title: d.title, content: d.content }),
  image: (d: SegmentDataMap['image']) => {
    const data: Dict = { file: d.id, url: d.url }
    if (d.sub_type === 'flash' || d.sub_type === 'show') data.type = d.sub_type
    return createV11Segment('image', data)
  },
  audio: (d: SegmentDataMap['audio']) => createV11Segment('record', { file: d.id, url: d.url, magic: false }),
  video: (d: SegmentDataMap['video']) => createV11Segment('video', { file: d.id, url: d.url }),
  link: (d: SegmentDataMap['link']) => createV11Segment('text', { text: d.url }),
} satisfies V11BuildStrategy

const parseStrategy: V11ParseStrategy = {
  text: (d) => createSegment('text', { ...d, text: asText(d.text, 'text') } as SegmentDataMap['text']),
  at: (d) => createSegment('mention', { target: idText(d.qq, 'qq') }),
  reply: (d) => createSegment('reply', { message_id: idText(d.id, 'id'), user_id: '' }),
  face: (d) => createSegment('face', { id: asNumber(d.id, 'id'), name: '' }),
  // A die shows 1 to 6, and rock-paper-scissors has three throws.
  dice: () => createSegment('dice', { value: randomInt(1, 6) }),
  rps: () => createSegment('rps', { value: randomInt(1, 3) }),
  poke: (d) => createSegment('poke', { user_id: idText(d.id, 'id') }),
  shake: () => createSegment('shake', {}),
  anonymous: () => createSegment('anonymous', {}),
  // The bot's own `type` must not turn a link share into something else.
  share: (d) => {
    const rest: Dict = { ...d }
    delete rest.type
    return createSegment('share', { type: 'link', ...rest } as SegmentDataMap['share'])
  },
  music: (d) =>
    createSegment('share', {
      type: 'music',
      sub_type: textOr(d.type, 'type', ''),
      id: textOr(d.id, 'id', ''),
      url: textOr(d.url, 'url', ''),
      title: textOr(d.title, 'title', ''),
      content: d.content,
      image: d.image,
    } as SegmentDataMap['share']),
  contact: (d) => createSegment('contact', { type: d.type === 'qq' ? 'user' : 'group', id: idText(d.id, 'id') }),
  location: (d) =>
    createSegment('location', {
      latitude: asNumber(d.lat, 'lat'),
      longitude: asNumber(d.lon, 'lon'),
      title: textOr(d.title, 'title', ''),
      content: textOr(d.content, 'content', ''),
    }),
  image: async (d) => {
    const { id, url } = await cacheMedia(d, 'image', 'image')
    const subType = textOr(d.type, 'type', 'normal') as SegmentDataMap['image']['sub_type']
    return createSegment('image', { id, url, sub_type: subType })
  },
  record: async (d) => createSegment('audio', await cacheMedia(d, 'record', 'audio')),
  video: async (d) => createSegment('video', await cacheMedia(d, 'video', 'video')),
}

function v11SegmentOf(value: unknown): V11Segment {
  if (!isRecord(value)) throw new Error(`无效的消息段: ${describe(value)}`)
  const data = value.data === undefined || value.data === null ? {} : value.data
  if (!isRecord(data)) throw new Error(`无效的消息段数据: ${describe(value.data)}`)
  return { type: value.type as string, data }
}

/** The one converter of the application; constructing it again returns the same object. */
export class OneBotV11MessageConverter extends MessageConverter<MessageSegment, V11Segment> {
  buildStrategy = buildStrategy as unknown as MessageConverter<MessageSegment, V11Segment>['buildStrategy']
  parseStrategy = parseStrategy

  /**
   * Version 11 segments to internal ones, caching media; one failing segment
   * fails the message, and so does an entry that is no segment at all.
   */
  parse(segments: readonly unknown[]): Promise<MessageSegment[]> {
    let checked: V11Segment[]
    try {
      checked = segments.map(v11SegmentOf)
    } catch (e) {
      return Promise.reject(e)
    }
    return super.parse(checked)
  }
}
