// Reads the page as painted and answers every visible text whose contrast against what lies behind
// it is below the WCAG AA minimum (4.5:1, or 3:1 for large text).
import type { Page } from '@playwright/test'

export interface Offender {
  text: string
  ratio: number
  need: number
  color: string
  background: string
  where: string
}

// Runs inside the page: it must not use anything from this module's scope. With `scope`, only the
// texts of the element carrying that attribute (itself and what it holds) are read.
export function auditContrast(scope?: string): Offender[] {
  type C = { r: number; g: number; b: number; a: number }
  const TRANSPARENT: C = { r: 0, g: 0, b: 0, a: 0 }
  const WHITE: C = { r: 255, g: 255, b: 255, a: 1 }

  // The canvas understands every colour syntax the browser does, so the computed values need no
  // parser of ours.
  const canvas = document.createElement('canvas')
  canvas.width = 1
  canvas.height = 1
  const ctx = canvas.getContext('2d', { willReadFrequently: true })!
  const parsed = new Map<string, C>()
  const parse = (css: string): C => {
    const known = parsed.get(css)
    if (known) return known
    ctx.clearRect(0, 0, 1, 1)
    ctx.fillStyle = '#000'
    ctx.fillStyle = css
    ctx.fillRect(0, 0, 1, 1)
    const d = ctx.getImageData(0, 0, 1, 1).data
    const c = { r: d[0], g: d[1], b: d[2], a: d[3] / 255 }
    parsed.set(css, c)
    return c
  }

  const over = (top: C, bottom: C): C => {
    const a = top.a + bottom.a * (1 - top.a)
    if (a === 0) return TRANSPARENT
    const mix = (t: number, b: number) => (t * top.a + b * bottom.a * (1 - top.a)) / a
    return { r: mix(top.r, bottom.r), g: mix(top.g, bottom.g), b: mix(top.b, bottom.b), a }
  }
  const fade = (c: C, o: number): C => ({ ...c, a: c.a * o })
  const luminance = (c: C) => {
    const f = (v: number) => {
      const s = v / 255
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
    }
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b)
  }
  const ratioOf = (x: C, y: C) => {
    const a = luminance(x)
    const b = luminance(y)
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)
  }
  const hex = (c: C) =>
    '#' + [c.r, c.g, c.b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('') + (c.a < 1 ? `/${c.a.toFixed(2)}` : '')
  const dedupe = (list: C[]) => {
    const seen = new Map<string, C>()
    for (const c of list) seen.set(`${Math.round(c.r)},${Math.round(c.g)},${Math.round(c.b)},${c.a.toFixed(3)}`, c)
    return [...seen.values()]
  }

  // Background image layers, top layer first, split at the commas outside parentheses.
  const layersOf = (image: string): string[] => {
    if (image === 'none' || image === '') return []
    const out: string[] = []
    let depth = 0
    let start = 0
    for (let i = 0; i < image.length; i++) {
      const ch = image[i]
      if (ch === '(') depth++
      else if (ch === ')') depth--
      else if (ch === ',' && depth === 0) {
        out.push(image.slice(start, i).trim())
        start = i + 1
      }
    }
    out.push(image.slice(start).trim())
    return out
  }
  const COLOUR = /(?:rgba?|hsla?|hwb|lab|lch|oklab|oklch|color)\([^()]*\)|#[0-9a-fA-F]{3,8}\b|\btransparent\b/g
  // A gradient counts by each of its stops, so the text must hold against the worst of them.
  const stopsOf = (layer: string): C[] | null => {
    if (!/gradient\(/.test(layer) || /url\(/.test(layer)) return null
    const stops = layer.match(COLOUR) ?? []
    return stops.length > 0 ? stops.map(parse) : null
  }

  const describe = (el: Element) => {
    const parts: string[] = []
    for (let e: Element | null = el; e && e !== document.body && parts.length < 4; e = e.parentElement) {
      const test = e.getAttribute('data-test')
      const cls = Array.from(e.classList).filter((c) => !c.startsWith('data-v-')).slice(0, 2)
      parts.unshift(test ? `[${test}]` : e.tagName.toLowerCase() + cls.map((c) => '.' + c).join(''))
    }
    return parts.join(' > ')
  }

  // Elements in a transition are not in the state that stays on screen; their texts are read once
  // they settle.
  const moving = document
    .getAnimations()
    .filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().iterations !== Infinity)
    .map((a) => (a.effect as KeyframeEffect | null)?.target)
    .filter((t): t is Element => t instanceof Element)
  const inMotion = (el: Element) => moving.some((m) => m.contains(el))

  const disabled = (el: Element) =>
    // Inactive controls need no contrast (WCAG 1.4.3).
    el.closest(':disabled, .is-disabled, [aria-disabled="true"]') !== null

  interface Backdrop {
    // One opacity group per ancestor with opacity below 1: its backdrop candidates and opacity.
    groups: Array<{ o: number; cands: C[] }>
    unhandled: string | null
  }

  // What one element paints, read once per audit: texts share their ancestors.
  interface Paint {
    opacity: number
    filter: string
    layers: C[][] // bottom first: the background colour, then the images' stops
    unreadable: string | null // a layer that is not a colour or a gradient
  }
  const paints = new Map<Element, Paint>()
  const paintOf = (e: Element): Paint => {
    const known = paints.get(e)
    if (known) return known
    const cs = getComputedStyle(e)
    const p: Paint = { opacity: Number(cs.opacity), filter: cs.filter, layers: [], unreadable: null }
    if (cs.display !== 'contents') {
      const colour = parse(cs.backgroundColor)
      if (colour.a > 0) p.layers.push([colour])
      for (const layer of layersOf(cs.backgroundImage).reverse()) {
        const stops = stopsOf(layer)
        if (stops) p.layers.push(stops)
        else p.unreadable = layer.slice(0, 60)
      }
    }
    paints.set(e, p)
    return p
  }

  const backdropOf = (el: Element, ownLayers: boolean): Backdrop => {
    const chain: Element[] = []
    for (let e: Element | null = el; e; e = e.parentElement) chain.unshift(e)
    const groups = [{ o: 1, cands: [WHITE] }]
    let unhandled: string | null = null
    for (const e of chain) {
      const p = paintOf(e)
      if (p.opacity < 1) groups.push({ o: p.opacity, cands: [TRANSPARENT] })
      if (p.filter !== 'none' && p.filter !== '') unhandled = `filter ${p.filter} on ${describe(e)}`
      if (e === el && !ownLayers) continue
      if (p.unreadable) unhandled = `background ${p.unreadable} on ${describe(e)}`
      const top = groups[groups.length - 1]
      for (const stops of p.layers) top.cands = dedupe(top.cands.flatMap((c) => stops.map((s) => over(s, c))))
    }
    return { groups, unhandled }
  }

  // Every choice of one candidate per group, as the colour behind the text and the text's own.
  const worstRatio = (b: Backdrop, text: C): { ratio: number; fg: C; bg: C } => {
    let worst = { ratio: Infinity, fg: text, bg: WHITE }
    const walk = (i: number, chosen: C[]) => {
      if (i < b.groups.length) {
        for (const c of b.groups[i].cands) walk(i + 1, [...chosen, c])
        return
      }
      const flatten = (topColour: C) => {
        let acc = topColour
        for (let g = chosen.length - 1; g > 0; g--) acc = over(fade(acc, b.groups[g].o), chosen[g - 1])
        return acc
      }
      const bg = flatten(chosen[chosen.length - 1])
      const fg = flatten(over(text, chosen[chosen.length - 1]))
      const ratio = ratioOf(fg, bg)
      if (ratio < worst.ratio) worst = { ratio, fg, bg }
    }
    walk(0, [])
    return worst
  }

  const offenders: Offender[] = []
  const check = (el: Element, text: string, colours: C[], cs: CSSStyleDeclaration, ownLayers: boolean) => {
    const size = parseFloat(cs.fontSize)
    const bold = Number(cs.fontWeight) >= 700
    const need = size >= 24 || (size >= 18.66 && bold) ? 3 : 4.5
    const backdrop = backdropOf(el, ownLayers)
    if (backdrop.unhandled) {
      offenders.push({ text, ratio: 0, need, color: '', background: backdrop.unhandled, where: describe(el) })
      return
    }
    for (const colour of colours) {
      if (colour.a === 0) continue
      const w = worstRatio(backdrop, colour)
      if (w.ratio < need) {
        offenders.push({ text, ratio: Math.round(w.ratio * 100) / 100, need, color: hex(w.fg), background: hex(w.bg), where: describe(el) })
        return
      }
    }
  }

  const seen = (el: Element, cs: CSSStyleDeclaration) => {
    if (el.getClientRects().length === 0) return false
    const r = el.getBoundingClientRect()
    if (r.width < 1 || r.height < 1 || r.right <= 0 || r.bottom <= 0) return false
    if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) return false
    return cs.visibility === 'visible'
  }

  // Behind an open modal the page is dimmed on purpose: only the topmost modal, and what floats
  // above every layer (toasts, popups), is there to be read.
  const modals = Array.from(document.querySelectorAll('.el-overlay')).filter((o) => o.getClientRects().length > 0)
  const topModal = modals.sort((a, b) => Number(getComputedStyle(a).zIndex) - Number(getComputedStyle(b).zIndex)).pop()
  const underModal = (el: Element) => topModal !== undefined && !topModal.contains(el) && el.closest('.el-message, .el-popper') === null

  const TEXT_INPUTS = new Set(['', 'text', 'password', 'number', 'search', 'tel', 'email', 'url'])
  const root = scope ? document.querySelector(`[${scope}]`) : null
  const elements = root ? [root, ...Array.from(root.querySelectorAll('*'))] : Array.from(document.body.querySelectorAll('*'))
  for (const el of elements) {
    if (['SCRIPT', 'STYLE', 'TEMPLATE', 'NOSCRIPT'].includes(el.tagName)) continue
    const cs = getComputedStyle(el)
    if (underModal(el) || !seen(el, cs) || disabled(el) || inMotion(el)) continue

    if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) {
      if (el instanceof HTMLInputElement && !TEXT_INPUTS.has(el.type)) continue
      if (el.value !== '') check(el, el.value, [parse(cs.color)], cs, true)
      else if (el.placeholder) check(el, el.placeholder, [parse(getComputedStyle(el, '::placeholder').color)], cs, true)
      continue
    }

    for (const pseudo of ['::before', '::after']) {
      const ps = getComputedStyle(el, pseudo)
      const m = ps.content.match(/^"(.+)"$/)
      if (m && m[1].trim() !== '' && ps.display !== 'none') check(el, m[1], [parse(ps.color)], ps, true)
    }

    const own = Array.from(el.childNodes)
      .filter((n) => n.nodeType === Node.TEXT_NODE)
      .map((n) => n.textContent ?? '')
      .join('')
      .trim()
    if (own === '') continue
    // Text painted with the element's own background (background-clip: text) takes its colours from it.
    const clipped = cs.backgroundClip === 'text' || (cs as any).webkitBackgroundClip === 'text'
    if (clipped) {
      const stops = layersOf(cs.backgroundImage).flatMap((l) => stopsOf(l) ?? [])
      check(el, own, stops.length > 0 ? stops : [parse(cs.backgroundColor)], cs, false)
    } else {
      check(el, own, [parse(cs.webkitTextFillColor || cs.color)], cs, true)
    }
  }
  return offenders
}

