// Vitest setup: the mock must be in place before the bridge module loads.
import { beforeEach } from 'vitest'
import { MockBridge } from './mockBridge'

window.__velquonMockBridge = new MockBridge()

beforeEach(() => {
  ;(window.__velquonMockBridge as MockBridge).reset()
  localStorage.clear()
})
