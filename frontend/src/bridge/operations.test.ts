import { readFileSync, readdirSync } from 'node:fs'
import path from 'node:path'
import { describe, expect, it } from 'vitest'
import * as bridge from './index'
import { operationNames } from './operations'
import { mockBridge } from './testing/mockBridge'

// The program's page-operation table, read from its sources.
function programOperations(): string[] {
  const dir = path.resolve(__dirname, '../../../src/app')
  const names = new Set<string>()
  for (const f of readdirSync(dir).filter((n) => n.endsWith('.cpp'))) {
    for (const m of readFileSync(path.join(dir, f), 'utf8').matchAll(/\bt\["([A-Za-z]+)"\]\s*=/g)) names.add(m[1])
  }
  return [...names].sort()
}

describe('operations', () => {
  it('there is one function for every operation the program binds', () => {
    expect([...operationNames].sort()).toEqual(programOperations())
    for (const name of operationNames) expect(typeof (bridge as Record<string, unknown>)[name]).toBe('function')
  })

  it('positional arguments reach the program in order', async () => {
    mockBridge().answer('StartUpdate', { success: true }).answer('SetWeatherCity', { success: true })
    await bridge.StartUpdate('1.2.0', 'http://127.0.0.1/u', 'notes', 10200, 99, 'abc', true)
    await bridge.SetWeatherCity('杭州', '101210101')
    expect(mockBridge().calls).toEqual([
      { method: 'StartUpdate', args: ['1.2.0', 'http://127.0.0.1/u', 'notes', 10200, 99, 'abc', true] },
      { method: 'SetWeatherCity', args: ['杭州', '101210101'] },
    ])
  })

  it('events reach subscribers until their remover is called', () => {
    const seen: unknown[] = []
    const remove = bridge.EventsOn('account-kicked', (d) => seen.push(d))
    mockBridge().emit('account-kicked', { msg: 'a' })
    remove()
    mockBridge().emit('account-kicked', { msg: 'b' })
    expect(seen).toEqual([{ msg: 'a' }])
  })

  it('window calls go to the program', async () => {
    await bridge.WindowMinimise()
    await bridge.WindowToggleMaximise()
    expect(mockBridge().methods()).toEqual(['window:minimise', 'window:toggleMaximise'])
  })
})
