import { beforeEach, describe, expect, it } from 'vitest'
import { reactive } from 'vue'
import {
  ActionFailedError,
  ActionHandler,
  Adapter,
  AppError,
  EventHandler,
  MessageConverter,
  ProtocolError,
  UnsupportedActionError,
  logJson,
  registerDrivers,
  type ActionRequest,
  type ActionResponse,
  type EngineState,
} from '@/sim/adapter'
import { defaultConnectSettings, type ConnectSettings } from '@/connection/settings'
import type { Scene } from '@/sim/scene'
import { EmptyDriver, FakeDriver, flush, installFakeDrivers, installFakeHost, type FakeHost } from './fakes'

class Handler extends ActionHandler {
  async handle(request: ActionRequest): Promise<ActionResponse> {
    if (request.action === 'echo') return { status: 'ok', data: request.params }
    if (request.action === 'boom') throw new Error('not a protocol error')
    if (request.action === 'fail') throw new ActionFailedError({ status: 'failed', retcode: 1000 })
    throw new UnsupportedActionError({ status: 'failed', retcode: 1404, data: { message: '不支持的动作请求' } })
  }
}

class TestEngine extends Adapter {
  readonly protocolName = 'Test 标准'
  readonly protocolId = 'Test.Standard'
  protocolUrl = ''
  readonly supportMode = 'websocketClient'
  readonly actionHandler = new Handler()
  readonly eventHandler = new EventHandler()
}

function makeConfig(patch: Partial<ConnectSettings> = {}): ConnectSettings {
  return reactive({ ...defaultConnectSettings(), tokenLoaded: Promise.resolve(), ...patch }) as ConnectSettings
}

function makeEngine(config = makeConfig(), state: EngineState = reactive({ isConnected: false })) {
  const engine = new TestEngine(config)
  engine.attach({ state, chat: () => { throw new Error('no chat in these tests') } })
  return { engine, state, config }
}

const bot = { type: 'user' as const, id: '10001', name: 'bot', avatar: '', isBot: true }

let host: FakeHost
beforeEach(() => {
  host = installFakeHost()
  installFakeDrivers()
})

describe('error classes', () => {
  it.each([
    [new ProtocolError({ r: 1 }), ProtocolError, '协议出现错误'],
    [new ProtocolError({ r: 1 }, '自定义'), ProtocolError, '自定义'],
    [new UnsupportedActionError({ r: 1 }), UnsupportedActionError, '不支持的动作请求'],
    [new ActionFailedError({ r: 1 }), ActionFailedError, '动作处理器运行时抛出异常'],
  ])('%s carries its response and message', (err, cls, message) => {
    expect(err).toBeInstanceOf(cls)
    expect(err).toBeInstanceOf(ProtocolError)
    expect(err).toBeInstanceOf(AppError)
    expect(err).toBeInstanceOf(Error)
    expect(err.message).toBe(message)
    expect(err.response).toEqual({ r: 1 })
    expect(String(err)).toBe(`Error: ${message}`)
  })
})

