import { describe, expect, it } from 'vitest'
import { createSegment as seg, splitLinks, type MessageSegment } from '@/sim/segments'

const text = (t: string) => seg('text', { text: t })
const link = (url: string) => seg('link', { url })

describe('splitLinks', () => {
  it.each<[string, MessageSegment[], MessageSegment[]]>([
    ['one address between two words', [text('see https://a.example/x?y=1 now')], [text('see '), link('https://a.example/x?y=1'), text(' now')]],
    ['a capital scheme stays text', [text('see HTTPS://a.example now')], [text('see HTTPS://a.example now')]],
    ['an empty text yields nothing', [text('')], []],
    ['a text without an address passes', [text('plain')], [text('plain')]],
    ['an address alone', [text('http://x')], [link('http://x')]],
    ['a scheme with nothing after it stays text', [text('go http:// now')], [text('go http:// now')]],
    ['two addresses', [text('http://a\nhttp://b')], [link('http://a'), text('\n'), link('http://b')]],
    ['an address inside a word starts at its scheme', [text('xhttp://a')], [text('x'), link('http://a')]],
    [
      'other segments pass unchanged',
      [seg('image', { id: 'i', url: 'http://img' }), text('a http://b'), seg('mention', { target: 'all' })],
      [seg('image', { id: 'i', url: 'http://img' }), text('a '), link('http://b'), seg('mention', { target: 'all' })],
    ],
  ])('%s', (_n, input, expected) => {
    const before = JSON.stringify(input)
    expect(splitLinks(input)).toEqual(expected)
    expect(JSON.stringify(input)).toBe(before)
  })
})
