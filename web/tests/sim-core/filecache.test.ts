import { beforeEach, describe, expect, it } from 'vitest'
import { db } from '@/sim/db'
import { useGeneralSettingsStore } from '@/shell/settings/general'
import { cacheFile, fileInfo, findCachedFile, getFile, isFileIdForm, sha256Hex, sha256Portable, statFile } from '@/sim/filecache'
import { CACHE_ROOT, freshWorld, sha256, type FakeHost } from './fakes'

let host: FakeHost
beforeEach(async () => {
  host = await freshWorld()
})

const bytes = (s: string) => new TextEncoder().encode(s)
const hostCaches = () => host.calls.filter((c) => c.cmd === 'create_cache_file').length
const url = (digest: string, address = '127.0.0.1:8720') => `http://${address}/pondle/cache/${digest}`

describe('sha256Hex', () => {
  it.each([
    [''],
    ['abc'],
    ['a'.repeat(55)],
    ['a'.repeat(56)],
    ['a'.repeat(64)],
    ['中文'.repeat(1000)],
  ])('matches the reference digest for %#', async (text) => {
    const b = bytes(text)
    expect(await sha256Hex(b)).toBe(sha256(b))
    // The form used where the platform digest is missing.
    expect(Buffer.from(sha256Portable(b)).toString('hex')).toBe(sha256(b))
  })
})

describe('cacheFile', () => {
  it('the same picture pasted twice calls the host once and keeps the first name', async () => {
    const pic = new Blob([bytes('png-bytes')])
    const a = await cacheFile(pic, 'image', 'first.png')
    const b = await cacheFile(new Blob([bytes('png-bytes')]), 'image', 'second.png')
    expect(b).toEqual(a)
    expect(a.url).toBe(url(sha256('png-bytes')))
    expect(hostCaches()).toBe(1)
    expect(host.calls.find((c) => c.cmd === 'create_cache_file')!.args).toEqual({ fileSource: { binary: bytes('png-bytes') }, validateType: 'image' })
    expect(await db.files.toArray()).toEqual([{ id: a.id, name: 'first.png', size: 9, sha256: sha256('png-bytes') }])
  })

  it('a web URL of content cached under another name is fetched again and reuses the old record', async () => {
    const first = await cacheFile(bytes('same'), undefined, 'old.bin')
    host.web.set('https://example.test/x', bytes('same'))
    const again = await cacheFile('https://example.test/x')
    expect(again).toEqual(first)
    expect(hostCaches()).toBe(2)
    expect((await db.files.get(first.id))!.name).toBe('old.bin')
  })

  it('without a name the record is named by its digest', async () => {
    const r = await cacheFile(`base64://${Buffer.from('hello').toString('base64')}`)
    expect((await db.files.get(r.id))!.name).toBe(sha256('hello'))
  })

  it('a record whose cache file is gone is cached again, not handed out', async () => {
    const a = await cacheFile(bytes('gone'))
    host.cache.delete(sha256('gone'))
    const b = await cacheFile(bytes('gone'))
    expect(b).toEqual(a)
    expect(hostCaches()).toBe(2)
    expect(host.cache.has(sha256('gone'))).toBe(true)
  })

  it('two first-time caches of the same content at once make one row', async () => {
    host.cacheDelay = 5
    const [a, b] = await Promise.all([cacheFile(bytes('race'), undefined, 'a'), cacheFile(bytes('race'), undefined, 'b')])
    expect(a).toEqual(b)
    expect(await db.files.count()).toBe(1)
  })

  it('a file id is answered from its record; one without a record or cache file is "文件不存在"', async () => {
    const a = await cacheFile(bytes('known'))
    expect(await cacheFile(a.id)).toEqual(a)
    expect(hostCaches()).toBe(1)
    const unknown = '00000000-0000-4000-8000-000000000000'
    await expect(cacheFile(unknown)).rejects.toThrow(new Error('文件不存在'))
    host.cache.delete(sha256('known'))
    await expect(cacheFile(a.id)).rejects.toThrow(new Error('文件不存在'))
    expect(hostCaches()).toBe(1)
  })

  it('a file id in capitals is no file id: it goes to the host as a source', async () => {
    const a = await cacheFile(bytes('k'))
    const upper = a.id.toUpperCase()
    expect(isFileIdForm(upper)).toBe(false)
    await expect(cacheFile(upper)).rejects.toBe('无效的文件来源')
    expect(host.calls.at(-1)!.args).toEqual({ fileSource: { str: upper } })
    expect(await db.files.count()).toBe(1)
  })

  it('a failing host command adds no record', async () => {
    await expect(cacheFile('https://example.test/missing')).rejects.toBe('下载文件失败: https://example.test/missing')
    expect(await db.files.count()).toBe(0)
  })
})

describe('findCachedFile', () => {
  it.each([
    ['bytes of cached content', async (id: string) => bytes('c'), true],
    ['a known file id', async (id: string) => id, true],
    ['a file id of another form', async (id: string) => id.replace(/-/g, '_'), false],
    ['any other text', async () => 'hello', false],
  ])('%s', async (_n, source, found) => {
    const a = await cacheFile(bytes('c'))
    const record = await findCachedFile(await source(a.id))
    expect(record?.id).toBe(found ? a.id : undefined)
  })
})

describe('getFile and fileInfo', () => {
  it('answers the URL, path and bytes; the URL follows the setting at the time of asking', async () => {
    const a = await cacheFile(bytes('data'), undefined, 'd.txt')
    const digest = sha256('data')
    expect(await getFile('url', a.id)).toBe(url(digest))
    useGeneralSettingsStore().assetsServerAddress = '127.0.0.1:9999'
    expect(await getFile('url', a.id)).toBe(url(digest, '127.0.0.1:9999'))
    expect(a.url).toBe(url(digest))
    expect(await getFile('path', a.id)).toBe(`${CACHE_ROOT}/cache/${digest}`)
    expect(await getFile('data', a.id)).toEqual(bytes('data'))
    expect(await fileInfo(a.id)).toEqual({ id: a.id, name: 'd.txt', size: 4, url: url(digest, '127.0.0.1:9999'), path: `${CACHE_ROOT}/cache/${digest}` })
    await expect(getFile('blob', a.id)).rejects.toThrow(new Error('无效的获取方式'))
  })

  it.each([['url'], ['path'], ['data'], ['blob']])('an unknown id in mode %s is "文件不存在"', async (mode) => {
    await expect(getFile(mode, 'nope')).rejects.toThrow(new Error('文件不存在'))
    expect(host.calls.filter((c) => c.cmd === 'read_file')).toHaveLength(0)
  })

  it('fileInfo of an unknown id is "文件不存在"', async () => {
    await expect(fileInfo('nope')).rejects.toThrow(new Error('文件不存在'))
  })

  it('statFile answers the host metadata', async () => {
    await cacheFile(bytes('12345'))
    expect((await statFile(`${CACHE_ROOT}/cache/${sha256('12345')}`)).size).toBe(5)
  })
})
