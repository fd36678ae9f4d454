import { availableParallelism } from 'node:os'
import { defineConfig } from '@playwright/test'

// Debian's Chromium; Playwright never downloads a browser here.
export default defineConfig({
  testDir: 'tests/e2e',
  testMatch: '*.e2e.ts',
  // Generous bounds: a loaded machine starts the two programs and the pages slowly; passing
  // tests take no longer for them.
  timeout: 60_000,
  // A wait for what is bound to happen (a locator's state, an expect.poll) costs time only when the
  // test fails anyway.
  expect: { timeout: 20_000 },
  fullyParallel: true,
  // Each worker drives a browser, the host and a fake backend: one worker per core this process may
  // use, at most four. Two a core left each test half a core on a two-core machine, and the slowest
  // of them ran out of their time.
  workers: Math.min(4, availableParallelism()),
  reporter: [['list']],
  outputDir: 'test-results',
  use: {
    headless: true,
    testIdAttribute: 'data-test',
    trace: 'retain-on-failure',
    launchOptions: {
      executablePath: process.env.VELQUON_CHROMIUM ?? '/usr/bin/chromium',
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--no-first-run',
        '--disable-sync',
        '--disable-quic',
      ],
    },
  },
})
