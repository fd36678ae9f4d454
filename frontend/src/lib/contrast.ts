// Colour arithmetic for the themes: WCAG relative luminance and contrast, mixing, and the shade of
// a colour that stays readable on given backgrounds.

export interface Rgb {
  r: number
  g: number
  b: number
}

export function parseHex(hex: string): Rgb {
  const m = /^#([0-9a-f]{6})$/i.exec(hex)
  if (!m) throw new Error(`not a #rrggbb colour: ${hex}`)
  const n = parseInt(m[1], 16)
  return { r: (n >> 16) & 255, g: (n >> 8) & 255, b: n & 255 }
}

export function toHex(c: Rgb): string {
  return '#' + [c.r, c.g, c.b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')
}

// hsl(h, s%, l%) with s and l in 0..100.
export function hslToRgb(h: number, s: number, l: number): Rgb {
  const sat = s / 100
  const light = l / 100
  const k = (n: number) => (n + h / 30) % 12
  const a = sat * Math.min(light, 1 - light)
  const f = (n: number) => light - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)))
  return { r: f(0) * 255, g: f(8) * 255, b: f(4) * 255 }
}

export function luminance(c: Rgb): number {
  const lin = (v: number) => {
    const s = v / 255
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
  }
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b)
}

export function contrast(a: Rgb, b: Rgb): number {
  const x = luminance(a)
  const y = luminance(b)
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05)
}

// `weight` of `a` and the rest of `b`, channel by channel, as CSS color-mix in srgb does.
export function mix(a: Rgb, b: Rgb, weight: number): Rgb {
  const m = (x: number, y: number) => Math.round(x * weight + y * (1 - weight))
  return { r: m(a.r, b.r), g: m(a.g, b.g), b: m(a.b, b.b) }
}

// Hue in degrees, saturation and lightness in 0..100.
export function rgbToHsl(c: Rgb): [number, number, number] {
  const r = c.r / 255
  const g = c.g / 255
  const b = c.b / 255
  const max = Math.max(r, g, b)
  const min = Math.min(r, g, b)
  const l = (max + min) / 2
  const d = max - min
  if (d === 0) return [0, 0, l * 100]
  const s = d / (1 - Math.abs(2 * l - 1))
  const h = max === r ? ((g - b) / d) % 6 : max === g ? (b - r) / d + 2 : (r - g) / d + 4
  return [(h * 60 + 360) % 360, s * 100, l * 100]
}

// The shade of `base` nearest to it, of the same hue and saturation, that has at least `ratio`
// against every background, found by moving its lightness down (`darker`) or up. The backgrounds
// may depend on the shade (a tint of it).
export function readableShade(
  base: Rgb,
  backgrounds: (shade: Rgb) => Rgb[],
  ratio: number,
  direction: 'darker' | 'lighter',
): Rgb {
  const [h, s, l] = rgbToHsl(base)
  const step = direction === 'darker' ? -0.5 : 0.5
  for (let light = l; light >= 0 && light <= 100; light += step) {
    const shade = hslToRgb(h, s, light)
    const rounded = { r: Math.round(shade.r), g: Math.round(shade.g), b: Math.round(shade.b) }
    if (backgrounds(rounded).every((bg) => contrast(rounded, bg) >= ratio)) return rounded
  }
  return direction === 'darker' ? { r: 0, g: 0, b: 0 } : { r: 255, g: 255, b: 255 }
}
