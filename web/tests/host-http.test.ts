import { afterEach, describe, expect, it } from 'vitest'
import { mockInvoke } from '@/host/core'
import { fetch } from '@/host/http'

type Call = { cmd: string; args: Record<string, unknown> }

function fakeHost(head: { status: number; statusText?: string; url?: string; headers?: Array<[string, string]> }, body = 'ok') {
  const calls: Call[] = []
  let releaseSend: (() => void) | undefined
  const sendGate = new Promise<void>((r) => (releaseSend = r))
  let hold = false
  mockInvoke(async (cmd, args) => {
    calls.push({ cmd, args: args as Record<string, unknown> })
    switch (cmd) {
      case 'plugin:http|fetch':
        return 3
      case 'plugin:http|fetch_send':
        if (hold) await sendGate
        return { statusText: '', url: 'https://example.com/final', headers: [], ...head, rid: 3 }
      case 'plugin:http|fetch_read_body':
        return new TextEncoder().encode(body)
      default:
        return null
    }
  })
  return { calls, holdSend: () => (hold = true), releaseSend: () => releaseSend?.() }
}

afterEach(() => mockInvoke(undefined))

describe('http fetch', () => {
  it('sends the client config and builds a Response from the host answer', async () => {
    const host = fakeHost({ status: 201, statusText: 'Created', headers: [['content-type', 'text/html'], ['x-a', '1']] }, '<title>t</title>')
    const res = await fetch('https://example.com/a', {
      method: 'POST',
      headers: { 'X-Test': ' 42 ' },
      body: 'hello',
      maxRedirections: 2,
      connectTimeout: 3000,
    })
    const config = host.calls[0].args.clientConfig as Record<string, unknown>
    expect(config.method).toBe('POST')
    expect(config.url).toBe('https://example.com/a')
    expect(config.maxRedirections).toBe(2)
    expect(config.connectTimeout).toBe(3000)
    expect(config.headers).toEqual([['x-test', '42'], ['content-type', 'text/plain;charset=UTF-8']])
    expect(new TextDecoder().decode(config.data as Uint8Array)).toBe('hello')
    expect(host.calls.map((c) => c.cmd)).toEqual(['plugin:http|fetch', 'plugin:http|fetch_send', 'plugin:http|fetch_read_body'])
    expect(res.status).toBe(201)
    expect(res.statusText).toBe('Created')
    expect(res.url).toBe('https://example.com/final')
    expect(res.headers.get('x-a')).toBe('1')
    expect(await res.text()).toBe('<title>t</title>')
  })

  it.each([
    ['no content', 204, 'GET'],
    ['not modified', 304, 'GET'],
    ['a HEAD request', 200, 'HEAD'],
  ])('%s gives an empty body but still finishes the request', async (_n, status, method) => {
    const host = fakeHost({ status }, 'ignored')
    const res = await fetch('https://example.com/', { method })
    expect(res.status).toBe(status)
    expect(await res.text()).toBe('')
    expect(host.calls.at(-1)?.cmd).toBe('plugin:http|fetch_read_body')
  })

  it('passes the scope refusal on unchanged', async () => {
    mockInvoke((cmd, args) => {
      const url = ((args as Record<string, unknown>).clientConfig as { url: string }).url
      throw `url not allowed on the configured scope: ${url}`
    })
    await expect(fetch('ftp://example.com/f')).rejects.toBe('url not allowed on the configured scope: ftp://example.com/f')
  })

  it('an abort while waiting cancels the request on the host', async () => {
    const host = fakeHost({ status: 200 })
    host.holdSend()
    const controller = new AbortController()
    const pending = fetch('https://example.com/', { signal: controller.signal })
    await new Promise((r) => setTimeout(r, 0))
    controller.abort()
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' })
    expect(host.calls.some((c) => c.cmd === 'plugin:http|fetch_cancel' && c.args.rid === 3)).toBe(true)
    host.releaseSend()
  })

  it('an already aborted signal sends nothing', async () => {
    const host = fakeHost({ status: 200 })
    const controller = new AbortController()
    controller.abort()
    await expect(fetch('https://example.com/', { signal: controller.signal })).rejects.toMatchObject({ name: 'AbortError' })
    expect(host.calls).toHaveLength(0)
  })
})
