// The protocol engines the engine store makes, version 11 first, then
// version 12. Each slot is replaced by the real engine class once it exists.
import type { AdapterClass } from '@/sim/adapter'
import { PlaceholderV11Adapter, PlaceholderV12Adapter } from './placeholder'

export const engineClasses: readonly AdapterClass[] = [PlaceholderV11Adapter, PlaceholderV12Adapter]
