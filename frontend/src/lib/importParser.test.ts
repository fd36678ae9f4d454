import { expect, it } from 'vitest'
import { parseComputerList } from './binding'

it.each([
  ['name, address, blank line, nameless line, bare name', 'PC01----192.168.1.1\n\n----x\nPC02', [
    { computerName: 'PC01', ip: '192.168.1.1' },
    { computerName: 'PC02', ip: '' },
  ]],
  ['carriage returns and blanks around both parts', ' PC03 ---- 10.0.0.3 \r\nPC04----\r\n', [
    { computerName: 'PC03', ip: '10.0.0.3' },
    { computerName: 'PC04', ip: '' },
  ]],
  ['only blank and nameless lines', '\n   \n---- 1.2.3.4\n', []],
  ['the address is the second piece', 'PC05----1.1.1.1----x', [{ computerName: 'PC05', ip: '1.1.1.1' }]],
])('%s', (_n, text, expected) => {
  expect(parseComputerList(text)).toEqual(expected)
})
