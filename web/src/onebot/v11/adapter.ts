// The version 11 engine: its action and event handlers, the connection
// headers, and the lifecycle and heartbeat meta events.
import { Adapter } from '@/sim/adapter'
import { OneBotV11ActionHandler } from './action'
import { heartbeatEvent, lifecycleEvent, OneBotV11EventHandler } from './event'

export class OneBotV11Adapter extends Adapter {
  readonly protocolName = 'OneBot V11 标准'
  readonly protocolId = 'OneBot.V11.Standard'
  readonly protocolUrl = ''
  readonly supportMode = 'websocketClient'
  readonly actionHandler: OneBotV11ActionHandler = new OneBotV11ActionHandler(this)
  readonly eventHandler = new OneBotV11EventHandler()

  async getConnectHeaders(): Promise<Record<string, string>> {
    return { 'X-Self-ID': this.state.bot?.id ?? '', 'X-Client-Role': 'Universal' }
  }

  /** Once after each connection has opened; a closed connection drops it. */
  async onConnect(): Promise<void> {
    await this.send(lifecycleEvent(this.state.bot?.id))
  }

  async onHeartbeat(): Promise<void> {
    await this.send(heartbeatEvent(this.state.bot?.id, this.config.heartbeatInterval))
  }
}
