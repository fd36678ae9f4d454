// What the pages settle before the session ends. A logout asks first, while the user can still
// save; a kick ends the session at once, so what is unsaved is dropped without a word.
export type SessionEnd = 'logout' | 'kicked'
export type Settler = (how: SessionEnd) => Promise<void> | void

const settlers = new Set<Settler>()

// Answers the remover of this settler alone.
export function onSessionEnd(settler: Settler): () => void {
  const entry: Settler = (how) => settler(how)
  settlers.add(entry)
  return () => settlers.delete(entry)
}

// Runs every settler, one after the other; a failing one does not stop the end.
export async function settleSessionEnd(how: SessionEnd): Promise<void> {
  for (const settle of [...settlers]) {
    try {
      await settle(how)
    } catch {
      // the session ends all the same
    }
  }
}
