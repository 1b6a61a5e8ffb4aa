// One method per own host command. Each sends exactly one invoke with its
// argument record (keys in order, absent optional values left out) and hands
// back the result unchanged; a host error rejects with the host's text.
import { invoke } from '@/host/core'

/** A file given as a source text (URL, data URL, base64 text) or as bytes. */
export type FileData = { str: string } | { binary: Uint8Array }

export type FileSourceKind = 'url' | 'path' | 'data'

interface FileInfoBase {
  name: string
  sha256?: string | null
}
export type FileInfo =
  | (FileInfoBase & { type: 'url' | 0; url: string; headers?: Record<string, string> | null })
  | (FileInfoBase & { type: 'path' | 1; path: string })
  | (FileInfoBase & { type: 'data' | 2; data: FileData })

export type FileTypeInput = { content: Uint8Array } | { path: string }

export interface FileTypeInfo {
  mimeType: string
  extension: string
}

export interface CachedFileResult {
  size: number
  sha256: string
}

function record(entries: Array<[string, unknown]>): Record<string, unknown> {
  const out: Record<string, unknown> = {}
  for (const [k, v] of entries) if (v !== undefined) out[k] = v
  return out
}

function toBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value
  if (value instanceof ArrayBuffer) return new Uint8Array(value)
  if (Array.isArray(value)) return Uint8Array.from(value as number[])
  return new Uint8Array(0)
}

export const hostCommands = {
  getFileType(file: FileTypeInput): Promise<FileTypeInfo> {
    return invoke('get_file_type', record([['file', file]]))
  },

  async copyFile(source: string, target: string): Promise<void> {
    await invoke('copy_file', record([['source', source], ['target', target]]))
  },

  async writeFile(contents: Uint8Array, path: string, overwrite = false): Promise<void> {
    await invoke('write_file', record([['contents', contents], ['path', path], ['overwrite', overwrite]]))
  },

  async startAssetsServer(host: string, port: number): Promise<void> {
    await invoke('start_assets_server', record([['host', host], ['port', port]]))
  },

  uploadFile(file: FileInfo): Promise<CachedFileResult> {
    return invoke('upload_file', record([['file', file]]))
  },

  async createFileFragment(fileId: string, offset: number, data: FileData): Promise<void> {
    await invoke('create_file_fragment', record([['fileId', fileId], ['offset', offset], ['data', data]]))
  },

  async mergeFileFragment(fileId: string, totalSize: number, sha256: string): Promise<void> {
    await invoke('merge_file_fragment', record([['fileId', fileId], ['totalSize', totalSize], ['sha256', sha256]]))
  },

  createCacheFile(fileSource: FileData, validateType?: string): Promise<CachedFileResult> {
    return invoke('create_cache_file', record([['fileSource', fileSource], ['validateType', validateType]]))
  },

  /** The bytes arrive out of band; a JSON number array from an older host is converted too. */
  async readFile(path: string, offset?: number, size?: number): Promise<Uint8Array> {
    return toBytes(await invoke('read_file', record([['path', path], ['offset', offset], ['size', size]])))
  },
}

export type HostCommands = typeof hostCommands
