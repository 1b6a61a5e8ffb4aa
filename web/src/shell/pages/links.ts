import { invoke } from '@/host/core'

export const PROJECT_URL = 'https://github.com/dulvane/pondle'
export const ROADMAP_URL = `${PROJECT_URL}/milestones`

/** Opens a web address in the default browser; failures are silent. */
export function openInBrowser(url: string): Promise<void> {
  return invoke<void>('plugin:shell|open', { path: url }).catch(() => {})
}
