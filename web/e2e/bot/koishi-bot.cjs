// A real Koishi bot with its OneBot adapter as a reverse-WebSocket server on
// a loopback port. In a group it answers "ping <n>" with "pong <n>" and
// "image <n>" with a noise PNG of about 300 KiB sent as base64; it reports
// what happens as JSON lines on stdout, prefixed with "@@bot ".
//
//   BOT_PORT=8120 BOT_SELF_ID=10001 [BOT_TOKEN=...] node koishi-bot.cjs
// CommonJS: Koishi's own ES module build does not load in plain Node.
const { randomBytes } = require('node:crypto')
const zlib = require('node:zlib')
const { App, Logger, h } = require('koishi')
const server = require('@koishijs/plugin-server').default
const http = require('@koishijs/plugin-http').default
const onebot = require('koishi-plugin-adapter-onebot').default

const port = Number(process.env.BOT_PORT)
const selfId = process.env.BOT_SELF_ID
if (!Number.isInteger(port) || !selfId) {
  console.error('BOT_PORT and BOT_SELF_ID are required')
  process.exit(2)
}

const report = (what, data = {}) => process.stdout.write(`@@bot ${JSON.stringify({ what, ...data })}\n`)

// BOT_DEBUG=1 shows the adapter's own traffic log.
if (process.env.BOT_DEBUG) Logger.levels.base = 3

const app = new App()
// The OneBot bot needs the http and server services, which the Koishi CLI
// would load by itself.
app.plugin(http)
app.plugin(server, { host: '127.0.0.1', port })
app.plugin(onebot, {
  selfId,
  protocol: 'ws-reverse',
  path: '/onebot/v11/ws',
  ...(process.env.BOT_TOKEN ? { token: process.env.BOT_TOKEN } : {}),
})

/** A PNG of random pixels: it does not compress, so its base64 frame is large. */
function noisePng(side) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8)
    head.writeUInt32BE(data.length, 0)
    head.write(type, 4, 'latin1')
    const crc = Buffer.alloc(4)
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])), 0)
    return Buffer.concat([head, data, crc])
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(side, 0)
  ihdr.writeUInt32BE(side, 4)
  ihdr.set([8, 2, 0, 0, 0], 8)
  const rows = []
  for (let y = 0; y < side; y++) rows.push(Buffer.from([0]), randomBytes(side * 3))
  const idat = zlib.deflateSync(Buffer.concat(rows), { level: 1 })
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', idat), chunk('IEND', Buffer.alloc(0))])
}

app.on('login-updated', ({ bot }) => report('status', { status: bot.status }))

app.middleware(async (session, next) => {
  report('message', { content: session.content, guildId: session.guildId, userId: session.userId, messageId: session.messageId })
  const m = /^(ping|image) (\S+)$/.exec(session.content ?? '')
  if (!m || !session.guildId) return next()
  try {
    if (m[1] === 'ping') {
      const ids = await session.send(`pong ${m[2]}`)
      report('sent', { ids, text: `pong ${m[2]}` })
    } else {
      const png = noisePng(320)
      const ids = await session.send(h.image(`data:image/png;base64,${png.toString('base64')}`))
      report('sent', { ids, image: m[2], bytes: png.length })
    }
  } catch (e) {
    report('send-failed', { error: String(e) })
  }
})

process.on('SIGTERM', () => {
  app.stop().finally(() => process.exit(0))
})

app.start().then(
  () => report('ready', { port }),
  (e) => {
    report('start-failed', { error: String(e) })
    process.exit(1)
  },
)
