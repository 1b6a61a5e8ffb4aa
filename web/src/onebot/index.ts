// The protocol engines the engine store makes, version 11 first, then
// version 12. Each slot is replaced by the real engine class once it exists.
import type { AdapterClass } from '@/sim/adapter'
import { PlaceholderV12Adapter } from './placeholder'
import { OneBotV11Adapter } from './v11'

export const engineClasses: readonly AdapterClass[] = [OneBotV11Adapter, PlaceholderV12Adapter]
