// The host's protected per-user storage (the desktop's Secret Service) for
// values that must never stand in local storage or a settings file. Only the
// main window may call it.
import { invoke } from './core'

/** Every failure for want of a running Secret Service starts with this text. */
export const SECRET_UNAVAILABLE_PREFIX = 'secure storage is unavailable: '

export function getSecret(key: string): Promise<string | null> {
  return invoke<string | null>('plugin:secret|get', { key })
}

export async function setSecret(key: string, value: string): Promise<void> {
  await invoke('plugin:secret|set', { key, value })
}

export async function deleteSecret(key: string): Promise<void> {
  await invoke('plugin:secret|delete', { key })
}

export function isSecretUnavailable(error: unknown): boolean {
  return String(error).includes(SECRET_UNAVAILABLE_PREFIX)
}
