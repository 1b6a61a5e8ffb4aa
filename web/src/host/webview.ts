// Opening further windows (main window only).
import { invoke } from './core'

export interface WebviewWindowOptions {
  url?: string
  title?: string
  width?: number
  height?: number
  minWidth?: number
  minHeight?: number
  center?: boolean
  decorations?: boolean
  transparent?: boolean
  resizable?: boolean
  maximizable?: boolean
  visible?: boolean
  focus?: boolean
  x?: number
  y?: number
}

export async function createWebviewWindow(label: string, options: WebviewWindowOptions = {}): Promise<void> {
  await invoke('plugin:webview|create_webview_window', { options: { label, ...options } })
}
