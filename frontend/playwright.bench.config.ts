import { defineConfig } from '@playwright/test'
import base from './playwright.config'

// The page benchmarks (bench/*.bench.ts): the same browser and test host as the browser tests, one
// at a time, so that nothing else runs on the machine's cores while they measure.
export default defineConfig({
  ...base,
  testDir: 'bench',
  testMatch: '*.bench.ts',
  fullyParallel: false,
  workers: 1,
  timeout: 600_000,
  outputDir: 'test-results/bench',
  // A trace snapshots the page at every step and wait, on the page's own thread: it would be
  // measured with it.
  use: { ...base.use, trace: 'off' },
})
