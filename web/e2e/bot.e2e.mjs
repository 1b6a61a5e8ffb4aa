// A real bot framework answering through Pondle: the real host connects to a
// Koishi bot (OneBot 11 adapter as a reverse-WebSocket server on a loopback
// port); a simulated user's group message reaches the bot, the bot's reply
// lands in the chat log with its message id; the bot is killed and started
// again and the simulator reconnects by itself.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { WebSocketServer } from 'ws'
import { freePort, startHost } from './webdriver.mjs'
import { BotProcess } from './bot/process.mjs'

const BOT = { id: '10001', name: 'Koishi' }
const USER = { id: '20002', name: 'Alice' }
const GROUP = { id: '30003', name: '测试群' }

let host, port
const bots = []

/** Runs one operation of the page's test entry; fails with the page's error text. */
async function sim(name, ...args) {
  const r = await host.execAsync(
    `const [name, args, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
     const s = window.__PONDLE_TEST__ && window.__PONDLE_TEST__.sim;
     if (!s) return done({ ok: false, error: 'no test entry' });
     s[name](...args).then(v => done({ ok: true, v }), e => done({ ok: false, error: String(e) }))`,
    name,
    args,
  )
  if (!r.ok) throw new Error(`sim.${name}: ${r.error}`)
  return r.v
}

const connected = async (want) => (await sim('status')).isConnected === want

async function startBot() {
  const bot = await BotProcess.start({ port, selfId: BOT.id })
  bots.push(bot)
  return bot
}

/** The user says `text` in the group; resolves with the id of the user's message and the bot's report of it. */
async function say(bot, text) {
  const from = bot.reports.length
  const messageId = await sim('sendGroupText', GROUP.id, text)
  const seen = await bot.waitFor((r) => r.what === 'message' && r.content === text, { from, what: `the bot to see "${text}"` })
  const sent = await bot.waitFor((r) => r.what === 'sent' || r.what === 'send-failed', { from, what: `the bot to answer "${text}"` })
  return { messageId, seen, sent }
}

/** The chat-log entry of the bot's message with that id, once it is there. */
function botEntry(messageId) {
  return host.waitFor(
    async () => (await sim('chatLog')).find((e) => e.type === 'message' && e.message_id === messageId && e.sender_id === BOT.id),
    { what: `the bot message ${messageId} in the chat log`, timeoutMs: 10000 },
  )
}

/** The driver's lines of the host log file (the page's log records land there). */
function driverLog() {
  let text = ''
  try {
    text = readFileSync(join(host.dataDir, 'com.dulvane.pondle', 'logs', 'pondle.log'), 'utf8')
  } catch {}
  return text.split('\n').filter((l) => l.includes('WebSocket 服务器')).map((l) => l.replace(/^(\[[^\]]*\]){4} /, ''))
}

before(async () => {
  port = await freePort()
  await startBot()
  host = await startHost()
  await host.waitFor(() => host.exec('return !!(window.__PONDLE_TEST__ && window.__PONDLE_TEST__.sim)'), { what: 'the test entry' })
  await sim('setup', {
    settings: { url: `ws://127.0.0.1:${port}/onebot/v11/ws`, reconnectInterval: 1, heartbeatInterval: 1, showError: false },
    bot: BOT,
    user: USER,
    group: GROUP,
  })
})

after(async () => {
  await Promise.allSettled(bots.map((b) => b.kill()))
  await host?.close()
})

