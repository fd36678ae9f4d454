export type EventCallback = (data: any) => void

// Subscribers by event name. Each subscription is its own entry, so removing one never touches
// another component's handler of the same name.
export class EventHub {
  private readonly subscribers = new Map<string, Set<{ cb: EventCallback }>>()

  on(name: string, cb: EventCallback): () => void {
    const entry = { cb }
    let set = this.subscribers.get(name)
    if (!set) {
      set = new Set()
      this.subscribers.set(name, set)
    }
    set.add(entry)
    return () => {
      const current = this.subscribers.get(name)
      if (!current) return
      current.delete(entry)
      if (current.size === 0) this.subscribers.delete(name)
    }
  }

  emit(name: string, data: unknown): void {
    const set = this.subscribers.get(name)
    if (!set) return
    // A handler may remove itself or others while we deliver.
    for (const entry of [...set]) {
      if (!set.has(entry)) continue
      try {
        entry.cb(data)
      } catch (e) {
        console.error(`event handler for "${name}" failed`, e)
      }
    }
  }

  count(name: string): number {
    return this.subscribers.get(name)?.size ?? 0
  }
}
