// The real host under Xvfb: entry page, bridge answers, permissions by window,
// a second window, blocked shortcuts and the log event.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { after, before, describe, it } from 'node:test'
import { startHost } from './webdriver.mjs'

let host
before(async () => {
  host = await startHost()
  await host.waitFor(() => host.exec('return !!window.__PONDLE_TEST__'), { what: 'the page to boot' })
})
after(async () => host?.close())

describe('main window', () => {
  it('shows the entry page at the root, titled Pondle, 1080 by 720', async () => {
    assert.equal(await host.title(), 'Pondle')
    const page = await host.exec(`return {
      lang: document.documentElement.lang,
      charset: document.characterSet,
      icon: document.querySelector('link[rel=icon]')?.getAttribute('href'),
      mount: !!document.getElementById('app'),
      label: window.__PONDLE_INTERNALS__.label,
    }`)
    assert.deepEqual(page, { lang: 'zh-CN', charset: 'UTF-8', icon: '/pondle.webp', mount: true, label: 'main' })
    const rect = await host.windowRect()
    assert.equal(rect.width, 1080)
    assert.equal(rect.height, 720)
    assert.deepEqual((await host.invoke('plugin:window|inner_size')).value, { width: 1080, height: 720 })
    assert.deepEqual((await host.invoke('plugin:window|is_decorated')).value, false)
  })

  it('answers own commands, unknown names and facility commands with their texts', async () => {
    const cases = [
      ['read_file', {}, { ok: false, error: 'invalid args `path` for command `read_file`: command read_file missing required key path' }],
      ['Read_file', {}, { ok: false, error: 'Command Read_file not found' }],
      ['read_file ', {}, { ok: false, error: 'Command read_file  not found' }],
      ['plugin:app|version', {}, { ok: true, value: '0.4.8' }],
      ['plugin:app|identifier', {}, { ok: true, value: 'com.dulvane.pondle' }],
      ['plugin:app|name', {}, { ok: true, value: 'pondle' }],
      ['plugin:os|os_type', {}, { ok: true, value: 'linux' }],
      ['plugin:prevent-default|keyboard', {}, { ok: false, error: 'Command plugin:prevent-default|keyboard not allowed by ACL' }],
      ['plugin:fs|read_file', { path: '/etc/passwd' }, { ok: false, error: 'Command plugin:fs|read_file not allowed by ACL' }],
      ['plugin:process|exit', {}, { ok: false, error: 'Command plugin:process|exit not allowed by ACL' }],
    ]
    for (const [cmd, args, expected] of cases) assert.deepEqual(await host.invoke(cmd, args), expected, cmd)
  })

  it('sends a raw byte payload to an own command as such', async () => {
    const r = await host.execAsync(`const done = arguments[0];
      window.__PONDLE_TEST__.invoke('read_file', new Uint8Array([1, 2])).then(v => done({ ok: true, v }), e => done({ ok: false, e: String(e) }))`)
    assert.deepEqual(r, { ok: false, e: 'invalid args `path` for command `read_file`: command read_file expected a value for key path but the IPC call used a bytes payload' })
  })

  it('swallows the blocked shortcuts and nothing else', async () => {
    await host.exec(`window.__keys = []; window.addEventListener('keydown', e => window.__keys.push([e.key, e.defaultPrevented]))`)
    const press = (mods, key) => [...mods.map((m) => ({ type: 'keyDown', value: m })), { type: 'keyDown', value: key }, { type: 'keyUp', value: key }, ...mods.reverse().map((m) => ({ type: 'keyUp', value: m }))]
    const CTRL = '\uE009', SHIFT = '\uE008', ALT = '\uE00A', F5 = '\uE035', TAB = '\uE004'
    const combos = [
      [[CTRL], 'f', true],
      [[], F5, true],
      [[CTRL, SHIFT], 'i', true],
      [[CTRL, ALT], 'f', false],
      [[SHIFT], TAB, true],
      [[], 'a', false],
    ]
    for (const [mods, key, blocked] of combos) {
      await host.exec('window.__keys = []')
      await host.keys([{ type: 'key', id: 'kb', actions: press([...mods], key) }])
      const seen = await host.exec('return window.__keys')
      const last = seen.at(-1)
      assert.ok(last, `no keydown for ${JSON.stringify([mods, key])}`)
      assert.equal(last[1], blocked, `${JSON.stringify([mods, key])} -> ${JSON.stringify(seen)}`)
    }
    const menu = await host.exec(`const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true }); document.body.dispatchEvent(e); return e.defaultPrevented`)
    assert.equal(menu, true)
  })

  it('writes page records to the log and echoes them as log://log events', async () => {
    await host.exec('window.__PONDLE_TEST__.events.length = 0')
    // Text beyond ASCII (escaped on the way to the page) arrives unchanged.
    const r = await host.invoke('plugin:log|log', { level: 3, message: 'hello from the page · 你好 😀', location: 'e2e@test:1:1' })
    assert.deepEqual(r, { ok: true, value: null })
    // Key order is checked in the page: the driver's own serialisation does not keep it.
    const ev = await host.waitFor(() => host.exec(`const e = window.__PONDLE_TEST__.events.find(e => e.event === 'log://log' && e.payload.message.includes('hello from the page')); return e && { keys: Object.keys(e.payload), payload: e.payload }`), { what: 'the log event' })
    assert.deepEqual(ev.keys, ['message', 'level'])
    assert.equal(ev.payload.level, 3)
    assert.match(ev.payload.message, /^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[webview:e2e@test:1:1\] hello from the page · 你好 😀$/u)
  })

  it('carries records of any length both ways unchanged, multi-byte characters included', async () => {
    // From a few hundred bytes to several reads of the bridge's socket; with
    // characters of one to four bytes, reads end inside characters.
    for (const length of [900, 3900, 40000, 70000, 200000]) {
      const r = await host.execAsync(`const [length, done] = arguments;
        const tag = 'long-' + length + ':';
        const text = tag + 'ab·你好😀'.repeat(Math.ceil(length / 7));
        const t = window.__PONDLE_TEST__;
        t.invoke('plugin:log|log', { level: 3, message: text, location: 'e2e@test:1:1' }).then(async (v) => {
          for (let i = 0; i < 200; i++) {
            const e = t.events.find((e) => e.event === 'log://log' && e.payload.message.includes(tag))
            if (e) return done({ answer: v, echoed: e.payload.message.endsWith('] ' + text) })
            await new Promise((r) => setTimeout(r, 25))
          }
          done({ answer: v, echoed: 'no echo' })
        }, (e) => done({ error: String(e) }))`, length)
      assert.deepEqual(r, { answer: null, echoed: true }, `length ${length}`)
    }
  })

  it("runs the page in a web process that has loaded the host's extension", async () => {
    const child = (parent, name) => Number(execFileSync('pgrep', ['-P', String(parent), '-x', name]).toString().trim().split('\n')[0])
    const web = child(child(host.driver.pid, 'pondle'), 'WebKitWebProces')
    assert.match(readFileSync(`/proc/${web}/maps`, 'utf8'), /\/webext\/libpondle-webext\.so$/m)
  })
})