describe('a Koishi bot through the reverse WebSocket', { timeout: 120000 }, () => {
  it('connects and the bot comes online', async () => {
    await host.waitFor(() => connected(true), { what: 'the connection', timeoutMs: 15000 })
    await bots[0].waitFor((r) => r.what === 'status' && r.status === 1, { what: 'the bot to be online' })
    const url = `ws://127.0.0.1:${port}/onebot/v11/ws`
    await host.waitFor(() => driverLog().includes(`已连接到反向 WebSocket 服务器 ${url}`), { what: 'the connected line in the log' })
    assert.deepEqual(driverLog().slice(0, 2), [`正在尝试连接到反向 WebSocket 服务器 ${url}`, `已连接到反向 WebSocket 服务器 ${url}`])
  })

  it('answers a group text message; the reply lands in the chat log with its message id', async () => {
    const { messageId, seen, sent } = await say(bots[0], 'ping 1')
    assert.equal(seen.messageId, messageId)
    assert.equal(seen.guildId, GROUP.id)
    assert.equal(seen.userId, USER.id)
    assert.equal(sent.what, 'sent', JSON.stringify(sent))
    assert.equal(sent.ids.length, 1)
    const entry = await botEntry(sent.ids[0])
    assert.equal(entry.chat_type, 'group')
    assert.equal(entry.receiver_id, GROUP.id)
    assert.equal(entry.text, 'pong 1')
    // The user's own message went out to the bot.
    const mine = (await sim('chatLog')).find((e) => e.message_id === messageId)
    assert.equal(mine.isSent, true)
    assert.ok(Number(sent.ids[0]) > Number(messageId))
  })

  it('carries a frame far above 128 KiB (a base64 image) both ways', async () => {
    const { sent } = await say(bots[0], 'image 1')
    assert.equal(sent.what, 'sent', JSON.stringify(sent))
    assert.ok(sent.bytes > 256 * 1024, `image of ${sent.bytes} bytes`)
    const entry = await botEntry(sent.ids[0])
    assert.equal(entry.receiver_id, GROUP.id)
  })

  it('a killed bot is noticed (no close frame), and the simulator reconnects to the restarted one by itself', async () => {
    const url = `ws://127.0.0.1:${port}/onebot/v11/ws`
    const logFrom = driverLog().length
    await bots[0].kill()
    await host.waitFor(() => connected(false), { what: 'the dropped connection to be noticed', timeoutMs: 10000 })
    // While nothing listens the attempts fail; none of them leaves the flag up.
    await new Promise((r) => setTimeout(r, 2500))
    assert.equal(await connected(false), true)
    const bot = await startBot()
    await host.waitFor(() => connected(true), { what: 'the reconnection', timeoutMs: 15000 })
    await bot.waitFor((r) => r.what === 'status' && r.status === 1, { what: 'the new bot to be online' })
    const { sent } = await say(bot, 'ping 2')
    assert.equal(sent.what, 'sent', JSON.stringify(sent))
    assert.equal((await botEntry(sent.ids[0])).text, 'pong 2')

    // The drop is reported once; with showError off only the first failed attempt of the series is.
    await host.waitFor(() => driverLog().slice(logFrom).some((l) => l.startsWith('已连接')), { what: 'the log of the reconnection' })
    const lines = driverLog().slice(logFrom)
    assert.match(lines[0], new RegExp(`^\\[WebSocket\\] 反向 WebSocket 服务器 ${url} 出现意外错误: .+`))
    const failures = lines.filter((l) => l.startsWith(`[WebSocket] 连接到反向 WebSocket 服务器 ${url} 失败: `))
    const attempts = lines.filter((l) => l === `正在尝试连接到反向 WebSocket 服务器 ${url}`)
    assert.equal(failures.length, 1, lines.join('\n'))
    assert.ok(attempts.length >= 2, lines.join('\n'))
    assert.equal(lines.at(-1), `已连接到反向 WebSocket 服务器 ${url}`)
  })
})

describe('a plain server', { timeout: 60000 }, () => {
  it('sees the headers with the token, the lifecycle event, heartbeats on their interval, and one close frame (1000, "Disconnected by client") when the page goes away', async () => {
    const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 })
    await new Promise((r) => wss.on('listening', r))
    const peers = []
    wss.on('connection', (socket, req) => {
      const peer = { headers: req.headers, frames: [], closes: [] }
      socket.on('message', (d) => peer.frames.push({ at: Date.now(), event: JSON.parse(d.toString()) }))
      socket.on('close', (code, reason) => peer.closes.push({ code, reason: reason.toString() }))
      peers.push(peer)
    })
    try {
      await sim('setup', {
        settings: { url: `ws://127.0.0.1:${wss.address().port}/onebot/v11/ws`, reconnectInterval: 0, heartbeatInterval: 0.5, accessToken: 'e2e-token' },
        bot: BOT,
        user: USER,
        group: GROUP,
      })
      await host.waitFor(async () => peers.length === 1 && (await connected(true)), { what: 'the connection to the plain server' })
      const peer = peers[0]
      assert.equal(peer.headers['x-self-id'], BOT.id)
      assert.equal(peer.headers['x-client-role'], 'Universal')
      assert.equal(peer.headers.authorization, 'Bearer e2e-token')
      await host.waitFor(() => peer.frames.filter((f) => f.event.meta_event_type === 'heartbeat').length >= 3, { what: 'three heartbeats' })
      const [first, ...rest] = peer.frames.map((f) => f.event)
      assert.deepEqual(
        { post_type: first.post_type, meta_event_type: first.meta_event_type, sub_type: first.sub_type, self_id: first.self_id },
        { post_type: 'meta_event', meta_event_type: 'lifecycle', sub_type: 'connect', self_id: Number(BOT.id) },
      )
      const beats = peer.frames.filter((f) => f.event.meta_event_type === 'heartbeat')
      assert.ok(rest.every((e) => e.meta_event_type === 'heartbeat' && e.interval === 500))
      for (let i = 1; i < beats.length; i++) {
        const gap = beats[i].at - beats[i - 1].at
        assert.ok(gap > 300 && gap < 1500, `heartbeat gap ${gap} ms`)
      }

      await host.exec('location.reload()')
      await host.waitFor(() => peer.closes.length > 0, { what: 'the close frame', timeoutMs: 10000 })
      await new Promise((r) => setTimeout(r, 500))
      assert.deepEqual(peer.closes, [{ code: 1000, reason: 'Disconnected by client' }])
      assert.equal(peers.length, 1)
    } finally {
      wss.close()
    }
  })
})
