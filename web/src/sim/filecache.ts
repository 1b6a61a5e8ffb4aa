// The web application's side of the host's content-addressed file cache:
// putting files in, finding them, and handing them out as an assets-server
// URL, a local path or their bytes.
import { invoke } from '@/host/core'
import { appCacheDir, join } from '@/host/path'
import { hostCommands, type CachedFileResult, type FileData } from '@/shell/host-commands'
import { getActivePinia } from 'pinia'
import { newUuid } from '@/shell/utils'
import { db } from './db'
import type { FileRecord } from './records'

export enum FileAccessMode {
  URL = 'url',
  PATH = 'path',
  DATA = 'data',
}

export type ExpectedFileType = 'image' | 'audio' | 'video'

/** Bytes in hand (pasted, dropped, picked) or a source text (URL, data URL, base64, file id). */
export type FileSource = Blob | Uint8Array | ArrayBuffer | string

export interface CachedFile {
  id: string
  url: string
}

export interface FileDescription {
  id: string
  name: string
  size: number
  url: string
  path: string
}

export const FILE_NOT_FOUND = '文件不存在'
export const INVALID_ACCESS_MODE = '无效的获取方式'

const FILE_ID = /^[a-z0-9-]{36}$/
const DIGEST = /^[0-9a-f]{64}$/

/** Whether a text has the form of a file id (a lower-case UUID text). */
export function isFileIdForm(text: string): boolean {
  return FILE_ID.test(text)
}

// ---------------------------------------------------------------------------
// SHA-256. The platform digest needs a secure context, which the app scheme
// may not count as; the portable form below answers the same.

const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01,
  0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc,
  0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
  0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08,
  0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
  0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
])

export function sha256Portable(bytes: Uint8Array): Uint8Array {
  const h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19])
  const bitLen = bytes.byteLength * 8
  const padded = new Uint8Array(Math.ceil((bytes.byteLength + 9) / 64) * 64)
  padded.set(bytes)
  padded[bytes.byteLength] = 0x80
  const view = new DataView(padded.buffer)
  view.setUint32(padded.byteLength - 8, Math.floor(bitLen / 2 ** 32))
  view.setUint32(padded.byteLength - 4, bitLen >>> 0)
  const w = new Uint32Array(64)
  for (let off = 0; off < padded.byteLength; off += 64) {
    for (let i = 0; i < 16; i++) w[i] = view.getUint32(off + i * 4)
    for (let i = 16; i < 64; i++) {
      const a = w[i - 15], b = w[i - 2]
      const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3)
      const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10)
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) >>> 0
    }
    let [a, b, c, d, e, f, g, hh] = h
    for (let i = 0; i < 64; i++) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7))
      const ch = (e & f) ^ (~e & g)
      const t1 = (hh + S1 + ch + K[i] + w[i]) >>> 0
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10))
      const maj = (a & b) ^ (a & c) ^ (b & c)
      const t2 = (S0 + maj) >>> 0
      hh = g
      g = f
      f = e
      e = (d + t1) >>> 0
      d = c
      c = b
      b = a
      a = (t1 + t2) >>> 0
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh
  }
  const out = new Uint8Array(32)
  const ov = new DataView(out.buffer)
  for (let i = 0; i < 8; i++) ov.setUint32(i * 4, h[i])
  return out
}

function toHex(bytes: Uint8Array): string {
  let s = ''
  for (const b of bytes) s += b.toString(16).padStart(2, '0')
  return s
}

/** The SHA-256 of the bytes as 64 lower-case hexadecimal digits. */
export async function sha256Hex(bytes: Uint8Array | ArrayBuffer): Promise<string> {
  const u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes)
  const subtle = globalThis.crypto?.subtle
  if (subtle) {
    try {
      return toHex(new Uint8Array(await subtle.digest('SHA-256', u8 as BufferSource)))
    } catch {
      // fall through to the portable form
    }
  }
  return toHex(sha256Portable(u8))
}

// ---------------------------------------------------------------------------

async function bytesOf(source: Blob | Uint8Array | ArrayBuffer): Promise<Uint8Array> {
  if (source instanceof Uint8Array) return source
  if (source instanceof ArrayBuffer) return new Uint8Array(source)
  return new Uint8Array(await source.arrayBuffer())
}

async function cachePath(sha256: string): Promise<string> {
  // The digest names the file; anything else would step outside the cache directory.
  if (!DIGEST.test(sha256)) throw new Error(FILE_NOT_FOUND)
  return join(await appCacheDir(), 'cache', sha256)
}

async function cacheFileExists(sha256: string): Promise<boolean> {
  if (!DIGEST.test(sha256)) return false
  return (await invoke<boolean>('plugin:fs|exists', { path: await cachePath(sha256) })) === true
}

