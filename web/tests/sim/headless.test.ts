// The simulation model must load without any UI code: walk its imports.
import { describe, expect, it } from 'vitest'
import { existsSync, readFileSync, readdirSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const src = resolve(dirname(fileURLToPath(import.meta.url)), '../../src')
const FORBIDDEN = [/\.vue$/, /^vue-sonner/, /^reka-ui/, /^lucide-vue-next/, /^vue-router/, /shell\/toast/]

function resolveLocal(from: string, spec: string): string | undefined {
  const base = spec.startsWith('@/') ? join(src, spec.slice(2)) : spec.startsWith('.') ? resolve(dirname(from), spec) : undefined
  if (!base) return undefined
  for (const candidate of [base, `${base}.ts`, join(base, 'index.ts')]) if (existsSync(candidate) && candidate.endsWith('.ts')) return candidate
  return base
}

function importsOf(file: string): string[] {
  const text = readFileSync(file, 'utf8')
  return [...text.matchAll(/(?:import|export)\s[^'"]*?from\s+['"]([^'"]+)['"]|import\s*\(\s*['"]([^'"]+)['"]\s*\)|import\s+['"]([^'"]+)['"]/g)].map((m) => m[1] ?? m[2] ?? m[3])
}

describe('the simulation model', () => {
  it('imports no UI code, directly or through other modules', () => {
    const seen = new Set<string>()
    const bad: string[] = []
    const walk = (file: string) => {
      if (seen.has(file)) return
      seen.add(file)
      for (const spec of importsOf(file)) {
        const local = resolveLocal(file, spec)
        const name = local ?? spec
        if (FORBIDDEN.some((re) => re.test(spec) || re.test(name))) bad.push(`${file.slice(src.length)} -> ${spec}`)
        else if (local && local.endsWith('.ts') && existsSync(local)) walk(local)
      }
    }
    for (const f of readdirSync(join(src, 'sim'), { recursive: true }) as string[]) if (f.endsWith('.ts')) walk(join(src, 'sim', f))
    expect(seen.size).toBeGreaterThan(3)
    expect(bad).toEqual([])
  })
})
