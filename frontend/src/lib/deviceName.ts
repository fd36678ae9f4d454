// A device's short name: the first word of the first name given that is not empty, or that whole
// name when its first word is empty (it starts with a blank, or is blank). `trim` drops the blanks
// around each name first, so a blank name counts as empty; `fallback` answers when no name is left.
export function deviceName(
  names: ReadonlyArray<string | null | undefined>,
  options: { trim?: boolean; fallback?: string } = {},
): string {
  for (const raw of names) {
    const name = options.trim ? (raw ?? '').trim() : (raw ?? '')
    if (name === '') continue
    const word = name.split(/\s/u)[0]
    return word === '' ? name : word
  }
  return options.fallback ?? ''
}

