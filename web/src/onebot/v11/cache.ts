// Stand-in for the simulation's file-cache functions until they land: caches
// a text source through the host and keeps one files row per digest.
import { db } from '@/sim/db'
import { useGeneralSettingsStore } from '@/shell/settings/general'
import { hostCommands } from '@/shell/host-commands'
import { newUuid } from '@/shell/utils'

const FILE_ID = /^[a-z0-9-]{36}$/

function urlOf(sha256: string): string {
  return `http://${useGeneralSettingsStore().assetsServerAddress}/pondle/cache/${sha256}`
}

export async function cacheFile(source: string, expectedType?: string): Promise<{ id: string; url: string }> {
  if (FILE_ID.test(source)) {
    const found = await db.files.get(source)
    if (found) return { id: found.id, url: urlOf(found.sha256) }
  }
  const { size, sha256 } = await hostCommands.createCacheFile({ str: source }, expectedType)
  const existing = await db.files.get({ sha256 })
  if (existing) return { id: existing.id, url: urlOf(sha256) }
  const id = newUuid()
  await db.files.add({ id, name: sha256, size, sha256 })
  return { id, url: urlOf(sha256) }
}
