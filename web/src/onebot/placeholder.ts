// Stand-in engines for protocol versions whose engine is not built yet. They
// take part in engine selection and switching, connect like any engine, and
// answer every action request as unsupported; they convert no scene, so the
// chat log records entries without an event and pushes nothing.
import { ActionHandler, Adapter, EventHandler, UnsupportedActionError, type ActionRequest, type ActionResponse } from '@/sim/adapter'

class UnsupportedActions extends ActionHandler {
  constructor(private readonly response: () => ActionResponse) {
    super()
  }

  async handle(_request: ActionRequest): Promise<ActionResponse> {
    throw new UnsupportedActionError(this.response())
  }
}

/** Version 11 stand-in: every action gets the version's unsupported-action failure. */
export class PlaceholderV11Adapter extends Adapter {
  readonly protocolName = 'OneBot V11 标准'
  readonly protocolId = 'OneBot.V11.Standard'
  readonly protocolUrl = ''
  readonly supportMode = 'websocketClient'
  readonly actionHandler: ActionHandler = new UnsupportedActions(() => ({
    status: 'failed',
    retcode: 1404,
    data: { message: '不支持的动作请求' },
  }))
  readonly eventHandler = new EventHandler()
}

/** Version 12 stand-in: every action gets the version's unsupported-action failure. */
export class PlaceholderV12Adapter extends Adapter {
  readonly protocolName = 'OneBot V12 标准'
  readonly protocolId = 'OneBot.V12.Standard'
  readonly protocolUrl = ''
  readonly supportMode = 'websocketClient'
  readonly actionHandler: ActionHandler = new UnsupportedActions(() => ({
    status: 'failed',
    retcode: 10002,
    data: null,
    message: '不支持的动作请求',
  }))
  readonly eventHandler = new EventHandler()
}
