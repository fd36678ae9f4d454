import { describe, expect, it, vi } from 'vitest'
import { EventHub } from './events'

describe('EventHub', () => {
  it('a remover takes away its own subscription only, even for the same handler', () => {
    const hub = new EventHub<{ 'websocket-status': string }>()
    const seen: string[] = []
    const cb = (d: string) => seen.push(d)
    const removeFirst = hub.on('websocket-status', cb)
    hub.on('websocket-status', cb)
    hub.on('websocket-status', (d: string) => seen.push('other ' + d))
    removeFirst()
    removeFirst()
    hub.emit('websocket-status', 'x')
    expect(seen).toEqual(['x', 'other x'])
  })

  it('a failing handler does not stop the others; a handler may remove itself while called', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const hub = new EventHub<{ e: null }>()
    const seen: number[] = []
    hub.on('e', () => {
      throw new Error('bad')
    })
    const remove = hub.on('e', () => {
      seen.push(1)
      remove()
    })
    hub.on('e', () => seen.push(2))
    hub.emit('e', null)
    hub.emit('e', null)
    expect(seen).toEqual([1, 2, 2])
    expect(hub.count('e')).toBe(2)
  })
})
