import type { ImportComputersInput } from '@/bridge'

const SEPARATOR = '----'

// A computer list file: one computer name a line, optionally "----" and its address. Blank
// lines and lines without a name are skipped.
export function parseComputerList(content: string): ImportComputersInput[] {
  const out: ImportComputersInput[] = []
  for (const raw of content.split(/\r?\n/)) {
    const line = raw.trim()
    if (!line) continue
    const at = line.indexOf(SEPARATOR)
    const computerName = (at < 0 ? line : line.slice(0, at)).trim()
    const ip = at < 0 ? '' : line.slice(at + SEPARATOR.length).trim()
    if (computerName) out.push({ computerName, ip })
  }
  return out
}
