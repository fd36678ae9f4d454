import { describe, expect, it } from 'vitest'
import { DesktopConnection } from './desktop'

describe('DesktopConnection', () => {
  it('posts the call as JSON and reads the answer text', async () => {
    const posted: string[] = []
    const conn = new DesktopConnection({
      postMessage: async (m: string) => {
        posted.push(m)
        return '{"result":{"connected":true}}'
      },
    })
    await expect(conn.call('GetWebsocketStatus', [1, 'a'])).resolves.toEqual({ connected: true })
    expect(JSON.parse(posted[0])).toEqual({ method: 'GetWebsocketStatus', args: [1, 'a'] })
  })

  it.each([
    ['{"error":"unknown method"}', 'unknown method'],
    ['not json', 'bad answer to X'],
    ['42', 'bad answer to X'],
  ])('%s fails with %s', async (reply, text) => {
    const conn = new DesktopConnection({ postMessage: async () => reply })
    await expect(conn.call('X', [])).rejects.toThrow(text)
  })
})
