import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { mockInvoke } from '@/host/core'
import { db } from '@/sim/db'
import { createSegment, type MessageSegment } from '@/sim/segments'
import { OneBotV11MessageConverter } from '@/onebot/v11/message'
import { activateStoreContainer } from '../shell/store-container'
import { installFakeHost, PNG, PNG_BASE64, webFiles, type FakeHost } from './fake-host'

const conv = new OneBotV11MessageConverter()
const URL_PREFIX = 'http://127.0.0.1:8720/pondle/cache/'
let host: FakeHost

beforeEach(async () => {
  localStorage.clear()
  activateStoreContainer()
  host = installFakeHost()
  await db.files.clear()
})
afterEach(() => mockInvoke(undefined))

describe('one shared instance', () => {
  it('constructing again returns the same converter', () => {
    expect(new OneBotV11MessageConverter()).toBe(conv)
    expect(OneBotV11MessageConverter.instance).toBe(conv)
  })
})

describe('build', () => {
  it.each<[string, MessageSegment, unknown]>([
    ['text', createSegment('text', { text: 'hi' }), { type: 'text', data: { text: 'hi' } }],
    ['mention', createSegment('mention', { target: '10002' }), { type: 'at', data: { qq: '10002' } }],
    ['mention all', createSegment('mention', { target: 'all' }), { type: 'at', data: { qq: 'all' } }],
    ['reply', createSegment('reply', { message_id: '10001', user_id: 'u' }), { type: 'reply', data: { id: '10001' } }],
    ['face', createSegment('face', { id: 14, name: '微笑' }), { type: 'face', data: { id: '14' } }],
    ['dice', createSegment('dice', { value: 3 }), { type: 'dice', data: {} }],
    ['rps', createSegment('rps', { value: 1 }), { type: 'rps', data: {} }],
    ['poke', createSegment('poke', { user_id: '10002' }), { type: 'poke', data: { type: '', id: '10002', name: '' } }],
    ['shake', createSegment('shake', {}), { type: 'shake', data: {} }],
    ['anonymous', createSegment('anonymous', {}), { type: 'anonymous', data: {} }],
    [
      'link share',
      createSegment('share', { type: 'link', url: 'u', title: 't', content: 'c', image: 'i' }),
      { type: 'share', data: { url: 'u', title: 't', content: 'c', image: 'i' } },
    ],
    [
      'music share',
      createSegment('share', { type: 'music', sub_type: '163', id: '1', url: 'u', title: 't', content: 'c', image: 'i' }),
      { type: 'music', data: { type: '163', id: '1', url: 'u', title: 't', content: 'c', image: 'i' } },
    ],
    ['contact user', createSegment('contact', { type: 'user', id: '1' }), { type: 'contact', data: { type: 'qq', id: '1' } }],
    ['contact group', createSegment('contact', { type: 'group', id: '2' }), { type: 'contact', data: { type: 'group', id: '2' } }],
    [
      'location',
      createSegment('location', { latitude: 39.9, longitude: 116.4, title: 'a', content: 'b' }),
      { type: 'location', data: { lat: '39.9', lon: '116.4', title: 'a', content: 'b' } },
    ],
    ['image normal', createSegment('image', { id: 'f', url: 'u', sub_type: 'normal' }), { type: 'image', data: { file: 'f', url: 'u' } }],
    ['image flash', createSegment('image', { id: 'f', url: 'u', sub_type: 'flash' }), { type: 'image', data: { file: 'f', url: 'u', type: 'flash' } }],
    ['image show', createSegment('image', { id: 'f', url: 'u', sub_type: 'show' }), { type: 'image', data: { file: 'f', url: 'u', type: 'show' } }],
    ['image composer', createSegment('image', { id: 'f', url: 'u' }), { type: 'image', data: { file: 'f', url: 'u' } }],
    ['audio', createSegment('audio', { id: 'f', url: 'u' }), { type: 'record', data: { file: 'f', url: 'u', magic: false } }],
    ['video', createSegment('video', { id: 'f', url: 'u' }), { type: 'video', data: { file: 'f', url: 'u' } }],
    ['link', createSegment('link', { url: 'https://x' }), { type: 'text', data: { text: 'https://x' } }],
  ])('%s', async (_, seg, want) => {
    const [out] = await conv.build([seg])
    expect(out).toStrictEqual(want)
  })

  it('leaves out file segments without a hole', async () => {
    const out = await conv.build([
      createSegment('text', { text: 'a' }),
      createSegment('file', { id: 'f', url: 'u' }),
      createSegment('text', { text: 'b' }),
    ])
    expect(out).toStrictEqual([
      { type: 'text', data: { text: 'a' } },
      { type: 'text', data: { text: 'b' } },
    ])
  })

  it('ignores types named like object members', async () => {
    const odd = [{ type: 'constructor', data: {} }, { type: '__proto__', data: {} }, { type: 'toString', data: {} }]
    expect(await conv.build(odd as unknown as MessageSegment[])).toStrictEqual([])
  })
})

