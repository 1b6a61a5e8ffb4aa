import { describe, expect, it, vi } from 'vitest'
import { encodeArgs, Channel } from '@/host/core'

describe('encodeArgs', () => {
  it.each([
    ['plain values stay JSON', { path: '/a', offset: 3 }, '{"path":"/a","offset":3}', 0],
    ['undefined members are left out', { path: '/a', size: undefined }, '{"path":"/a"}', 0],
    ['bytes become placeholders', { contents: new Uint8Array([1, 2]), path: 'p' }, '{"contents":{"$bytes":0},"path":"p"}', 1],
    ['nested bytes keep their order', { a: { binary: new Uint8Array([1]) }, b: [new ArrayBuffer(2)] }, '{"a":{"binary":{"$bytes":0}},"b":[{"$bytes":1}]}', 2],
    ['maps become objects', { headers: new Map([['X', 'y']]) }, '{"headers":{"X":"y"}}', 0],
  ])('%s', (_name, args, json, count) => {
    const out = encodeArgs(args as Record<string, unknown>)
    expect(out.json).toBe(json)
    expect(out.buffers.length).toBe(count)
  })

  it('a channel is sent by its id', () => {
    const c = new Channel()
    expect(encodeArgs({ onEvent: c }).json).toBe(`{"onEvent":{"__channel__":${c.id}}}`)
  })
})

describe('calls made many times a second', () => {
  const flushed = () => new Promise((r) => setTimeout(r, 20))

  it('leave together as one batch in call order, each with its own answer', async () => {
    const { invoke, internals } = await import('@/host/core')
    internals().relay = false
    const bodies: Array<{ url: string; json: unknown }> = []
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      const bytes = init.body as Uint8Array
      const [jsonLen] = String((init.headers as Record<string, string>)['X-Pondle-Layout']).split(',').map(Number)
      bodies.push({ url, json: JSON.parse(new TextDecoder().decode(bytes.subarray(0, jsonLen))) })
      return new Response(JSON.stringify([{ ok: true, value: null }, { ok: false, error: 'WebSocket connection 9 is not open' }, { ok: true, value: 7 }]), { headers: { 'Content-Type': 'application/json' } })
    })
    try {
      const a = invoke('plugin:log|log', { level: 3, message: 'one' })
      const b = invoke('plugin:websocket|send', { id: 9, message: { type: 'Text', data: 'x' } })
      const c = invoke('plugin:websocket|send', { id: 1, message: { type: 'Binary', data: new Uint8Array([1, 2]) } })
      await expect(a).resolves.toBeNull()
      await expect(b).rejects.toBe('WebSocket connection 9 is not open')
      await expect(c).resolves.toBe(7)
      expect(bodies).toEqual([{
        url: '/__pondle__/batch',
        json: [
          ['plugin:log|log', { level: 3, message: 'one' }, 0],
          ['plugin:websocket|send', { id: 9, message: { type: 'Text', data: 'x' } }, 0],
          ['plugin:websocket|send', { id: 1, message: { type: 'Binary', data: { $bytes: 0 } } }, 1],
        ],
      }])
    } finally {
      vi.unstubAllGlobals()
    }
  })

  /** A host delivery that carries the answers of batch `id`, as the relay hands it to the page. */
  function deliverAnswers(id: number, answers: unknown) {
    document.dispatchEvent(new CustomEvent('pondle-deliver', { detail: JSON.stringify([['answers', id, answers]]) }))
  }

  /**
   * Plays the host's side of the relay for a page loaded anew that the host
   * offers the relay: records each batch the page posts and answers it with
   * a delivery, by default every call ok. Returns the page's bridge module,
   * the batches and the removal of the fake.
   */
  async function fakeRelay(answer?: (id: number, calls: unknown[]) => void) {
    vi.resetModules()
    window.__PONDLE_INTERNALS__ = { label: 'main', relay: true }
    const core = await import('@/host/core')
    const relayed: unknown[][] = []
    const onInvoke = (e: Event) => {
      const detail = (e as CustomEvent).detail as string
      if (detail === '') return // the page asking for deliveries
      const cut = detail.indexOf(' ')
      const id = Number(detail.slice(0, cut))
      const calls = JSON.parse(detail.slice(cut + 1)) as unknown[]
      relayed.push(calls)
      if (answer) answer(id, calls)
      else deliverAnswers(id, calls.map(() => ({ ok: true, value: null })))
    }
    document.addEventListener('pondle-invoke', onInvoke)
    return {
      core,
      relayed,
      remove: () => {
        document.removeEventListener('pondle-invoke', onInvoke)
        window.__PONDLE_INTERNALS__ = { label: 'main' }
        vi.resetModules()
      },
    }
  }

  it('take the relay when the host offers it, and a close frame never waits', async () => {
    const { core, relayed, remove } = await fakeRelay()
    const { invoke } = core
    const fetched: string[] = []
    vi.stubGlobal('fetch', async (url: string) => {
      fetched.push(url)
      return new Response('null', { headers: { 'Content-Type': 'application/json' } })
    })
    try {
      await Promise.all([invoke('plugin:log|log', { level: 5, message: 'a' }), invoke('plugin:log|log', { level: 3, message: 'b' })])
      expect(relayed).toEqual([[['plugin:log|log', { level: 5, message: 'a' }, 0], ['plugin:log|log', { level: 3, message: 'b' }, 0]]])
      await invoke('plugin:websocket|send', { id: 2, message: { type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } } })
      expect(fetched).toEqual(['/__pondle__/invoke/' + encodeURIComponent('plugin:websocket|send')])
      await flushed()
    } finally {
      remove()
      vi.unstubAllGlobals()
    }
  })

  it('leave at once when the next host delivery starts, before its messages are handled', async () => {
    const { core, relayed, remove } = await fakeRelay()
    const { invoke, internals } = core
    try {
      const sent = invoke('plugin:websocket|send', { id: 3, message: { type: 'Text', data: 'reply' } })
      expect(relayed).toEqual([])
      // What the host's delivery script does first.
      internals().flushQueued?.()
      expect(relayed).toEqual([[['plugin:websocket|send', { id: 3, message: { type: 'Text', data: 'reply' } }, 0]]])
      await expect(sent).resolves.toBeNull()
      // The flush scheduled for the end of the task finds nothing left to send.
      await new Promise((r) => setTimeout(r, 20))
      expect(relayed).toHaveLength(1)
      internals().flushQueued?.()
      expect(relayed).toHaveLength(1)
    } finally {
      remove()
    }
  })

  it('a relayed batch the host refuses fails each of its calls with the host text; unknown answer ids are ignored', async () => {
    const { core, remove } = await fakeRelay((id) => {
      deliverAnswers(id + 1000, [{ ok: true, value: 'not yours' }])
      deliverAnswers(id, 'a batch call is [command, arguments, 0]')
    })
    const { invoke } = core
    try {
      const a = invoke('plugin:log|log', { level: 3, message: 'a' })
      const b = invoke('plugin:log|log', { level: 3, message: 'b' })
      await expect(a).rejects.toBe('a batch call is [command, arguments, 0]')
      await expect(b).rejects.toBe('a batch call is [command, arguments, 0]')
    } finally {
      remove()
    }
  })
})

