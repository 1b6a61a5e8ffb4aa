// The shell frame in the real host: start page, sidebar highlight, one layout
// across navigation, the not-found page, the bundled font, and screenshots of
// both palettes (written to the test output for a person to look at).
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { startHost, testOutput } from './webdriver.mjs'

let host
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

const booted = () => host.waitFor(() => host.exec('return !!document.querySelector("[data-testid=page]")'), { what: 'the frame to show' })

/** Path, active tiles and the active highlight's opacity, read in the page. */
const navState = () =>
  host.exec(`return {
    path: location.pathname,
    active: [...document.querySelectorAll('nav a.router-link-active')].map(a => a.dataset.path),
    highlight: document.querySelector('[data-highlight=active]')?.style.opacity,
  }`)

const click = (value, using) => host.click(value, using)
const screenshot = () => host.screenshot()

before(async () => {
  host = await startHost()
  await booted()
})
after(async () => host?.close())

describe('shell frame', () => {
  it('starts at "/" on "/chat" with the chat tile highlighted', async () => {
    const state = await host.waitFor(async () => {
      const s = await navState()
      return s.path === '/chat' && s.highlight === '0.6' && s
    }, { what: 'the chat route with its highlight' })
    assert.deepEqual(state.active, ['/chat'])
    assert.equal(await host.url(), 'pondle://localhost/chat')
    const tiles = await host.exec(`return [...document.querySelectorAll('nav a[data-path]')].map(a => a.dataset.path)`)
    assert.deepEqual(tiles, ['/chat', '/code', '/service', '/test', '/tool'])
  })

  it('reports the assets-server start of the layout once, and navigation does not remount the layout', async () => {
    // The layout's start request shows exactly one outcome toast.
    const toastTitles = () =>
      host.exec(`return [...document.querySelectorAll('[data-sonner-toast]')].map(t => t.querySelector('[data-title]')?.textContent ?? '')`)
    const titles = await host.waitFor(async () => {
      const t = await toastTitles()
      return t.length > 0 && t
    }, { what: 'the assets-server toast' })
    assert.equal(titles.length, 1, JSON.stringify(titles))
    assert.ok(['资源服务器已启动', '资源服务器错误'].includes(titles[0]), titles[0])

    // From here on, count start requests and mark the layout's element.
    await host.exec(`
      window.__starts = 0;
      const orig = window.fetch;
      window.fetch = function (input, init) {
        if (String(input).includes('/__pondle__/invoke/start_assets_server')) window.__starts++;
        return orig.apply(this, arguments);
      };
      document.querySelector('.default-layout').dataset.mark = 'first';`)

    // "设置" in the manage menu leads to the general section; no tile is highlighted there.
    await click('[data-testid=sidebar-manage]')
    await host.waitFor(() => click(`//*[@role='menuitem'][normalize-space()='设置']`, 'xpath').then(() => true), { what: 'the menu entry 设置' })
    const settings = await host.waitFor(async () => {
      const s = await navState()
      return s.path === '/settings/general' && s.highlight === '0' && s
    }, { what: 'the settings page without highlight' })
    assert.deepEqual(settings.active, [])
    await host.waitFor(() => host.exec(`return !document.querySelector('[role=menu]') && getComputedStyle(document.body).pointerEvents !== 'none'`), { what: 'the menu to close' })

    await click('nav a[data-path="/chat"]')
    await host.waitFor(async () => {
      const s = await navState()
      return s.path === '/chat' && s.highlight === '0.6'
    }, { what: 'back on the chat page' })
    await click('nav a[data-path="/tool"]')
    await host.waitFor(() => host.exec(`return document.body.textContent.includes('功能开发中')`), { what: 'the placeholder page' })

    await sleep(300)
    const after = await host.exec(`return { starts: window.__starts, mark: document.querySelector('.default-layout')?.dataset.mark }`)
    assert.deepEqual(after, { starts: 0, mark: 'first' })
  })

  it('loads the bundled font', async () => {
    const loaded = await host.execAsync(`const done = arguments[0];
      document.fonts.load('16px SourceHanSans', '中文').then(f => done(f.length > 0 && document.fonts.check('16px SourceHanSans', '中文')), e => done(String(e)))`)
    assert.equal(loaded, true)
  })

  it('shows "404" and "页面不存在" for an unknown path, inside the frame', async () => {
    await host.go('/no/such/page')
    await booted()
    const page = await host.waitFor(() =>
      host.exec(`const h = document.querySelector('[data-testid=page] h1'); return h && {
        h1: h.textContent, p: document.querySelector('[data-testid=page] p')?.textContent,
        sidebar: !!document.querySelector('[data-testid=sidebar]') }`), { what: 'the not-found page' })
    assert.deepEqual(page, { h1: '404', p: '页面不存在', sidebar: true })
  })

  it('shows "/about" in the native layout: the thin title bar and no sidebar', async () => {
    await host.go('/about')
    const frame = await host.waitFor(() =>
      host.exec(`const bar = document.querySelector('header[data-drag-region]'); return bar && {
        bar: bar.getBoundingClientRect().height,
        buttons: [...bar.querySelectorAll('button')].map(b => b.getAttribute('aria-label')),
        sidebar: !!document.querySelector('[data-testid=sidebar]'),
        toaster: !!document.querySelector('[data-sonner-toaster]') }`), { what: 'the native layout' })
    assert.deepEqual(frame, { bar: 28, buttons: ['minimize', 'maximize', 'close'], sidebar: false, toaster: false })
    mkdirSync(testOutput, { recursive: true })
    writeFileSync(join(testOutput, 'shell-frame-native.png'), await screenshot())
  })

  for (const theme of ['light', 'dark']) {
    it(`draws the ${theme} palette (screenshot in the test output)`, async () => {
      await host.exec(`localStorage.setItem('general-settings', JSON.stringify({ theme: arguments[0] }))`, theme)
      await host.go('/tool')
      await booted()
      const mode = await host.waitFor(() => host.exec(`return document.documentElement.className.trim() || false`), { what: 'the colour class' })
      assert.equal(mode, theme)
      const bg = await host.exec(`return getComputedStyle(document.body).backgroundColor`)
      // hsl(0 0% 100%) and hsl(222 22% 15%)
      const want = theme === 'light' ? [255, 255, 255] : [30, 35, 47]
      const got = bg.match(/[\d.]+/g).slice(0, 3).map(Number)
      assert.ok(got.every((v, i) => Math.abs(v - want[i]) <= 1), `${bg} is not ${want}`)
      await host.execAsync(`const done = arguments[0]; document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done())))`)
      // Let toasts and highlight transitions settle before the picture.
      await sleep(600)
      mkdirSync(testOutput, { recursive: true })
      writeFileSync(join(testOutput, `shell-frame-${theme}.png`), await screenshot())
    })
  }
})
