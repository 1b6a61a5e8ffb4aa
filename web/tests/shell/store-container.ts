// Test helper: a fresh store container, installed in a bare app so that its
// plugins run (Pinia applies plugins only once installed), and made active.
import { setActivePinia, type Pinia } from 'pinia'
import { createApp } from 'vue'
import { createStoreContainer } from '@/shell/persist'

export function activateStoreContainer(): Pinia {
  const pinia = createStoreContainer()
  createApp({ render: () => null }).use(pinia)
  setActivePinia(pinia)
  return pinia
}
