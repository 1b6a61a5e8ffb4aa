// The main window as a person uses it: centred, resized from its edges down to
// its minimum, dragged by its title bar, and the process ends with the last window.
// Real pointer input comes from xdotool, since the driver's input never leaves the page.
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { after, before, describe, it } from 'node:test'
import { startHost } from './webdriver.mjs'

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// A display of its own: real pointer input must not land on another test's window.
let xvfb
let display
const xdo = (...args) => execFileSync('xdotool', args.map(String), { env: { ...process.env, DISPLAY: display } }).toString().trim()

async function startDisplay() {
  for (let n = 90 + Math.floor(Math.random() * 100); ; n++) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue
    const proc = spawn('Xvfb', [`:${n}`, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: 'ignore' })
    for (let i = 0; i < 100 && !existsSync(`/tmp/.X11-unix/X${n}`); i++) await sleep(50)
    if (proc.exitCode === null && existsSync(`/tmp/.X11-unix/X${n}`)) return [proc, `:${n}`]
    proc.kill('SIGKILL')
  }
}

let host
before(async () => {
  ;[xvfb, display] = await startDisplay()
  host = await startHost({ env: { DISPLAY: display } })
  await host.waitFor(() => host.exec('return !!window.__PONDLE_TEST__'), { what: 'the page to boot' })
  await host.waitFor(() => host.exec('return !!document.querySelector("[data-drag-region]")'), { what: 'the title bar' })
})
after(async () => {
  await host?.close()
  xvfb?.kill('SIGTERM')
})

const value = async (cmd) => (await host.invoke(cmd)).value

async function drag(from, to) {
  xdo('mousemove', from.x, from.y)
  await sleep(100)
  xdo('mousedown', 1)
  await sleep(300)  // the page asks the host to start dragging in between
  xdo('mousemove', Math.round((from.x + to.x) / 2), Math.round((from.y + to.y) / 2))
  await sleep(50)
  xdo('mousemove', to.x, to.y)
  await sleep(100)
  xdo('mouseup', 1)
  await sleep(300)
}

describe('main window on screen', () => {
  it('opens centred on its monitor', async () => {
    const pos = await value('plugin:window|outer_position')
    const size = await value('plugin:window|outer_size')
    const monitor = await value('plugin:window|current_monitor')
    assert.ok(Math.abs(pos.x - (monitor.size.width - size.width) / 2) <= 1, JSON.stringify({ pos, size, monitor }))
    assert.ok(Math.abs(pos.y - (monitor.size.height - size.height) / 2) <= 1, JSON.stringify({ pos, size, monitor }))
  })

  it('resizes from its lower right edge and not below 620 by 540', async () => {
    const pos = await value('plugin:window|outer_position')
    const size = await value('plugin:window|inner_size')
    const corner = { x: pos.x + size.width - 2, y: pos.y + size.height - 2 }
    await drag(corner, { x: corner.x + 100, y: corner.y + 50 })
    assert.deepEqual(await value('plugin:window|inner_size'), { width: size.width + 100, height: size.height + 50 })
    const grown = await value('plugin:window|inner_size')
    const corner2 = { x: pos.x + grown.width - 2, y: pos.y + grown.height - 2 }
    await drag(corner2, { x: Math.max(1, corner2.x - 1000), y: Math.max(1, corner2.y - 900) })
    assert.deepEqual(await value('plugin:window|inner_size'), { width: 620, height: 540 })
  })

  it('moves when dragged by its title bar', async () => {
    const before = await value('plugin:window|outer_position')
    const bar = await host.exec('const r = document.querySelector("[data-drag-region]").getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }')
    const from = { x: Math.round(before.x + bar.x), y: Math.round(before.y + bar.y) }
    await drag(from, { x: from.x + 120, y: from.y + 80 })
    const after = await value('plugin:window|outer_position')
    assert.deepEqual({ dx: after.x - before.x, dy: after.y - before.y }, { dx: 120, dy: 80 })
  })
})

describe('closing', () => {
  it('ends the process when the last window closes', async () => {
    const pids = () => execFileSync('pgrep', ['-P', String(host.driver.pid)]).toString().trim().split('\n').filter(Boolean)
    const [pid] = pids()
    assert.ok(pid, 'the host process runs under the driver')
    await host.invoke('plugin:webview|create_webview_window', { options: { label: 'about', url: '/about' } })
    await host.waitFor(async () => (await host.handles()).length === 2, { what: 'the second window' })
    const alive = (p) => { try { process.kill(Number(p), 0); return true } catch { return false } }
    // Closing one of two windows keeps the process.
    await host.execAsync('const done = arguments[0]; window.__PONDLE_TEST__.invoke("plugin:window|close", { label: "about" }).then(() => done(true), e => done(String(e)))')
    await host.waitFor(async () => (await host.handles()).length === 1, { what: 'the about window to close' })
    assert.ok(alive(pid))
    await host.execAsync('const done = arguments[0]; window.__PONDLE_TEST__.invoke("plugin:window|close").then(() => done(true), e => done(String(e)))').catch(() => {})
    await host.waitFor(() => !alive(pid) || readState(pid) === 'Z', { what: 'the host process to end', timeoutMs: 10000 })
  })
})

function readState(pid) {
  try {
    return execFileSync('ps', ['-o', 'stat=', '-p', String(pid)]).toString().trim()[0]
  } catch {
    return 'gone'
  }
}
