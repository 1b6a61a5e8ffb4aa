// A small W3C WebDriver client for WebKitWebDriver driving the real host.
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'

export const buildDir = resolve(process.env.PONDLE_BUILD_DIR ?? new URL('../../build', import.meta.url).pathname)
export const hostBinary = join(buildDir, 'pondle')
export const testOutput = resolve(process.env.PONDLE_TEST_OUTPUT ?? new URL('../../test-output', import.meta.url).pathname)

export function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer()
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => res(port))
    })
    srv.on('error', rej)
  })
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function request(base, method, path, body, timeoutMs = 60000) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  })
  const json = await res.json().catch(() => ({}))
  if (!res.ok) {
    const v = json.value ?? {}
    throw new Error(`WebDriver ${method} ${path}: ${v.error ?? res.status} ${v.message ?? ''}`)
  }
  return json.value
}

/**
 * Starts WebKitWebDriver and a session on the real host. Every session gets a
 * fresh data directory unless one is given, so tests never share a world.
 */
export async function startHost({ dataDir, args = [], env = {} } = {}) {
  const port = await freePort()
  const home = dataDir ?? mkdtempSync(join(tmpdir(), 'pondle-e2e-'))
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, XDG_DATA_HOME: home, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  let driverLog = ''
  driver.stderr.on('data', (d) => (driverLog += d))
  const base = `http://127.0.0.1:${port}`
  for (let i = 0; ; i++) {
    try {
      await request(base, 'GET', '/status', undefined, 1000)
      break
    } catch (e) {
      if (i > 100) throw new Error(`WebKitWebDriver did not start: ${driverLog}`)
      await sleep(100)
    }
  }
  const caps = {
    capabilities: {
      alwaysMatch: {
        'webkitgtk:browserOptions': { binary: hostBinary, args: ['--automation', ...args] },
      },
    },
  }
  let session
  try {
    session = await request(base, 'POST', '/session', caps, 30000)
  } catch (e) {
    driver.kill('SIGKILL')
    throw new Error(`${e.message}\n${driverLog}`)
  }
  const host = new HostSession(base, session.sessionId, driver, home)
  // A directory made here goes with the session; one that was given stays.
  host.ownsDataDir = dataDir === undefined
  await host.cmd('POST', '/timeouts', { script: 300000 })
  return host
}

export class HostSession {
  constructor(base, id, driver, dataDir) {
    this.base = base
    this.id = id
    this.driver = driver
    this.dataDir = dataDir
  }

  cmd(method, path, body, timeoutMs) {
    return request(this.base, method, `/session/${this.id}${path}`, body, timeoutMs)
  }

  url() { return this.cmd('GET', '/url') }
  go(path) { return this.cmd('POST', '/url', { url: path.startsWith('/') ? `pondle://localhost${path}` : path }) }
  title() { return this.cmd('GET', '/title') }
  exec(script, ...args) { return this.cmd('POST', '/execute/sync', { script, args }) }
  /** Runs an async function body; `done(value)` is the last argument. */
  execAsync(script, ...args) { return this.cmd('POST', '/execute/async', { script, args }, 120000) }
  handles() { return this.cmd('GET', '/window/handles') }
  handle() { return this.cmd('GET', '/window') }
  switchTo(handle) { return this.cmd('POST', '/window', { handle }) }
  windowRect() { return this.cmd('GET', '/window/rect') }
  /**
   * The driver's screenshot waits for the next frame, which a still page never
   * paints: keep frames coming with an invisible change while it is taken.
   */
  async screenshot() {
    await this.exec(`if (!window.__pondleTick) {
      const d = document.createElement('div');
      d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0';
      document.documentElement.appendChild(d);
      let on = false;
      const tick = () => { on = !on; d.style.opacity = on ? '0.01' : '0'; window.__pondleTick = requestAnimationFrame(tick) };
      window.__pondleTick = requestAnimationFrame(tick);
      window.__pondleTickEl = d;
    }`)
    try {
      await this.exec('return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))')
      return Buffer.from(await this.cmd('GET', '/screenshot'), 'base64')
    } finally {
      await this.exec('cancelAnimationFrame(window.__pondleTick); window.__pondleTickEl?.remove(); window.__pondleTick = undefined').catch(() => {})
    }
  }

  async find(value, using = 'css selector') {
    const el = await this.cmd('POST', '/element', { using, value })
    return el[ELEMENT]
  }
  async text(value, using) {
    const id = await this.find(value, using)
    return this.cmd('GET', `/element/${id}/text`)
  }
  /** A real pointer click through the driver. */
  async click(value, using) {
    const id = await this.find(value, using)
    return this.cmd('POST', `/element/${id}/click`, {})
  }
  keys(actions) { return this.cmd('POST', '/actions', { actions }) }

  /** Calls invoke() in the page and returns {ok, value} or {ok: false, error}. */
  invoke(command, args) {
    return this.execAsync(
      `const [cmd, a, done] = arguments;
       const b = window.__PONDLE_TEST__;
       (b ? b.invoke(cmd, a) : Promise.reject('no test bridge')).then(v => done({ ok: true, value: v instanceof Uint8Array ? { bytes: v.length } : v }), e => done({ ok: false, error: String(e) }))`,
      command,
      args ?? {},
    )
  }

  async waitFor(fn, { timeoutMs = 15000, intervalMs = 100, what = 'condition' } = {}) {
    const end = Date.now() + timeoutMs
    let last
    while (Date.now() < end) {
      try {
        last = await fn()
        if (last) return last
      } catch (e) {
        last = e
      }
      await sleep(intervalMs)
    }
    throw new Error(`timed out waiting for ${what}: ${last instanceof Error ? last.message : JSON.stringify(last)}`)
  }

  async close() {
    try {
      await this.cmd('DELETE', '', undefined, 10000)
    } catch {}
    this.driver.kill('SIGTERM')
    await sleep(200)
    if (this.driver.exitCode === null) this.driver.kill('SIGKILL')
    if (this.ownsDataDir) rmSync(this.dataDir, { recursive: true, force: true })
  }
}