describe('engine lifecycle', () => {
  it('startup without a bot stays stopped; with one it makes exactly one driver', async () => {
    const { engine, state } = makeEngine()
    await engine.startup()
    expect(engine.driver).toBeUndefined()
    expect(FakeDriver.made).toHaveLength(0)
    state.bot = bot
    await engine.startup()
    await engine.startup()
    expect(FakeDriver.made).toHaveLength(1)
    expect(engine.driver).toBe(FakeDriver.made[0])
    expect(state.isConnected).toBe(true)
    await engine.shutdown()
    expect(engine.driver).toBeUndefined()
    expect(FakeDriver.made[0].stopped).toBe(true)
  })

  it('send answers false when stopped or when the driver fails, true when it went out', async () => {
    const { engine, state } = makeEngine()
    expect(await engine.send({ a: 1 })).toBe(false)
    state.bot = bot
    await engine.startup()
    expect(await engine.send({ a: 1 })).toBe(true)
    expect(FakeDriver.made[0].pushes).toEqual([{ a: 1 }])
    FakeDriver.made[0].send = async () => {
      throw new Error('socket gone')
    }
    expect(await engine.send({ a: 2 })).toBe(false)
    ;(FakeDriver.made[0] as unknown as { send: () => Promise<unknown> }).send = async () => 'yes'
    expect(await engine.send({ a: 3 })).toBe(false)
  })

  it('overlapping reboots leave one driver, and each new driver is made after the old one stopped', async () => {
    const { engine, state } = makeEngine()
    state.bot = bot
    await engine.startup()
    FakeDriver.holdStop = true
    const r1 = engine.reboot()
    const r2 = engine.reboot()
    const r3 = engine.reboot()
    await flush()
    // The first driver is still stopping: nothing new may exist yet.
    expect(FakeDriver.made).toHaveLength(1)
    FakeDriver.holdStop = false
    FakeDriver.made[0].releaseStop!()
    await Promise.all([r1, r2, r3])
    expect(FakeDriver.live()).toHaveLength(1)
    expect(engine.driver).toBe(FakeDriver.live()[0])
  })

  it('a stop during a slow run leaves no driver behind', async () => {
    const { engine, state } = makeEngine()
    state.bot = bot
    FakeDriver.holdRun = true
    const starting = engine.startup()
    await flush()
    const stopping = engine.shutdown()
    FakeDriver.made[0].releaseRun!()
    await Promise.all([starting, stopping])
    expect(engine.driver).toBeUndefined()
    expect(FakeDriver.made[0].running).toBe(false)
    expect(state.isConnected).toBe(false)
  })

  it('waits for the stored token before making the first driver', async () => {
    let release!: () => void
    const config = makeConfig({ tokenLoaded: new Promise<void>((r) => (release = r)) })
    const { engine, state } = makeEngine(config)
    state.bot = bot
    const starting = engine.startup()
    await flush()
    expect(FakeDriver.made).toHaveLength(0)
    release()
    await starting
    expect(FakeDriver.made).toHaveLength(1)
  })

  it.each([
    ['http', '不支持的连接方式: http'],
    ['websocketServer', '连接方式 websocketServer 尚不可用'],
    ['constructor', '不支持的连接方式: constructor'],
  ])('comm %s starts nothing and fails with a clear error', async (comm, text) => {
    const { engine, state } = makeEngine(makeConfig({ comm }))
    state.bot = bot
    await expect(engine.startup()).rejects.toThrow(text)
    expect(engine.driver).toBeUndefined()
    // A later change of the setting can start it.
    engine.config.comm = 'websocketClient'
    await engine.startup()
    expect(engine.driver).toBeDefined()
  })

  it('an invalid url fails the start before any driver exists; a failing run leaves none', async () => {
    const { engine, state, config } = makeEngine(makeConfig({ url: '' }))
    state.bot = bot
    await expect(engine.startup()).rejects.toThrow(TypeError)
    expect(engine.driver).toBeUndefined()
    config.url = 'ws://127.0.0.1:1/'
    class Failing extends FakeDriver {
      async run() {
        throw new Error('run failed')
      }
    }
    registerDrivers({ websocketClient: Failing, websocketServer: EmptyDriver })
    await expect(engine.startup()).rejects.toThrow('run failed')
    expect(engine.driver).toBeUndefined()
  })
})

describe('getConnectUrl', () => {
  it.each([
    ['ws://127.0.0.1:8120/onebot/v11/ws', '', 'ws://127.0.0.1:8120/onebot/v11/ws'],
    ['ws://127.0.0.1:8120/onebot/v11/ws#frag', '', 'ws://127.0.0.1:8120/onebot/v11/ws'],
    ['WS://LOCALHOST:8120', '', 'ws://localhost:8120/'],
    ['ws://127.0.0.1:8120/onebot/', 'v12/ws', 'ws://127.0.0.1:8120/onebot/v12/ws'],
  ])('%s with protocolUrl %j gives %s', (url, protocolUrl, expected) => {
    const { engine } = makeEngine(makeConfig({ url }))
    engine.protocolUrl = protocolUrl
    expect(engine.getConnectUrl()).toBe(expected)
  })

  it('fails with the parser error for an invalid url', () => {
    const { engine } = makeEngine(makeConfig({ url: 'not a url' }))
    expect(() => engine.getConnectUrl()).toThrow(TypeError)
  })
})

