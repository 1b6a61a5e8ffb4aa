// HTTP requests made by the host for the page (link previews and the like),
// free of the page's cross-origin rules. Only http and https addresses are
// allowed; any other is refused with "url not allowed on the configured scope: <url>".
//
//   const res = await fetch('https://example.com/', { headers: { Accept: 'text/html' } })
//   const html = await res.text()
//
// The answer is a standard Response whose body has been read whole by the
// host; `res.url` is the address after redirects.

import { invoke } from './core'
import { normalizeHeaders, type HeaderInput } from './websocket'

export interface ProxyEntry {
  url: string
  noProxy?: string
}

export interface ProxyConfig {
  all?: string | ProxyEntry
  http?: string | ProxyEntry
  https?: string | ProxyEntry
}

export interface ClientOptions {
  /** 0 returns a redirect response as it is; past the limit the fetch fails. Default: libsoup's own limit. */
  maxRedirections?: number
  /** Milliseconds without progress before giving up (whole seconds on the host). */
  connectTimeout?: number
  proxy?: ProxyConfig
}

export interface FetchInit extends ClientOptions {
  method?: string
  headers?: HeaderInput
  body?: string | Uint8Array | ArrayBuffer | Blob | URLSearchParams | null
  signal?: AbortSignal | null
}

interface FetchHead {
  status: number
  statusText: string
  url: string
  headers: Array<[string, string]>
  rid: number
}

const NULL_BODY = new Set([101, 103, 204, 205, 304])

function abortError(): Error {
  if (typeof DOMException !== 'undefined') return new DOMException('The operation was aborted.', 'AbortError')
  const e = new Error('The operation was aborted.')
  e.name = 'AbortError'
  return e
}

async function bodyBytes(body: FetchInit['body'], headers: Array<[string, string]>): Promise<Uint8Array | undefined> {
  if (body === undefined || body === null) return undefined
  if (body instanceof Uint8Array) return body
  if (body instanceof ArrayBuffer) return new Uint8Array(body)
  // Let the platform serialise the rest, including its default Content-Type.
  const wrapped = new Response(body)
  const type = wrapped.headers.get('content-type')
  if (type && !headers.some(([k]) => k === 'content-type')) headers.push(['content-type', type])
  return new Uint8Array(await wrapped.arrayBuffer())
}

export async function fetch(input: string | URL, init: FetchInit = {}): Promise<Response> {
  const signal = init.signal ?? undefined
  if (signal?.aborted) throw abortError()
  const url = input instanceof URL ? input.href : String(input)
  const headers = normalizeHeaders(init.headers)
  const data = await bodyBytes(init.body, headers)

  const rid = await invoke<number>('plugin:http|fetch', {
    clientConfig: {
      method: init.method ?? 'GET',
      url,
      headers,
      data,
      maxRedirections: init.maxRedirections,
      connectTimeout: init.connectTimeout,
      proxy: init.proxy,
    },
  })
  const cancel = () => void invoke('plugin:http|fetch_cancel', { rid }).catch(() => {})
  if (signal?.aborted) {
    cancel()
    throw abortError()
  }
  signal?.addEventListener('abort', cancel, { once: true })
  try {
    const aborted = new Promise<never>((_, reject) => signal?.addEventListener('abort', () => reject(abortError()), { once: true }))
    aborted.catch(() => {})
    const head = await Promise.race([invoke<FetchHead>('plugin:http|fetch_send', { rid }), aborted])
    // The body is read even when the status carries none: reading it finishes the request on the host.
    const body = await Promise.race([invoke<Uint8Array>('plugin:http|fetch_read_body', { rid }), aborted])
    const responseHeaders = new Headers()
    for (const [k, v] of head.headers) {
      try {
        responseHeaders.append(k, v)
      } catch {
        // A header the platform refuses is left out rather than failing the whole response.
      }
    }
    if (head.status < 200 || head.status > 599) throw new TypeError(`unexpected HTTP status ${head.status}`)
    const nullBody = NULL_BODY.has(head.status) || (init.method ?? 'GET').toUpperCase() === 'HEAD'
    const res = new Response(nullBody ? null : (body as BodyInit), {
      status: head.status,
      statusText: head.statusText,
      headers: responseHeaders,
    })
    Object.defineProperty(res, 'url', { value: head.url })
    return res
  } finally {
    signal?.removeEventListener('abort', cancel)
  }
}
