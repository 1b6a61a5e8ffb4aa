// Window objects of the windowing layer, addressed by label.
import { currentLabel, invoke } from './core'
import { listen, type UnlistenFn } from './event'

export type Theme = 'light' | 'dark'
export interface PhysicalSize { width: number; height: number }
export interface PhysicalPosition { x: number; y: number }
export interface Effects { effects: string[]; state?: string; radius?: number; color?: [number, number, number, number] }

export class HostWindow {
  constructor(readonly label: string) {}

  private call<T>(cmd: string, extra: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${cmd}`, { label: this.label, ...extra })
  }

  close() { return this.call<void>('close') }
  minimize() { return this.call<void>('minimize') }
  toggleMaximize() { return this.call<void>('toggle_maximize') }
  startDragging() { return this.call<void>('start_dragging') }
  setFocus() { return this.call<void>('set_focus') }
  setEffects(effects: Effects) { return this.call<void>('set_effects', { value: effects }) }
  isFocused() { return this.call<boolean>('is_focused') }
  isMaximized() { return this.call<boolean>('is_maximized') }
  isMinimized() { return this.call<boolean>('is_minimized') }
  isVisible() { return this.call<boolean>('is_visible') }
  title() { return this.call<string>('title') }
  theme() { return this.call<Theme | null>('theme') }
  scaleFactor() { return this.call<number>('scale_factor') }
  innerSize() { return this.call<PhysicalSize>('inner_size') }
  outerSize() { return this.call<PhysicalSize>('outer_size') }
  innerPosition() { return this.call<PhysicalPosition>('inner_position') }
  outerPosition() { return this.call<PhysicalPosition>('outer_position') }

  /** Window events arrive as host events named "pondle://<what>" with this window's label. */
  async onFocusChanged(handler: (focused: boolean) => void): Promise<UnlistenFn> {
    return listen<{ label: string; focused: boolean }>('pondle://focus', (e) => {
      if (e.payload.label === this.label) handler(e.payload.focused)
    })
  }

  async onThemeChanged(handler: (theme: Theme) => void): Promise<UnlistenFn> {
    return listen<{ label: string; theme: Theme }>('pondle://theme-changed', (e) => {
      if (e.payload.label === this.label) handler(e.payload.theme)
    })
  }
}

export function getCurrentWindow(): HostWindow {
  return new HostWindow(currentLabel())
}

export async function getAllWindows(): Promise<HostWindow[]> {
  const labels = await invoke<string[]>('plugin:window|get_all_windows')
  return labels.map((l) => new HostWindow(l))
}