describe('parse without media', () => {
  it.each<[string, unknown, unknown]>([
    ['text', { type: 'text', data: { text: 'a' } }, { type: 'text', data: { text: 'a' } }],
    ['at as number', { type: 'at', data: { qq: 10002 } }, { type: 'mention', data: { target: '10002' } }],
    ['at all', { type: 'at', data: { qq: 'all' } }, { type: 'mention', data: { target: 'all' } }],
    ['reply', { type: 'reply', data: { id: 10001 } }, { type: 'reply', data: { message_id: '10001', user_id: '' } }],
    ['face text', { type: 'face', data: { id: '14' } }, { type: 'face', data: { id: 14, name: '' } }],
    ['face number', { type: 'face', data: { id: 14 } }, { type: 'face', data: { id: 14, name: '' } }],
    ['poke', { type: 'poke', data: { id: 10002, type: '1', name: 'x' } }, { type: 'poke', data: { user_id: '10002' } }],
    ['shake', { type: 'shake', data: {} }, { type: 'shake', data: {} }],
    ['anonymous', { type: 'anonymous' }, { type: 'anonymous', data: {} }],
    [
      'share keeps link type',
      { type: 'share', data: { type: 'music', url: 'u', title: 't', content: 'c', image: 'i' } },
      { type: 'share', data: { type: 'link', url: 'u', title: 't', content: 'c', image: 'i' } },
    ],
    [
      'music',
      { type: 'music', data: { type: 'custom', id: 7, content: 'c', image: 'i', audio: 'a' } },
      { type: 'share', data: { type: 'music', sub_type: 'custom', id: '7', url: '', title: '', content: 'c', image: 'i' } },
    ],
    ['contact qq', { type: 'contact', data: { type: 'qq', id: 1 } }, { type: 'contact', data: { type: 'user', id: '1' } }],
    ['contact group', { type: 'contact', data: { type: 'group', id: '2' } }, { type: 'contact', data: { type: 'group', id: '2' } }],
    [
      'location texts',
      { type: 'location', data: { lat: '39.9', lon: '116.4' } },
      { type: 'location', data: { latitude: 39.9, longitude: 116.4, title: '', content: '' } },
    ],
  ])('%s', async (_, seg, want) => {
    expect(await conv.parse([seg])).toStrictEqual([want])
  })

  it('location and face survive a round trip', async () => {
    const parsed = await conv.parse([
      { type: 'location', data: { lat: '39.9', lon: '116.4', title: 't', content: 'c' } },
      { type: 'face', data: { id: '14' } },
    ])
    expect(await conv.build(parsed)).toStrictEqual([
      { type: 'location', data: { lat: '39.9', lon: '116.4', title: 't', content: 'c' } },
      { type: 'face', data: { id: '14' } },
    ])
  })

  it('drops segments without an internal form', async () => {
    expect(await conv.parse([{ type: 'text', data: { text: 'a' } }, { type: 'forward', data: { id: '1' } }])).toStrictEqual([
      { type: 'text', data: { text: 'a' } },
    ])
    expect(await conv.parse([{ type: 'node', data: {} }, { type: 'node', data: {} }, { type: 'file', data: {} }])).toStrictEqual([])
    expect(await conv.parse([{ type: 'constructor', data: {} }, { type: 'hasOwnProperty', data: {} }])).toStrictEqual([])
  })

  it('draws dice from 1 to 6 and rps from 1 to 3, building both to empty data', async () => {
    const seen = { dice: new Set<number>(), rps: new Set<number>() }
    for (let i = 0; i < 300; i++) {
      const [d, r] = await conv.parse([{ type: 'dice' }, { type: 'rps', data: {} }])
      seen.dice.add((d.data as { value: number }).value)
      seen.rps.add((r.data as { value: number }).value)
    }
    expect([...seen.dice].sort()).toStrictEqual([1, 2, 3, 4, 5, 6])
    expect([...seen.rps].sort()).toStrictEqual([1, 2, 3])
  })

  it.each<[string, unknown, RegExp]>([
    ['face id not a number', { type: 'face', data: { id: 'smile' } }, /id/],
    ['face id missing', { type: 'face', data: {} }, /id/],
    ['lat not a number', { type: 'location', data: { lat: 'north', lon: '1' } }, /lat/],
    ['lon missing', { type: 'location', data: { lat: '1' } }, /lon/],
    ['lat hex', { type: 'location', data: { lat: '0x10', lon: '1' } }, /lat/],
    ['at without qq', { type: 'at', data: {} }, /qq/],
    ['at with object', { type: 'at', data: { qq: { a: 1 } } }, /qq/],
    ['poke id fraction', { type: 'poke', data: { id: 1.5 } }, /id/],
    ['text not text', { type: 'text', data: { text: ['x'] } }, /text/],
    ['segment not an object', 'hello', /消息段/],
    ['segment null', null, /消息段/],
    ['data not an object', { type: 'text', data: 'x' }, /消息段数据/],
    ['image without file', { type: 'image', data: {} }, /file/],
    ['image file not text', { type: 'image', data: { file: 5 } }, /file/],
  ])('fails the message: %s', async (_, seg, text) => {
    await expect(conv.parse([{ type: 'text', data: { text: 'ok' } }, seg])).rejects.toThrow(text)
  })
})