/**
 * The record of a file already cached, or nothing. A record counts only
 * while its file is still in the cache directory.
 */
export async function findCachedFile(source: FileSource): Promise<FileRecord | undefined> {
  let record: FileRecord | undefined
  if (typeof source === 'string') {
    if (!isFileIdForm(source)) return undefined
    record = await db.files.get(source)
  } else {
    const digest = await sha256Hex(await bytesOf(source))
    record = await db.files.where({ sha256: digest }).first()
  }
  if (!record) return undefined
  return (await cacheFileExists(record.sha256)) ? record : undefined
}

/** The row of this digest, made when there is none; one row even when two caches race. */
async function recordFor(result: CachedFileResult, name: string | undefined): Promise<FileRecord> {
  return db.transaction('rw', db.files, async () => {
    const existing = await db.files.where({ sha256: result.sha256 }).first()
    if (existing) return existing
    const record: FileRecord = { id: newUuid(), name: name || result.sha256, size: result.size, sha256: result.sha256 }
    await db.files.add(record)
    return record
  })
}

/**
 * Puts a file into the cache and answers its id and URL. A file already
 * cached is answered from its record without asking the host.
 */
export async function cacheFile(source: FileSource, type?: ExpectedFileType, name?: string): Promise<CachedFile> {
  const found = await findCachedFile(source)
  if (found) return { id: found.id, url: await getFile(FileAccessMode.URL, found.id) }
  let data: FileData
  if (typeof source === 'string') {
    // A file id whose record or cache file is gone cannot be fetched from anywhere.
    if (isFileIdForm(source)) throw new Error(FILE_NOT_FOUND)
    data = { str: source }
  } else {
    data = { binary: await bytesOf(source) }
  }
  const result = await hostCommands.createCacheFile(data, type)
  const record = await recordFor(result, name)
  return { id: record.id, url: await getFile(FileAccessMode.URL, record.id) }
}

const DEFAULT_ASSETS_SERVER_ADDRESS = '127.0.0.1:8720'

/**
 * The general setting as it is now. Read from the live store state (or its
 * stored text before the store exists) so the model needs no settings UI code.
 */
function assetsServerAddress(): string {
  const live = (getActivePinia()?.state.value['general-settings'] as { assetsServerAddress?: unknown } | undefined)?.assetsServerAddress
  if (typeof live === 'string') return live
  try {
    const stored = JSON.parse(globalThis.localStorage?.getItem('general-settings') ?? 'null')?.assetsServerAddress
    if (typeof stored === 'string') return stored
  } catch {
    // unreadable: the default
  }
  return DEFAULT_ASSETS_SERVER_ADDRESS
}

async function readRecord(id: string): Promise<FileRecord> {
  const record = typeof id === 'string' ? await db.files.get(id) : undefined
  if (!record) throw new Error(FILE_NOT_FOUND)
  return record
}

export function getFile(mode: FileAccessMode.URL | 'url', id: string): Promise<string>
export function getFile(mode: FileAccessMode.PATH | 'path', id: string): Promise<string>
export function getFile(mode: FileAccessMode.DATA | 'data', id: string): Promise<Uint8Array>
export function getFile(mode: FileAccessMode | string, id: string): Promise<string | Uint8Array>
/** The cached file as its assets-server URL, its local path or its bytes. */
export async function getFile(mode: FileAccessMode | string, id: string): Promise<string | Uint8Array> {
  const record = await readRecord(id)
  switch (mode) {
    case FileAccessMode.URL:
      return `http://${assetsServerAddress()}/pondle/cache/${record.sha256}`
    case FileAccessMode.PATH:
      return cachePath(record.sha256)
    case FileAccessMode.DATA:
      return hostCommands.readFile(await cachePath(record.sha256))
    default:
      throw new Error(INVALID_ACCESS_MODE)
  }
}

export async function fileInfo(id: string): Promise<FileDescription> {
  const dir = await appCacheDir()
  const record = await readRecord(id)
  if (!DIGEST.test(record.sha256)) throw new Error(FILE_NOT_FOUND)
  return {
    id: record.id,
    name: record.name,
    size: record.size,
    url: await getFile(FileAccessMode.URL, id),
    path: await join(dir, 'cache', record.sha256),
  }
}

export interface FileStat {
  size: number
  isFile?: boolean
  isDirectory?: boolean
  isSymlink?: boolean
  [key: string]: unknown
}

/** The host file-system facility's metadata of a path. */
export function statFile(path: string): Promise<FileStat> {
  return invoke<FileStat>('plugin:fs|stat', { path })
}
