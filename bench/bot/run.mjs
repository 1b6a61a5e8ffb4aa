// A bot that pipelines OneBot actions over one reverse-WebSocket connection,
// against the real host and, as the baseline of the same run, against a bare
// echo peer (a plain WebSocket client in its own process that answers every
// request at once). Prints throughput and p50/p99 latency of get_status and
// send_group_msg, JSON and MessagePack, and the ratio to the baseline.
//
//   node bench/bot/run.mjs            (under xvfb-run; see run.sh)
//   node bench/bot/run.mjs --echo-peer ws://127.0.0.1:PORT/path
import { execFileSync, spawn } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'

const require = createRequire(new URL('../../web/package.json', import.meta.url))
const { WebSocket, WebSocketServer } = require('ws')
const { decode, encode } = require('@msgpack/msgpack')

const BOT = { id: '10001', name: 'BenchBot' }
const USER = { id: '20002', name: 'Alice' }
const GROUP = { id: '30003', name: 'Bench' }
const WINDOW = Number(process.env.PONDLE_BENCH_WINDOW ?? 16)
const SCALE = Number(process.env.PONDLE_BENCH_SCALE ?? 1)
const STALL_MS = 10000
const WARMUP = Number(process.env.PONDLE_BENCH_WARMUP ?? 5000)

// --- the echo peer ------------------------------------------------------------
if (process.argv[2] === '--echo-peer') {
  const ws = new WebSocket(process.argv[3], { headers: { 'X-Self-ID': BOT.id, 'X-Client-Role': 'Universal' }, maxPayload: 1 << 30 })
  ws.on('open', () => ws.send(JSON.stringify({ post_type: 'meta_event', meta_event_type: 'lifecycle', sub_type: 'connect' })))
  ws.on('message', (data, binary) => {
    let req
    try {
      req = binary ? decode(data) : JSON.parse(data.toString())
    } catch {
      return
    }
    const data_ = req.action === 'send_group_msg' ? { message_id: 1 } : { online: true, good: true }
    const reply = { status: 'ok', retcode: 0, data: data_, echo: req.echo }
    ws.send(binary ? encode(reply) : JSON.stringify(reply), { binary })
  })
  ws.on('close', () => process.exit(0))
  ws.on('error', () => process.exit(1))
} else {
  await main()
}

// --- the bot ------------------------------------------------------------------
function percentile(sorted, p) {
  if (sorted.length === 0) return NaN
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))]
}

/** Waits for the next peer to connect and announce itself. */
function nextPeer(wss) {
  return new Promise((resolve) => {
    wss.once('connection', (socket) => {
      socket.once('message', () => resolve(socket))
    })
  })
}

/** `count` requests with at most WINDOW in flight; latency per request by its echo. */
function pipeline(socket, { action, params, binary, count }) {
  return new Promise((resolve) => {
    const sentAt = new Map()
    const latencies = []
    let next = 0
    let failed = 0
    let unknown = 0
    let lastProgress = performance.now()
    const start = performance.now()
    const sendOne = () => {
      const echo = next++
      const req = { action, params, echo }
      sentAt.set(echo, performance.now())
      socket.send(binary ? encode(req) : JSON.stringify(req), { binary })
    }
    const finish = () => {
      clearInterval(watch)
      socket.off('message', onMessage)
      const seconds = (performance.now() - start) / 1000
      latencies.sort((a, b) => a - b)
      resolve({ count, answered: latencies.length, lost: sentAt.size, failed, unknown, rate: latencies.length / seconds, p50: percentile(latencies, 50), p99: percentile(latencies, 99) })
    }
    const onMessage = (data, isBinary) => {
      let msg
      try {
        msg = isBinary ? decode(data) : JSON.parse(data.toString())
      } catch {
        unknown++
        return
      }
      if (msg && msg.post_type) return // heartbeats and other events
      const t = sentAt.get(msg?.echo)
      if (t === undefined) {
        unknown++
        return
      }
      sentAt.delete(msg.echo)
      latencies.push(performance.now() - t)
      if (msg.status !== 'ok' || isBinary !== binary) failed++
      lastProgress = performance.now()
      if (next < count) sendOne()
      else if (sentAt.size === 0) finish()
    }
    socket.on('message', onMessage)
    const watch = setInterval(() => {
      if (performance.now() - lastProgress > STALL_MS) finish()
    }, 500)
    for (let i = 0; i < Math.min(WINDOW, count); i++) sendOne()
  })
}

function scenarios() {
  const text = (i) => ({ group_id: Number(GROUP.id), message: [{ type: 'text', data: { text: `bench ${i}` } }] })
  return [
    { name: 'get_status JSON', action: 'get_status', params: {}, binary: false, count: 20000 * SCALE, target: 5000 },
    { name: 'get_status MessagePack', action: 'get_status', params: {}, binary: true, count: 20000 * SCALE, target: 5000 },
    { name: 'send_group_msg JSON', action: 'send_group_msg', params: text(0), binary: false, count: 10000 * SCALE, target: 2000 },
    { name: 'send_group_msg MessagePack', action: 'send_group_msg', params: text(1), binary: true, count: 10000 * SCALE, target: 2000 },
  ]
}

