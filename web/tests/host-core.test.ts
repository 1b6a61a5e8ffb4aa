import { describe, expect, it } from 'vitest'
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
