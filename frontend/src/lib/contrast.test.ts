import { describe, expect, it } from 'vitest'
import { contrast, hslToRgb, parseHex, readableShade, rgbToHsl, toHex } from './contrast'

describe('contrast', () => {
  // Reference values of the WCAG formula.
  it.each([
    ['#ffffff', '#000000', 21],
    ['#000000', '#ffffff', 21],
    ['#777777', '#ffffff', 4.48],
    ['#767676', '#ffffff', 4.54],
    ['#3b82f6', '#ffffff', 3.68],
    ['#1e293b', '#1e293b', 1],
  ])('%s on %s is %d:1', (a, b, ratio) => {
    expect(contrast(parseHex(a), parseHex(b))).toBeCloseTo(ratio, 2)
  })
})

describe('hsl', () => {
  it.each([
    [0, 100, 50, '#ff0000'],
    [120, 100, 25, '#008000'],
    [240, 70, 92, '#dcdcf9'],
    [300, 0, 50, '#808080'],
  ])('hsl(%d, %d%, %d%) is %s and reads back the same', (h, s, l, hex) => {
    expect(toHex(hslToRgb(h, s, l))).toBe(hex)
    const [h2, s2, l2] = rgbToHsl(parseHex(hex))
    expect(toHex(hslToRgb(h2, s2, l2))).toBe(hex)
  })
})

describe('readableShade', () => {
  const white = () => [parseHex('#ffffff')]
  const navy = () => [parseHex('#0f172a')]

  it('keeps a colour that is already readable', () => {
    expect(toHex(readableShade(parseHex('#1d4ed8'), white, 4.5, 'darker'))).toBe('#1d4ed8')
  })

  it.each([
    ['#3b82f6', white, 'darker' as const],
    ['#22c55e', white, 'darker' as const],
    ['#1e40af', navy, 'lighter' as const],
  ])('moves %s just far enough, keeping its hue', (hex, backgrounds, direction) => {
    const shade = readableShade(parseHex(hex), backgrounds, 4.5, direction)
    expect(contrast(shade, backgrounds()[0])).toBeGreaterThanOrEqual(4.5)
    expect(contrast(shade, backgrounds()[0])).toBeLessThan(4.7)
    expect(rgbToHsl(shade)[0]).toBeCloseTo(rgbToHsl(parseHex(hex))[0], 0)
  })

  it('answers black or white when no shade can reach the ratio', () => {
    const grey = () => [parseHex('#777777')]
    expect(toHex(readableShade(parseHex('#3b82f6'), grey, 7, 'darker'))).toBe('#000000')
    expect(toHex(readableShade(parseHex('#3b82f6'), grey, 7, 'lighter'))).toBe('#ffffff')
  })
})
