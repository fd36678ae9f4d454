// A plain object (not null, not a list): what the defensive readers of outside data accept.
export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

// A map of texts to texts; members of another type are left out.
export function textMap(v: unknown): Record<string, string> | undefined {
  if (!isObject(v)) return undefined
  const out: Record<string, string> = {}
  for (const [k, value] of Object.entries(v)) if (typeof value === 'string') out[k] = value
  return out
}
