// What the entries of the sidebar's manage menu do.
import { createWebviewWindow } from '@/host/webview'
import { getAllWindows } from '@/host/window'

/** The build ships with the updater. */
export const updaterEnabled = true

/** Focuses the about window, or opens it when there is none. */
export async function openAboutWindow(): Promise<void> {
  const existing = (await getAllWindows()).find((w) => w.label === 'about')
  if (existing) {
    await existing.setFocus()
    return
  }
  await createWebviewWindow('about', {
    url: '/about',
    title: '关于',
    center: true,
    width: 460,
    height: 320,
    resizable: false,
    decorations: false,
    transparent: true,
  })
}

type Action = () => unknown
let checkForUpdate: Action | undefined

/** The update module registers the manual check here. */
export function setCheckForUpdate(fn: Action | undefined): void {
  checkForUpdate = fn
}

export function runCheckForUpdate(): void {
  void Promise.resolve(checkForUpdate?.()).catch((e) => console.error(e))
}
