import { readdirSync, readFileSync, statSync } from 'node:fs'
import path from 'node:path'
import { describe, expect, it } from 'vitest'

// Colours live in theme.css (and the theme table); every other style uses its variables.
const SRC = path.resolve(__dirname, '..')
const TOKENS = path.join(SRC, 'styles', 'theme.css')

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = path.join(dir, name)
    if (statSync(p).isDirectory()) return files(p)
    return /\.(vue|css)$/.test(name) && p !== TOKENS ? [p] : []
  })
}

function styleText(file: string): string {
  const text = readFileSync(file, 'utf8')
  if (file.endsWith('.css')) return text
  const styles = [...text.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) => m[1])
  const inline = [...text.matchAll(/\s:?style="([^"]*)"/g)].map((m) => m[1])
  return [...styles, ...inline].join('\n')
}

const NAMED = 'white|black|red|green|blue|yellow|orange|purple|pink|gray|grey|silver|navy|teal|maroon|olive|lime|aqua|fuchsia'
const LITERAL = new RegExp(`#[0-9a-f]{3,8}\\b|\\b(?:rgba?|hsla?|hwb|lab|lch|oklab|oklch|color-mix)\\(|:\\s*(?:[^;{}]*\\s)?(?:${NAMED})\\b`, 'i')

function literals(css: string): string[] {
  const withoutComments = css.replace(/\/\*[\s\S]*?\*\//g, '')
  return withoutComments.split('\n').filter((line) => LITERAL.test(line))
}

describe('component styles', () => {
  it('the check finds each kind of literal colour', () => {
    expect(literals('a { color: #fff; }\nb { background: rgb(0 0 0 / 5%); }\nc { border: 1px solid white; }')).toHaveLength(3)
    expect(literals('a { color: var(--el-color-primary); background: transparent; }\n/* #fff */')).toEqual([])
  })

  it.each(files(SRC).map((f) => [path.relative(SRC, f)]))('%s spells no colour', (file) => {
    expect(literals(styleText(path.join(SRC, file)))).toEqual([])
  })
})
