import { invoke } from './core'

// Directory numbers of resolve_directory.
export enum BaseDirectory {
  AppCache = 16,
  AppConfig = 13,
  AppData = 14,
  AppLocalData = 15,
  AppLog = 17,
  Temp = 12,
  Home = 21,
}

export const resolveDirectory = (directory: BaseDirectory, path?: string) =>
  invoke<string>('plugin:path|resolve_directory', { directory, path: path ?? null })
export const join = (...paths: string[]) => invoke<string>('plugin:path|join', { paths })
export const appCacheDir = () => resolveDirectory(BaseDirectory.AppCache)
