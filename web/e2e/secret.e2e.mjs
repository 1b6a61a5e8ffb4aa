// The protected storage of the access token against a real keyring: values go
// to the Secret Service (not to local storage), only the main window reaches
// it, and without a Secret Service every call fails with a clear text.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { after, before, describe, it } from 'node:test'
import { startHost } from './webdriver.mjs'

const TOKEN_KEY = 'connect-settings.token'
const bootTest = (host) => host.waitFor(() => host.exec('return !!window.__PONDLE_TEST__'), { what: 'the page to boot' })

function keyringLookup(key) {
  try {
    return execFileSync('secret-tool', ['lookup', 'key', key], { encoding: 'utf8' })
  } catch {
    return null
  }
}

describe('with a Secret Service', () => {
  let host
  const key = `e2e.${process.pid}.${Date.now()}`
  before(async () => {
    host = await startHost()
    await bootTest(host)
  })
  after(async () => {
    await host?.invoke('plugin:secret|delete', { key })
    await host?.close()
  })

  it('sets, reads, replaces and deletes a value', async () => {
    const steps = [
      ['get', { key }, { ok: true, value: null }],
      ['set', { key, value: 'first' }, { ok: true, value: null }],
      ['get', { key }, { ok: true, value: 'first' }],
      ['set', { key, value: 'zweite – 第二 🔑' }, { ok: true, value: null }],
      ['get', { key }, { ok: true, value: 'zweite – 第二 🔑' }],
      ['delete', { key }, { ok: true, value: null }],
      ['get', { key }, { ok: true, value: null }],
      ['delete', { key }, { ok: true, value: null }],
    ]
    for (const [cmd, args, expected] of steps) assert.deepEqual(await host.invoke(`plugin:secret|${cmd}`, args), expected, `${cmd} ${JSON.stringify(args)}`)
  })

  it('keeps the token in the keyring and nowhere in local storage', async () => {
    const token = `tok-${Date.now()}`
    assert.deepEqual(await host.invoke('plugin:secret|set', { key: TOKEN_KEY, value: token }), { ok: true, value: null })
    try {
      assert.equal(keyringLookup(TOKEN_KEY), token)
      const storage = await host.exec('return JSON.stringify(Object.entries(localStorage))')
      assert.ok(!storage.includes(token))
    } finally {
      await host.invoke('plugin:secret|delete', { key: TOKEN_KEY })
    }
    assert.equal(keyringLookup(TOKEN_KEY), null)
  })

  it('refuses a missing or empty key', async () => {
    const r1 = await host.invoke('plugin:secret|get', {})
    assert.equal(r1.ok, false)
    assert.match(r1.error, /^invalid args `key` for command `get`/)
    const r2 = await host.invoke('plugin:secret|set', { key: '', value: 'x' })
    assert.equal(r2.ok, false)
    assert.match(r2.error, /^invalid args `key`/)
    const r3 = await host.invoke('plugin:secret|set', { key })
    assert.equal(r3.ok, false)
    assert.match(r3.error, /^invalid args `value`/)
  })

  it('is for the main window only', async () => {
    const main = await host.handle()
    const r = await host.invoke('plugin:webview|create_webview_window', { options: { label: 'about', url: '/about', title: '关于', width: 400, height: 300 } })
    assert.deepEqual(r, { ok: true, value: null })
    const other = await host.waitFor(async () => (await host.handles()).find((h) => h !== main), { what: 'the about window' })
    await host.switchTo(other)
    await bootTest(host)
    for (const cmd of ['get', 'set', 'delete']) {
      assert.deepEqual(await host.invoke(`plugin:secret|${cmd}`, { key, value: 'x' }), { ok: false, error: `Command plugin:secret|${cmd} not allowed by ACL` })
    }
    await host.switchTo(main)
  })
})

describe('without a Secret Service', () => {
  let host
  before(async () => {
    host = await startHost({ env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/pondle-no-bus' } })
    await bootTest(host)
  })
  after(async () => host?.close())

  it('every call fails with the unavailable text instead of storing anything', async () => {
    for (const [cmd, args] of [['get', { key: TOKEN_KEY }], ['set', { key: TOKEN_KEY, value: 'x' }], ['delete', { key: TOKEN_KEY }]]) {
      const r = await host.invoke(`plugin:secret|${cmd}`, args)
      assert.equal(r.ok, false, cmd)
      assert.ok(r.error.startsWith('secure storage is unavailable: '), `${cmd}: ${r.error}`)
    }
  })
})
