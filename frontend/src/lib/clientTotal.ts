// The client-total field's text read as the new total: the whole number it starts with, 0 when it
// holds none; null (nothing is stored) when that number is negative.
export function clientTotalFromInput(text: string | null | undefined): number | null {
  const n = Number.parseInt(String(text ?? '').trim(), 10)
  const value = Number.isNaN(n) ? 0 : n
  return value >= 0 ? value : null
}
