import { getCurrentWindow } from '@/host/window'

/**
 * Press handler of a drag region: a primary-button press that does not land on
 * a control moves the window with the pointer.
 */
export function startWindowDrag(e: MouseEvent): void {
  if (e.button !== 0) return
  const target = e.target as Element | null
  if (target?.closest('button, a, input, select, textarea, [data-no-drag]')) return
  e.preventDefault()
  getCurrentWindow().startDragging().catch(() => {})
}
