import { describe, expect, it } from 'vitest'
import {
  AC_DEFAULTS,
  acFormFromSettings,
  acSavePayload,
  clampAutoTemp,
  displayTextForAcSave,
  savedNumbers,
  validateAcForm,
  type AcForm,
} from './acSettings'

describe('acFormFromSettings', () => {
  it('takes every default without settings', () => {
    expect(acFormFromSettings(undefined)).toEqual(AC_DEFAULTS)
    expect(acFormFromSettings(null)).toEqual(AC_DEFAULTS)
  })

  it.each([
    ['clientMinTemp', 0, 18],
    ['clientMaxTemp', 0, 30],
    ['autoAcTemp', 0, 25],
    ['patrolInterval', 0, 15],
    ['idleTimeBeforeShutdown', 0, 30],
    ['autoAcDelay', '', 'disabled'],
    ['autoAcMode', '', 'cool'],
    ['noPatrolStartTime', '', '22:00'],
    ['noPatrolEndTime', '', '08:00'],
    ['clientMinTemp', 20, 20],
    ['patrolInterval', 5, 5],
    // "0" is a real choice of the delay select, not an empty value
    ['autoAcDelay', '0', '0'],
    ['noPatrolStartTime', '00:00', '00:00'],
    // a value of another kind counts as none
    ['clientMinTemp', '20', 18],
    ['autoAcMode', 1, 'cool'],
  ])('a stored %s of %j shows %j', (key, stored, shown) => {
    expect(acFormFromSettings({ [key]: stored })[key as keyof AcForm]).toBe(shown)
  })

  it.each([
    [1, true],
    [0, false],
    [2, false],
    [true, false],
    ['1', false],
    [undefined, false],
  ])('a stored flag of %j is %s', (stored, on) => {
    const form = acFormFromSettings({ heatModeDisabled: stored, patrolEnabled: stored, antiExternalControlEnabled: stored })
    expect([form.heatModeDisabled, form.patrolEnabled, form.antiExternalControlEnabled]).toEqual([on, on, on])
  })
})

describe('validateAcForm', () => {
  it.each([
    [18, 30, null],
    [16, 30, null],
    [29, 30, null],
    [20, 20, '最低温度必须小于最高温度'],
    [25, 20, '最低温度必须小于最高温度'],
    [15, 30, '温度范围必须在16-30°C之间'],
    [18, 31, '温度范围必须在16-30°C之间'],
    // a cleared number input
    [null, 30, '温度范围必须在16-30°C之间'],
    [18, undefined, '温度范围必须在16-30°C之间'],
    // the program keeps whole degrees: 20.6 and 20.9 would both be 20
    [20.6, 20.9, '最低温度必须小于最高温度'],
    [20.9, 21.2, null],
    [15.5, 30, '温度范围必须在16-30°C之间'],
  ])('minimum %j and maximum %j: %j', (min, max, want) => {
    expect(validateAcForm({ clientMinTemp: min as number, clientMaxTemp: max as number })).toBe(want)
  })
})

describe('clampAutoTemp', () => {
  it.each([
    [25, 18, 30, 25],
    [17, 18, 30, 18],
    [29, 18, 26, 26],
    [Number.NaN, 18, 30, 25],
    [Number.NaN, 26, 30, 26],
  ])('%j inside %j..%j is %j', (temp, min, max, want) => {
    expect(clampAutoTemp(temp, min, max)).toBe(want)
  })
})

describe('acSavePayload', () => {
  const form: AcForm = {
    ...AC_DEFAULTS,
    clientMinTemp: 20,
    clientMaxTemp: 26,
    autoAcMode: 'auto',
    autoAcTemp: 29,
    autoShutdownEnabled: true,
    noPatrolEnabled: true,
    dryModeDisabled: true,
  }

  it('sends exactly the 21 keys, every switch as 1 or 0', () => {
    expect(acSavePayload(form, '欢迎')).toEqual({
      clientMinTemp: 20,
      clientMaxTemp: 26,
      autoAcDelay: 'disabled',
      autoAcMode: 'auto',
      // hidden in the automatic mode: sent as it stands, outside the client range too
      autoAcTemp: 29,
      autoShutdownEnabled: 1,
      patrolEnabled: 0,
      patrolCheckRunningState: 1,
      patrolInterval: 15,
      idleTimeBeforeShutdown: 30,
      clientDisplayText: '欢迎',
      noPatrolEnabled: 1,
      noPatrolStartTime: '22:00',
      noPatrolEndTime: '08:00',
      heatModeDisabled: 0,
      fanOnlyDisabled: 0,
      autoModeDisabled: 0,
      dryModeDisabled: 1,
      coolModeDisabled: 0,
      antiExternalControlEnabled: 0,
      irRepeaterEnabled: 0,
    })
    expect(Object.keys(acSavePayload(form, ''))).toHaveLength(21)
  })

  it.each([
    ['auto', 29, 29],
    ['auto', 15, 15],
    ['cool', 29, 26],
    ['heat', 15, 20],
    ['cool', 24, 24],
  ])('in the %s mode %j is sent as %j', (autoAcMode, autoAcTemp, sent) => {
    expect(acSavePayload({ ...form, autoAcMode, autoAcTemp }, '').autoAcTemp).toBe(sent)
  })

  it('sends the defaults for cleared minute inputs', () => {
    const p = acSavePayload({ ...form, patrolInterval: null as unknown as number, idleTimeBeforeShutdown: Number.NaN }, '')
    expect([p.patrolInterval, p.idleTimeBeforeShutdown]).toEqual([15, 30])
  })

  it('sends whole degrees and minutes, as the program keeps them', () => {
    const p = acSavePayload({ ...form, clientMinTemp: 20.6, clientMaxTemp: 25.9, autoAcMode: 'cool', autoAcTemp: 22.7, patrolInterval: 7.5 }, '')
    expect([p.clientMinTemp, p.clientMaxTemp, p.autoAcTemp, p.patrolInterval]).toEqual([20, 25, 22, 7])
  })
})

describe('savedNumbers', () => {
  it.each([
    [{ patrolInterval: null, idleTimeBeforeShutdown: 45 }, { patrolInterval: 15, idleTimeBeforeShutdown: 45 }],
    [{ patrolInterval: Number.NaN, idleTimeBeforeShutdown: undefined }, { patrolInterval: 15, idleTimeBeforeShutdown: 30 }],
    [{ patrolInterval: 0, idleTimeBeforeShutdown: 120.4 }, { patrolInterval: 15, idleTimeBeforeShutdown: 120 }],
    [{ autoAcMode: 'cool', autoAcTemp: null }, { autoAcTemp: 25 }],
    [{ autoAcMode: 'auto', autoAcTemp: null }, { autoAcTemp: 25 }],
  ])('%j is kept as %j', (fields, want) => {
    expect(savedNumbers({ ...AC_DEFAULTS, ...(fields as Partial<AcForm>) })).toMatchObject(want)
  })
})

describe('displayTextForAcSave', () => {
  it.each([
    [{ clientDisplayText: 'A', acSettings: { clientDisplayText: 'B' } }, 'A'],
    [{ clientDisplayText: '', acSettings: { clientDisplayText: 'B' } }, 'B'],
    [{ acSettings: { clientDisplayText: 'B' } }, 'B'],
    [{ acSettings: null }, ''],
    [{}, ''],
  ])('%j carries %j', (config, want) => {
    expect(displayTextForAcSave(config)).toBe(want)
  })
})