async function settled(page: Page): Promise<void> {
  await page
    .waitForFunction(
      () =>
        document
          .getAnimations()
          .every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity),
      undefined,
      // A loaded machine plays them slowly; an audit in the middle of one reads blended colours.
      { timeout: 20_000 },
    )
    .catch(() => undefined)
}

// Waits until no transition or finite animation runs, then audits.
export async function unreadableTexts(page: Page): Promise<Offender[]> {
  await page.mouse.move(1, 1)
  await settled(page)
  return page.evaluate(auditContrast, undefined)
}

// The controls whose look changes under the pointer and the keyboard's focus.
export const CONTROLS = 'button, a[href], [role="tab"], [role="menuitem"], .el-dropdown-menu__item, .el-segmented__item, .el-checkbox'

const SCOPE = 'data-contrast-scope'

// Each visible, enabled control of `selector` (in `within`, else the page) hovered, then focused
// from the keyboard: every text it holds must stay readable in both states. Answers the offenders
// with the state they were found in.
export async function unreadableControls(page: Page, selector = CONTROLS): Promise<Array<Offender & { state: string }>> {
  const found: Array<Offender & { state: string }> = []
  const controls = page.locator(selector)
  const count = await controls.count()
  for (let i = 0; i < count; i++) {
    const control = controls.nth(i)
    const usable = await control
      .evaluate((el) => {
        const r = el.getBoundingClientRect()
        const hit = r.width > 0 && r.height > 0 && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
        return !!hit && (el === hit || el.contains(hit)) && el.closest(':disabled, .is-disabled, [aria-disabled="true"]') === null
      })
      .catch(() => false)
    if (!usable) continue
    await control.evaluate((el, attr) => el.setAttribute(attr, ''), SCOPE)
    await control.hover()
    await settled(page)
    for (const o of await page.evaluate(auditContrast, SCOPE)) found.push({ ...o, state: 'hover' })
    await page.mouse.move(1, 1)
    await page.keyboard.press('Shift')
    await control.focus()
    await settled(page)
    for (const o of await page.evaluate(auditContrast, SCOPE)) found.push({ ...o, state: 'focus' })
    await control.evaluate((el, attr) => {
      el.removeAttribute(attr)
      ;(el as HTMLElement).blur()
    }, SCOPE)
  }
  return found
}

export function formatOffender(view: string, o: Offender & { state?: string }): string {
  const state = o.state ? ` (${o.state})` : ''
  return `${view}${state}: "${o.text.slice(0, 40)}" ${o.ratio} < ${o.need} (${o.color} on ${o.background}) at ${o.where}`
}