describe('actionHandle', () => {
  const setup = () => {
    const { engine, state } = makeEngine()
    state.bot = bot
    return engine
  }

  it('logs the request and the response of a handled action', async () => {
    const engine = setup()
    expect(await engine.actionHandle({ action: 'echo', params: { x: 1 } })).toEqual({ status: 'ok', data: { x: 1 } })
    expect(host.infoLines()).toEqual([
      '[Test 标准] 收到 10001 的请求 echo: {"x":1}',
      '[Test 标准] 响应 10001 的请求 echo: {"status":"ok","data":{"x":1}}',
    ])
  })

  it.each([
    ['nope', { status: 'failed', retcode: 1404, data: { message: '不支持的动作请求' } }],
    ['fail', { status: 'failed', retcode: 1000 }],
  ])('a protocol error of %s returns its response without the second line', async (action, response) => {
    const engine = setup()
    expect(await engine.actionHandle({ action, params: {} })).toEqual(response)
    expect(host.infoLines()).toEqual([`[Test 标准] 收到 10001 的请求 ${action}: {}`])
  })

  it('passes any other error on', async () => {
    const engine = setup()
    await expect(engine.actionHandle({ action: 'boom' })).rejects.toThrow('not a protocol error')
    expect(host.infoLines()).toHaveLength(1)
  })

  it('shortens bytes and long base64 texts in log lines', async () => {
    const engine = setup()
    const b64 = 'QUJD'.repeat(100000)
    await engine.actionHandle({
      action: 'echo',
      params: { file: `base64://${b64}`, data: new Uint8Array(5_000_000), name: 'a.png', text: 'x '.repeat(300) },
    })
    const [request, response] = host.infoLines()
    for (const line of [request, response]) {
      expect(line.length).toBeLessThan(1000)
      expect(line).toContain('"name":"a.png"')
      expect(line).toContain('<5000000 bytes>')
      expect(line).toContain('(400009 chars)')
      // Ordinary long text stays whole.
      expect(line).toContain('x '.repeat(300))
    }
  })
})

describe('logJson', () => {
  it.each([
    [{ a: new ArrayBuffer(3) }, '{"a":"<3 bytes>"}'],
    [[new Uint16Array(2)], '["<4 bytes>"]'],
    ['short', '"short"'],
    [undefined, 'undefined'],
    [{ a: [1, 'x', null, { b: true }], c: undefined }, '{"a":[1,"x",null,{"b":true}]}'],
    // A text to shorten, a date and an own toJSON deep inside otherwise plain values.
    [{ a: [{ b: [{ c: 'A'.repeat(300) }] }] }, `{"a":[{"b":[{"c":"${'A'.repeat(48)}...(300 chars)"}]}]}`],
    [[{ t: new Date(0) }], '[{"t":"1970-01-01T00:00:00.000Z"}]'],
    [{ a: { toJSON: () => 'B'.repeat(400) } }, `{"a":"${'B'.repeat(48)}...(400 chars)"}`],
    [{ a: 'x '.repeat(200) }, JSON.stringify({ a: 'x '.repeat(200) })],
  ])('%#', (value, text) => expect(logJson(value)).toBe(text))

  it('writes the error of a value that has no JSON', () => {
    const cyclic: Record<string, unknown> = { a: 1 }
    cyclic.self = [cyclic]
    expect(logJson(cyclic)).toMatch(/^<TypeError: .+>$/s)
    expect(logJson({ n: 1n })).toMatch(/^<TypeError: .+>$/s)
  })
})

describe('handler bases', () => {
  class Converter extends MessageConverter {
    buildStrategy = {
      text: (d: { text: string }) => ({ type: 'text', data: d }),
      slow: async (d: unknown) => {
        await new Promise((r) => setTimeout(r, 5))
        return { type: 'slow', data: d }
      },
      nothing: () => undefined,
      bad: () => {
        throw new Error('bad segment')
      },
    }
  }

  it('a converter subclass has one shared instance', () => {
    const a = new Converter()
    expect(new Converter()).toBe(a)
    expect(Converter.instance).toBe(a)
  })

  it('build keeps the order, leaves out segments without a form, and fails with a failing one', async () => {
    const c = new Converter()
    const out = await c.build([
      { type: 'slow', data: 1 },
      { type: 'unknown', data: {} },
      { type: 'text', data: { text: 'hi' } },
      { type: 'nothing', data: {} },
      { type: 'toString', data: {} },
    ])
    expect(out).toEqual([{ type: 'slow', data: 1 }, { type: 'text', data: { text: 'hi' } }])
    await expect(c.build([{ type: 'text', data: { text: '' } }, { type: 'bad', data: {} }])).rejects.toThrow('bad segment')
    expect(await c.parse([{ type: 'text', data: {} }])).toEqual([])
  })

  it('the event handler converts by kind key, sync or async, and answers nothing otherwise', async () => {
    const h = new EventHandler()
    h.strategy = {
      'notice.group_admin': (s: Scene) => ({ kind: 'admin', id: s.id }),
      'message.group': async (s: Scene) => ({ kind: 'group', id: s.id }),
    }
    const scene = (type: string, detail_type: string) => ({ id: 'x', type, detail_type }) as unknown as Scene
    expect(await h.handle(scene('notice', 'group_admin'))).toEqual({ kind: 'admin', id: 'x' })
    expect(await h.handle(scene('message', 'group'))).toEqual({ kind: 'group', id: 'x' })
    expect(await h.handle(scene('notice', 'group_poke'))).toBeUndefined()
    expect(await h.handle(scene('constructor', ''))).toBeUndefined()
  })
})
