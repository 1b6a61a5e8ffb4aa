// The WebSocket and HTTP facilities through the real bridge: handshake
// headers, deliveries on a page channel (big frames included), bytes sent out
// of band, close frames, dropped links, page requests and their URL scope.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { createServer } from 'node:http'
import { after, before, describe, it } from 'node:test'
import { WebSocketServer } from 'ws'
import { startHost } from './webdriver.mjs'

const CHANNEL = 900001
let host, wss, http, wsPort, httpPort
const peers = []

const listen = (server) => new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port)))

before(async () => {
  wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 1 << 30, handleProtocols: (p) => (p.has('12.pondle') ? '12.pondle' : false) })
  await new Promise((r) => wss.on('listening', r))
  wsPort = wss.address().port
  wss.on('connection', (socket, req) => {
    const peer = { socket, headers: req.headers, received: [], closed: null }
    socket.on('message', (data, binary) => peer.received.push({ binary, data }))
    socket.on('close', (code, reason) => (peer.closed = { code, reason: reason.toString() }))
    peers.push(peer)
    // Frames right after the handshake must not be lost.
    socket.send('hello')
    socket.send(Buffer.alloc(1 << 20, 7))
  })
  http = createServer((req, res) => {
    let body = ''
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      res.writeHead(203, 'Partial Thing', { 'content-type': 'text/plain', 'x-seen': req.headers['x-test'] ?? '' })
      res.end(`${req.method} ${body}`)
    })
  })
  httpPort = await listen(http)

  host = await startHost()
  await host.waitFor(() => host.exec('return !!window.__PONDLE_TEST__'), { what: 'the page to boot' })
  // Collect the deliveries of one channel id as the page would receive them.
  await host.exec(`const i = window.__PONDLE_INTERNALS__; window.__got = [];
    const orig = i.onChannel; i.onChannel = (id, m) => id === ${CHANNEL} ? window.__got.push(m) : orig && orig(id, m)`)
})
after(async () => {
  await host?.close()
  wss?.close()
  http?.close()
})

const got = () =>
  host.exec(`return window.__got.map(m => m.type === 'Binary'
    ? { type: m.type, size: atob(m.data.$base64).length, sum: [...atob(m.data.$base64)].reduce((a, c) => (a + c.charCodeAt(0)) % 65536, 0) }
    : m)`)

describe('websocket facility', () => {
  let id
  it('connects with the headers and subprotocol and delivers the first frames in order', async () => {
    const r = await host.invoke('plugin:websocket|connect', {
      url: `ws://127.0.0.1:${wsPort}/onebot`,
      onMessage: { __channel__: CHANNEL },
      config: { headers: [['sec-websocket-protocol', '12.pondle'], ['x-self-id', '10001']] },
    })
    assert.equal(r.ok, true, JSON.stringify(r))
    id = r.value
    const peer = peers[0]
    assert.equal(peer.headers['x-self-id'], '10001')
    assert.equal(peer.headers['sec-websocket-protocol'], '12.pondle')
    await host.waitFor(async () => (await got()).length >= 2, { what: 'the first deliveries' })
    assert.deepEqual(await got(), [{ type: 'Text', data: 'hello' }, { type: 'Binary', size: 1 << 20, sum: (7 * (1 << 20)) % 65536 }])
  })

  it('sends text and out-of-band bytes', async () => {
    const r = await host.execAsync(`const done = arguments[0]; const t = window.__PONDLE_TEST__;
      const bytes = new Uint8Array(1 << 20); for (let i = 0; i < bytes.length; i++) bytes[i] = i % 251;
      Promise.all([
        t.invoke('plugin:websocket|send', { id: ${id}, message: { type: 'Text', data: '你好' } }),
        t.invoke('plugin:websocket|send', { id: ${id}, message: { type: 'Binary', data: bytes } }),
      ]).then(() => done('ok'), (e) => done(String(e)))`)
    assert.equal(r, 'ok')
    const peer = peers[0]
    await host.waitFor(() => peer.received.length >= 2, { what: 'the frames at the server' })
    assert.equal(peer.received[0].data.toString(), '你好')
    const bin = peer.received[1].data
    assert.equal(bin.length, 1 << 20)
    const expected = Buffer.alloc(1 << 20)
    for (let i = 0; i < expected.length; i++) expected[i] = i % 251
    assert.equal(createHash('sha256').update(bin).digest('hex'), createHash('sha256').update(expected).digest('hex'))
  })

  it('a close frame of the server is the last delivery', async () => {
    await host.exec('window.__got.length = 0')
    peers[0].socket.close(4001, '再见')
    await host.waitFor(async () => (await got()).length >= 1, { what: 'the close delivery' })
    assert.deepEqual(await got(), [{ type: 'Close', data: { code: 4001, reason: '再见' } }])
    const r = await host.invoke('plugin:websocket|send', { id, message: { type: 'Text', data: 'x' } })
    assert.equal(r.ok, false)
  })

  it('a link killed without a close frame ends with an error delivery', async () => {
    await host.exec('window.__got.length = 0')
    const r = await host.invoke('plugin:websocket|connect', { url: `ws://127.0.0.1:${wsPort}/`, onMessage: { __channel__: CHANNEL } })
    assert.equal(r.ok, true, JSON.stringify(r))
    await host.waitFor(async () => (await got()).length >= 2, { what: 'the first deliveries' })
    peers[1].socket.terminate()
    await host.waitFor(async () => (await got()).length >= 3, { what: 'the error delivery' })
    const last = (await got())[2]
    assert.equal(last.type, 'Error')
    assert.equal(typeof last.data, 'string')
  })

  it('a refused connection rejects with a text', async () => {
    const r = await host.invoke('plugin:websocket|connect', { url: `ws://127.0.0.1:${httpPort}/`, onMessage: { __channel__: CHANNEL } })
    assert.equal(r.ok, false)
    assert.match(r.error, /handshake/i)
  })
})

describe('http facility', () => {
  it('fetches a loopback URL with headers and body, then reads the body as bytes', async () => {
    const r = await host.execAsync(`const done = arguments[0]; const t = window.__PONDLE_TEST__;
      (async () => {
        const rid = await t.invoke('plugin:http|fetch', { clientConfig: { method: 'POST', url: 'http://127.0.0.1:${httpPort}/x', headers: [['x-test', 'v']], data: new TextEncoder().encode('payload') } })
        const head = await t.invoke('plugin:http|fetch_send', { rid })
        const body = await t.invoke('plugin:http|fetch_read_body', { rid })
        return { status: head.status, statusText: head.statusText, seen: head.headers.find(([k]) => k.toLowerCase() === 'x-seen')?.[1], bytes: body instanceof Uint8Array, text: new TextDecoder().decode(body) }
      })().then(done, (e) => done(String(e)))`)
    assert.deepEqual(r, { status: 203, statusText: 'Partial Thing', seen: 'v', bytes: true, text: 'POST payload' })
  })

  it('refuses addresses outside the scope', async () => {
    const r = await host.invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: 'ftp://127.0.0.1/file' } })
    assert.deepEqual(r, { ok: false, error: 'url not allowed on the configured scope: ftp://127.0.0.1/file' })
  })
})
