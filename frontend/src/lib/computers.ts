// A computer's number: the digits of its name read as one decimal number (PC012 gives 12); null
// for a name without digits.
export function computerNumber(name: string): number | null {
  const digits = (name ?? '').replace(/\D/g, '')
  if (digits === '') return null
  return Number.parseInt(digits, 10)
}

// The short label of a computer: its number, else its whole name.
export function computerLabel(name: string): string {
  const n = computerNumber(name)
  return n === null ? name : String(n)
}
