// Where the sidebar reads the current user and the connection flag: the
// simulation's store "state". The sidebar must not create that store (loading
// the chat page does), so it reads the store's state once the store exists.
import { computed, type Ref } from 'vue'
import { getActivePinia } from 'pinia'

export interface SidebarUser {
  name: string
  avatar?: string
}

export interface SidebarUserSource {
  user: Ref<SidebarUser | undefined>
  isConnected: Ref<boolean>
}

interface StateStoreState {
  user?: SidebarUser
  isConnected?: boolean
}

function fromStateStore(): SidebarUserSource {
  const pinia = getActivePinia()
  const state = () => pinia?.state.value.state as StateStoreState | undefined
  return {
    user: computed(() => state()?.user ?? undefined),
    isConnected: computed(() => state()?.isConnected ?? false),
  }
}

let source: () => SidebarUserSource = fromStateStore

export function useSidebarUser(): SidebarUserSource {
  return source()
}

/** Replaces where the sidebar reads from (tests); none restores the state store. */
export function setSidebarUserSource(fn: (() => SidebarUserSource) | undefined): void {
  source = fn ?? fromStateStore
}