describe('a second window', () => {
  it('opens at /about with the entry page and only its own grants', async () => {
    const r = await host.invoke('plugin:webview|create_webview_window', { options: { label: 'about', url: '/about', title: '关于', width: 400, height: 300 } })
    assert.deepEqual(r, { ok: true, value: null })
    const main = await host.handle()
    const other = await host.waitFor(async () => (await host.handles()).find((h) => h !== main), { what: 'the new window' })
    await host.switchTo(other)
    await host.waitFor(() => host.exec('return !!window.__PONDLE_TEST__'), { what: 'the about page to boot' })
    assert.equal(await host.url(), 'pondle://localhost/about')
    assert.equal(await host.exec('return window.__PONDLE_INTERNALS__.label'), 'about')
    assert.equal(await host.exec('return !!document.getElementById("app")'), true)
    const cases = [
      ['plugin:http|fetch', { ok: false, error: 'Command plugin:http|fetch not allowed by ACL' }],
      ['plugin:dialog|save', { ok: false, error: 'Command plugin:dialog|save not allowed by ACL' }],
      ['plugin:websocket|connect', { ok: false, error: 'Command plugin:websocket|connect not allowed by ACL' }],
      ['plugin:log|log', { ok: false, error: 'Command plugin:log|log not allowed by ACL' }],
      ['plugin:window|set_effects', { ok: true, value: null }],
      ['plugin:app|version', { ok: true, value: '0.4.8' }],
      ['read_file', { ok: false, error: 'invalid args `path` for command `read_file`: command read_file missing required key path' }],
    ]
    for (const [cmd, expected] of cases) assert.deepEqual(await host.invoke(cmd, {}), expected, cmd)
    // A window acts on itself only.
    assert.deepEqual(await host.invoke('plugin:window|minimize', { label: 'main' }), { ok: false, error: 'a window may only act on itself' })

    // Events: emit_to reaches only its target, emit reaches every window.
    await host.exec('window.__PONDLE_TEST__.events.length = 0')
    await host.switchTo(main)
    await host.exec('window.__PONDLE_TEST__.events.length = 0')
    assert.deepEqual(await host.invoke('plugin:event|emit_to', { target: { kind: 'Window', label: 'about' }, event: 'e2e-only-about', payload: { n: 1 } }), { ok: true, value: null })
    assert.deepEqual(await host.invoke('plugin:event|emit', { event: 'e2e-everyone', payload: [1, 'two'] }), { ok: true, value: null })
    assert.deepEqual((await host.invoke('plugin:event|emit', { event: 'bad name!' })).ok, false)
    const names = () => host.exec('return window.__PONDLE_TEST__.events.map(e => e.event).filter(n => n.startsWith("e2e-"))')
    await host.waitFor(async () => (await names()).includes('e2e-everyone'), { what: 'the broadcast in main' })
    assert.deepEqual(await names(), ['e2e-everyone'])
    await host.switchTo(other)
    await host.waitFor(async () => (await names()).length === 2, { what: 'both events in about' })
    assert.deepEqual(await names(), ['e2e-only-about', 'e2e-everyone'])
    assert.deepEqual(await host.exec('return window.__PONDLE_TEST__.events.find(e => e.event === "e2e-only-about").payload'), { n: 1 })
    await host.switchTo(main)
  })
})