// CPU time of a process's main thread in ms (Linux), or undefined.
function mainThreadMs(pid) {
  try {
    const f = readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
    return ((Number(f[11]) + Number(f[12])) * 1000) / 100
  } catch {
    return undefined
  }
}

function childPid(parent, name) {
  try {
    return Number(execFileSync('pgrep', ['-P', String(parent), '-x', name]).toString().trim().split('\n')[0]) || undefined
  } catch {
    return undefined
  }
}

async function runAll(socket, threads = {}) {
  const out = {}
  for (const s of scenarios()) {
    // A warm-up long enough for the page's script engine to reach its
    // optimising tiers on this path, then the measured run.
    await pipeline(socket, { ...s, count: Math.min(WARMUP, s.count) })
    const before = Object.fromEntries(Object.entries(threads).map(([k, pid]) => [k, mainThreadMs(pid)]))
    out[s.name] = await pipeline(socket, s)
    // Main-thread CPU per answered request, the figure to work on when a target is missed.
    out[s.name].cpu = Object.entries(threads)
      .map(([k, pid]) => {
        const a = before[k]
        const b = mainThreadMs(pid)
        return a === undefined || b === undefined ? undefined : `${k} ${(((b - a) * 1000) / Math.max(1, out[s.name].answered)).toFixed(0)} us`
      })
      .filter(Boolean)
      .join(', ')
  }
  return out
}

async function main() {
  const { startHost } = await import('../../web/e2e/webdriver.mjs')
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 1 << 30 })
  await new Promise((r) => wss.on('listening', r))
  const url = `ws://127.0.0.1:${wss.address().port}/onebot/v11/ws`
  let host
  let peer
  try {
    // Baseline: the bare echo peer.
    const peerReady = nextPeer(wss)
    peer = spawn(process.execPath, [fileURLToPath(import.meta.url), '--echo-peer', url], { stdio: 'inherit' })
    const echoSocket = await peerReady
    const baseline = await runAll(echoSocket)
    echoSocket.close()
    peer.kill()

    // Pondle.
    host = await startHost()
    await host.waitFor(() => host.exec('return !!(window.__PONDLE_TEST__ && window.__PONDLE_TEST__.sim)'), { what: 'the test entry', timeoutMs: 30000 })
    const pondleReady = nextPeer(wss)
    const setup = await host.execAsync(
      `const [world, done] = arguments;
       window.__PONDLE_TEST__.sim.setup(world).then(() => done({ ok: true }), (e) => done({ ok: false, error: String(e) }))`,
      { settings: { url, heartbeatInterval: 0, reconnectInterval: 0 }, bot: BOT, user: USER, group: GROUP },
    )
    if (!setup.ok) throw new Error(setup.error)
    const pondleSocket = await Promise.race([
      pondleReady,
      new Promise((_, rej) => setTimeout(() => rej(new Error('Pondle did not connect')), 20000)),
    ])
    const ui = childPid(host.driver.pid, 'pondle')
    const web = ui && childPid(ui, 'WebKitWebProces')
    const ours = await runAll(pondleSocket, ui && web ? { 'host main thread': ui, 'page main thread': web } : {})
    // The engine alone, inside the page, without the connection and the bridge.
    const engineAlone = {}
    for (const s of scenarios()) {
      if (s.binary) continue
      const r = await host.execAsync(
        `const [req, n, w, done] = arguments;
         window.__PONDLE_TEST__.sim.engineRate(req, n, w).then((v) => done({ ok: true, v }), (e) => done({ ok: false, error: String(e) }))`,
        { action: s.action, params: s.params },
        Math.round(s.count / 4),
        WINDOW,
      )
      if (!r.ok) throw new Error(r.error)
      engineAlone[s.action] = r.v
    }

    const ms = (x) => `${x.toFixed(2)} ms`
    console.log(`bot connection benchmark: ${WINDOW} requests in flight on one connection; baseline = bare echo peer, same run`)
    let allMet = true
    for (const s of scenarios()) {
      const a = ours[s.name]
      const b = baseline[s.name]
      const lost = a.lost + (a.count - a.answered - a.lost)
      const met = a.rate >= s.target && a.p99 < 10 && lost === 0 && a.failed === 0 && a.unknown === 0
      allMet &&= met
      console.log(
        `${s.name.padEnd(27)} pondle ${a.rate.toFixed(0).padStart(6)}/s p50 ${ms(a.p50)} p99 ${ms(a.p99)} | echo ${b.rate.toFixed(0).padStart(6)}/s p50 ${ms(b.p50)} p99 ${ms(b.p99)} | ` +
          `throughput ratio ${(a.rate / b.rate).toFixed(3)}x, p99 ratio ${(a.p99 / b.p99).toFixed(1)}x | lost ${lost}, failed ${a.failed} | ` +
          `target >= ${s.target}/s, p99 < 10 ms: ${met ? 'met' : 'missed'}` + (a.cpu ? ` | cpu per request: ${a.cpu}` : ''),
      )
    }
    for (const [action, r] of Object.entries(engineAlone)) {
      console.log(`${action} through the engine alone (in the page, no connection): ${r.rate.toFixed(0)}/s, failed ${r.failed}`)
    }
    console.log(allMet ? 'all targets met' : 'some targets missed')
  } finally {
    peer?.kill()
    await host?.close()
    wss.close()
  }
  process.exit(0)
}