describe('parse with media', () => {
  it('caches a base64 picture once and reuses it by id', async () => {
    const [img] = await conv.parse([{ type: 'image', data: { file: PNG_BASE64 } }])
    expect(img.type).toBe('image')
    const data = img.data as { id: string; url: string; sub_type: string }
    expect(data.sub_type).toBe('normal')
    const sha = [...host.cached.keys()][0]
    expect(data.url).toBe(URL_PREFIX + sha)
    expect(await db.files.get(data.id)).toMatchObject({ name: sha, size: PNG.length, sha256: sha })

    // The file id that events carry sends the same picture on without a new upload.
    const [again] = await conv.parse([{ type: 'image', data: { file: data.id, type: 'flash' } }])
    expect(again.data).toStrictEqual({ id: data.id, url: data.url, sub_type: 'flash' })
    expect(host.cacheCalls()).toBe(1)
    expect(await conv.build([again])).toStrictEqual([{ type: 'image', data: { file: data.id, url: data.url, type: 'flash' } }])
  })

  it.each([
    ['data URL', `data:image/png;base64,${PNG_BASE64}`],
    ['base64 scheme', `base64://${PNG_BASE64}`],
    ['web URL', 'https://example.test/a.png'],
  ])('caches an image from a %s', async (_, source) => {
    webFiles.set('https://example.test/a.png', PNG)
    const [img] = await conv.parse([{ type: 'image', data: { file: source } }])
    expect((img.data as { url: string }).url).toMatch(new RegExp(`^${URL_PREFIX}[0-9a-f]{64}$`))
    expect(await db.files.count()).toBe(1)
  })

  it.each([
    ['only url', {}],
    ['an empty file', { file: '' }],
    ['a null file', { file: null }],
  ])('an image with %s uses the url as its source', async (_, extra) => {
    webFiles.set('https://example.test/b.png', PNG)
    const [img] = await conv.parse([{ type: 'image', data: { ...extra, url: 'https://example.test/b.png' } }])
    expect(img.type).toBe('image')
    expect(host.calls.find((c) => c.cmd === 'create_cache_file')?.args).toStrictEqual({
      fileSource: { str: 'https://example.test/b.png' },
      validateType: 'image',
    })
  })

  it('a record of a picture fails the whole message with the host text', async () => {
    await expect(conv.parse([{ type: 'text', data: { text: 'a' } }, { type: 'record', data: { file: PNG_BASE64 } }])).rejects.toBe(
      '文件校验失败：文件类型不支持',
    )
  })

  it('record and video ask for their kinds', async () => {
    const mp3 = Buffer.concat([Buffer.from('ID3'), Buffer.alloc(16)]).toString('base64')
    const mp4 = Buffer.concat([Buffer.alloc(4), Buffer.from('ftypisom'), Buffer.alloc(8)]).toString('base64')
    const [a, v] = await conv.parse([
      { type: 'record', data: { file: mp3, magic: 1 } },
      { type: 'video', data: { file: mp4 } },
    ])
    expect(a.type).toBe('audio')
    expect(v.type).toBe('video')
    expect(Object.keys(a.data)).toStrictEqual(['id', 'url'])
    const kinds = host.calls.filter((c) => c.cmd === 'create_cache_file').map((c) => (c.args as { validateType: string }).validateType)
    expect(kinds.sort()).toStrictEqual(['audio', 'video'])
  })
})
