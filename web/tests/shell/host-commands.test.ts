import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { mockInvoke } from '@/host/core'
import { hostCommands } from '@/shell/host-commands'

let calls: Array<{ cmd: string; args: unknown }>
let reply: unknown
let refuse: string | undefined

beforeEach(() => {
  calls = []
  reply = null
  refuse = undefined
  mockInvoke((cmd, args) => {
    calls.push({ cmd, args })
    if (refuse !== undefined) throw refuse
    return reply
  })
})
afterEach(() => mockInvoke(undefined))

const bytes = new Uint8Array([1, 2, 3])
const info = { size: 3, sha256: 'a'.repeat(64) }

describe('hostCommands', () => {
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ['getFileType with bytes', () => hostCommands.getFileType({ content: bytes }), 'get_file_type', { file: { content: bytes } }],
    ['getFileType with a path', () => hostCommands.getFileType({ path: '/p' }), 'get_file_type', { file: { path: '/p' } }],
    ['copyFile', () => hostCommands.copyFile('/a', '/b'), 'copy_file', { source: '/a', target: '/b' }],
    ['writeFile default', () => hostCommands.writeFile(bytes, '/w'), 'write_file', { contents: bytes, path: '/w', overwrite: false }],
    ['writeFile overwrite', () => hostCommands.writeFile(bytes, '/w', true), 'write_file', { contents: bytes, path: '/w', overwrite: true }],
    ['startAssetsServer', () => hostCommands.startAssetsServer('127.0.0.1', 8720), 'start_assets_server', { host: '127.0.0.1', port: 8720 }],
    [
      'uploadFile',
      () => hostCommands.uploadFile({ name: 'a.png', type: 'url', url: 'http://x', headers: { A: 'b' } }),
      'upload_file',
      { file: { name: 'a.png', type: 'url', url: 'http://x', headers: { A: 'b' } } },
    ],
    [
      'createFileFragment',
      () => hostCommands.createFileFragment('id', 4, { binary: bytes }),
      'create_file_fragment',
      { fileId: 'id', offset: 4, data: { binary: bytes } },
    ],
    [
      'mergeFileFragment',
      () => hostCommands.mergeFileFragment('id', 9, 'f'.repeat(64)),
      'merge_file_fragment',
      { fileId: 'id', totalSize: 9, sha256: 'f'.repeat(64) },
    ],
    ['createCacheFile without a kind', () => hostCommands.createCacheFile({ str: 'base64://AA==' }), 'create_cache_file', { fileSource: { str: 'base64://AA==' } }],
    [
      'createCacheFile with a kind',
      () => hostCommands.createCacheFile({ binary: bytes }, 'image'),
      'create_cache_file',
      { fileSource: { binary: bytes }, validateType: 'image' },
    ],
    ['readFile with only a path', () => hostCommands.readFile('/r'), 'read_file', { path: '/r' }],
    ['readFile with a size only', () => hostCommands.readFile('/r', undefined, 8), 'read_file', { path: '/r', size: 8 }],
    ['readFile with a range', () => hostCommands.readFile('/r', 2, 8), 'read_file', { path: '/r', offset: 2, size: 8 }],
  ])('%s sends one invoke with exactly its argument record', async (_n, call, cmd, args) => {
    await call()
    expect(calls).toHaveLength(1)
    expect(calls[0].cmd).toBe(cmd)
    expect(calls[0].args).toEqual(args)
    expect(Object.keys(calls[0].args as object)).toEqual(Object.keys(args))
  })

  it('sends bytes as the same Uint8Array, not as numbers', async () => {
    await hostCommands.createCacheFile({ binary: bytes })
    expect(((calls[0].args as { fileSource: { binary: unknown } }).fileSource.binary)).toBe(bytes)
  })

  it.each([
    ['getFileType', () => hostCommands.getFileType({ path: '/p' }), { mimeType: 'image/png', extension: 'png' }],
    ['uploadFile', () => hostCommands.uploadFile({ name: 'n', type: 'path', path: '/p' }), info],
    ['createCacheFile', () => hostCommands.createCacheFile({ str: 'x' }), info],
  ])('%s returns the host result unchanged', async (_n, call, result) => {
    reply = result
    expect(await call()).toBe(result)
  })

  it.each([
    ['bytes', new Uint8Array([7, 8])],
    ['a number array', [7, 8]],
  ])('readFile resolves to a Uint8Array from %s', async (_n, r) => {
    reply = r
    const out = await hostCommands.readFile('/r')
    expect(out).toBeInstanceOf(Uint8Array)
    expect([...out]).toEqual([7, 8])
  })

  it('a host error rejects with the host text as it came', async () => {
    refuse = '读取文件失败: No such file or directory (os error 2)'
    await expect(hostCommands.readFile('/missing')).rejects.toBe(refuse)
    await expect(hostCommands.startAssetsServer('h', 1)).rejects.toBe(refuse)
  })
})