describe('host deliveries', () => {
  it('are asked for once the page listens, and arrive in order as one DOM event: events, channels, answers', async () => {
    vi.resetModules()
    window.__PONDLE_INTERNALS__ = { label: 'main', relay: true }
    const posted: string[] = []
    const onInvoke = (e: Event) => posted.push((e as CustomEvent).detail as string)
    document.addEventListener('pondle-invoke', onInvoke)
    try {
      const core = await import('@/host/core')
      const seen: unknown[] = []
      core.onHostEvent((name, payload) => seen.push(['event', name, payload]))
      const channel = new core.Channel((m) => seen.push(['channel', m]))
      expect(posted).toEqual([''])
      const call = core.invoke('plugin:log|log', { level: 3, message: 'r' })
      core.internals().flushQueued?.()
      expect(posted).toHaveLength(2)
      const id = Number(posted[1].slice(0, posted[1].indexOf(' ')))
      const list = [
        ['event', 'a', 1],
        ['channel', channel.id, { x: 2 }],
        ['channel', channel.id + 1000, 'nobody listens'],
        ['answers', id, [{ ok: true, value: 5 }]],
        ['event', 'b', null],
      ]
      document.dispatchEvent(new CustomEvent('pondle-deliver', { detail: JSON.stringify(list) }))
      expect(seen).toEqual([['event', 'a', 1], ['channel', { x: 2 }], ['event', 'b', null]])
      await expect(call).resolves.toBe(5)
      expect(posted).toHaveLength(2)
    } finally {
      document.removeEventListener('pondle-invoke', onInvoke)
      window.__PONDLE_INTERNALS__ = { label: 'main' }
      vi.resetModules()
    }
  })
})
