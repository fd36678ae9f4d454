import { readFileSync, readdirSync } from 'node:fs'
import path from 'node:path'
import { describe, expect, it } from 'vitest'
import * as bridge from './index'
import { operationNames } from './operations'
import { eventNames } from './events'
import { mockBridge } from './testing/mockBridge'

const APP_SOURCES = path.resolve(__dirname, '../../../src/app')

function appSources(): string[] {
  return readdirSync(APP_SOURCES)
    .filter((n) => n.endsWith('.cpp'))
    .map((f) => readFileSync(path.join(APP_SOURCES, f), 'utf8'))
}

function matches(pattern: RegExp): string[] {
  const names = new Set<string>()
  for (const text of appSources()) for (const m of text.matchAll(pattern)) names.add(m[1])
  return [...names].sort()
}

// The program's page-operation table and the events it raises, read from its sources.
const programOperations = () => matches(/\bt\["([A-Za-z]+)"\]\s*=/g)
const programEvents = () => matches(/\b(?:emit_?|EmitEncoded)\("([a-z-]+)"/g)

describe('operations', () => {
  it('there is one function for every operation the program binds', () => {
    expect([...operationNames].sort()).toEqual(programOperations())
    for (const name of operationNames) expect(typeof (bridge.program as Record<string, unknown>)[name]).toBe('function')
  })

  it('the event map names every event the program raises, and no other', () => {
    expect(programEvents()).toContain('client-online')
    expect([...eventNames].sort()).toEqual(programEvents())
  })

  it('positional arguments reach the program in order', async () => {
    mockBridge().answer('StartUpdate', { success: true }).answer('SetWeatherCity', { success: true })
    await bridge.program.StartUpdate('1.2.0', 'http://127.0.0.1/u', 'notes', 10200, 99, 'abc', true)
    await bridge.program.SetWeatherCity('杭州', '101210101')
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