describe('pages of another origin', () => {
  it('get no command at all', async () => {
    const { readFileSync } = await import('node:fs')
    const { join } = await import('node:path')
    await host.go('about:blank')
    const r = await host.execAsync(`const done = arguments[0];
      fetch('pondle://localhost/__pondle__/invoke/' + encodeURIComponent('plugin:log|log'), // a simple request: no preflight, so the call itself reaches the host
        { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ level: 3, message: 'foreign-origin-record' }) })
        .then(r => done('read ' + r.status), e => done('blocked'))`)
    assert.equal(r, 'blocked')  // nor may the page read the answer
    await host.go('/')
    await host.waitFor(() => host.exec('return !!window.__PONDLE_TEST__'), { what: 'the page to boot again' })
    assert.deepEqual(await host.invoke('plugin:log|log', { level: 3, message: 'own-origin-record' }), { ok: true, value: null })
    const log = await host.waitFor(() => {
      const text = readFileSync(join(host.dataDir, 'com.dulvane.pondle', 'logs', 'pondle.log'), 'utf8')
      return text.includes('own-origin-record') && text
    }, { what: 'the log file' })
    assert.ok(!log.includes('foreign-origin-record'))
    assert.match(log, /refused plugin:log\|log for window `main` \(not our origin\)/)
  })
})

describe('bad input', () => {
  it('answers every granted command with any argument shape, and keeps running', async () => {
    const keys = (await host.invoke('plugin:test|acl_keys')).value
    assert.ok(keys.length >= 113, `only ${keys.length} keys`)
    // Commands with effects a test must not trigger (closing, moving, restarting, opening).
    const skip = /\|(close|minimize|toggle_maximize|internal_toggle_maximize|start_dragging|set_focus|restart|open|create_webview_window|internal_toggle_devtools|set|delete|connect|send|download|download_and_install|install|popup)$/
    const shapes = [{}, { label: 42, path: [], event: '', value: null, directory: 'x', paths: 'no' }, [1, 2], 'text', null]
    for (const key of keys.filter((k) => !skip.test(k))) {
      for (const args of shapes) {
        const r = await host.execAsync(`const [k, a, done] = arguments;
          const t = setTimeout(() => done('hang'), 5000);
          fetch('/__pondle__/invoke/' + encodeURIComponent(k), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(a) })
            .then(r => r.text().then(t2 => { clearTimeout(t); done({ status: r.status, text: t2 }) }), e => { clearTimeout(t); done('fetch failed: ' + e) })`, key, args)
        assert.equal(typeof r, 'object', `${key} ${JSON.stringify(args)}: ${r}`)
        assert.ok(r.status === 200 || r.status === 400, `${key} ${JSON.stringify(args)}: ${JSON.stringify(r)}`)
      }
    }
    for (const [path, method, body] of [['/__pondle__/invoke/read_file', 'GET'], ['/__pondle__/invoke/', 'POST', '{}'], ['/__pondle__/invoke/%ff%fe', 'POST', '[]']]) {
      const r = await host.execAsync(`const [p, m, b, done] = arguments; fetch(p, { method: m, body: b }).then(r => r.text().then(t => done({ status: r.status, t })), e => done(String(e)))`, path, method, body ?? null)
      assert.equal(r.status, 400, `${method} ${path}: ${JSON.stringify(r)}`)
    }
    assert.deepEqual(await host.invoke('plugin:app|version'), { ok: true, value: '0.4.8' })
  })

  it('serves the entry page for any path that names no file', async () => {
    const r = await host.execAsync(`const done = arguments[0];
      Promise.all(['/chat/user.1', '/INDEX.HTML', '/%2e%2e/%2e%2e/etc/passwd', '/assets/', '/' + 'x'.repeat(5000)].map(p =>
        fetch(p).then(r => r.text().then(t => [r.status, t.includes('<div id="app"></div>')]))))
        .then(done, e => done(String(e)))`)
    for (const [status, isEntry] of r) {
      assert.equal(status, 200)
      assert.equal(isEntry, true)
    }
  })
})
