// A computer's number: all digits of its name as one whole number without leading zeros (PC012
// and "PC-0-1-2" give "12"); empty for a name without digits.
export function computerNumber(name: string): string {
  const digits = (name ?? '').replace(/\D/g, '')
  return digits === '' ? '' : String(BigInt(digits))
}

// How a computer is shown: its number, or its whole name when asked for (the binding dialog's
// "显示全名") or when it has no number.
export function computerLabel(name: string, fullName = false): string {
  if (fullName) return name
  return computerNumber(name) || name
}
