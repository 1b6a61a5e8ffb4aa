// Engines for the store tests: version 11 converts every scene, version 12
// only messages, and each event names the engine that made it.
import { ActionHandler, Adapter, EventHandler, UnsupportedActionError, type ActionResponse } from '@/sim/adapter'
import type { Scene } from '@/sim/scene'

class Unsupported extends ActionHandler {
  async handle(): Promise<ActionResponse> {
    throw new UnsupportedActionError({ status: 'failed' })
  }
}

function handler(engine: string, convert: (s: Scene) => boolean) {
  const h = new EventHandler()
  h.strategy = new Proxy({}, {
    has: () => true,
    getOwnPropertyDescriptor: () => ({ configurable: true, enumerable: true, writable: true, value: undefined }),
    get: () => (s: Scene) => (convert(s) ? { engine, kind: `${s.type}.${s.detail_type}`, id: s.id } : undefined),
  })
  return h
}

export class TestV11 extends Adapter {
  readonly protocolName = 'OneBot V11 标准'
  readonly protocolId = 'OneBot.V11.Standard'
  readonly protocolUrl = ''
  readonly supportMode = 'websocketClient'
  readonly actionHandler = new Unsupported()
  readonly eventHandler = handler('v11', () => true)
}

export class TestV12 extends Adapter {
  readonly protocolName = 'OneBot V12 标准'
  readonly protocolId = 'OneBot.V12.Standard'
  readonly protocolUrl = ''
  readonly supportMode = 'websocketClient'
  readonly actionHandler = new Unsupported()
  readonly eventHandler = handler('v12', (s) => s.type === 'message')
}

export const engineClasses = [TestV11, TestV12]
