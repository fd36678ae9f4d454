// How the main frame names the logged-in user.
export interface NamedUser {
  nickname?: unknown
  username?: unknown
}

function firstText(...values: unknown[]): string {
  for (const v of values) if (typeof v === 'string' && v !== '') return v
  return ''
}

export function userDisplayName(u: NamedUser | null | undefined): string {
  return firstText(u?.nickname, u?.username) || 'Admin'
}

// The first character (not UTF-16 unit) of the nickname, else the user name, else "A".
export function userInitial(u: NamedUser | null | undefined): string {
  const name = firstText(u?.nickname, u?.username)
  return name ? Array.from(name)[0] : 'A'
}
