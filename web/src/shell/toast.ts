// Toast notifications. Only the main window's default layout mounts the
// Toaster, so a toast raised in another window is queued and never seen.
import { toast } from 'vue-sonner'

export type ToastKind = 'success' | 'error' | 'info' | 'warning' | 'loading'

export interface ToastAction {
  label: string
  onClick: () => void
}

export function showToast(kind: ToastKind, title: string, description?: string, action?: ToastAction): string | number {
  const data: { description?: string; action?: { label: string; onClick: () => void } } = {}
  if (description !== undefined) data.description = description
  if (action) data.action = { label: action.label, onClick: () => action.onClick() }
  return toast[kind](title, data)
}

export function dismissToast(id?: string | number): void {
  toast.dismiss(id)
}
