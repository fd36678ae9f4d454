import { describe, expect, it } from 'vitest'
import {
  COL_KEYS,
  POSITIONS,
  defaultColumn,
  defaultLightForm,
  defaultNames,
  lightFormFromPush,
  lightSavePayload,
  visibleColumns,
  withPosition,
  type LightForm,
} from './lightSettings'

describe('defaults', () => {
  it('every column holds all its positions in four lists and no disabled panel', () => {
    for (const col of COL_KEYS) {
      const c = defaultColumn(col)
      for (const list of [c.autoOnSwitches, c.autoOffSwitches, c.visibleSwitches, c.controllableSwitches]) {
        expect(list).toEqual(POSITIONS[col])
      }
      expect(c.disablePhysicalPanelSwitches).toEqual([])
    }
  })

  it.each([
    ['col1', { single: '灯光' }],
    ['col2', { left: '照明', right: '门牌' }],
    ['col3', { left: '照明', middle: '氛围', right: '门牌' }],
    ['col4', { first: '主灯', second: '射灯', third: '氛围', fourth: '门牌' }],
    ['col6', { first: '主灯', second: '射灯', third: '氛围', fourth: '装饰', fifth: '辅灯', sixth: '门牌' }],
  ] as const)('%s is named %j', (col, names) => {
    expect(defaultNames(col)).toEqual(names)
  })

  it('builds new lists every time', () => {
    const a = defaultLightForm()
    a.col1.visibleSwitches.push('x')
    expect(defaultLightForm().col1.visibleSwitches).toEqual(['single'])
  })
})

describe('lightFormFromPush', () => {
  const pick = (f: LightForm) => ({
    enabled: f.enabled,
    autoOnWhenBoot: f.autoOnWhenBoot,
    patrolEnabled: f.patrolEnabled,
    offDelayMinutes: f.offDelayMinutes,
    patrolInterval: f.patrolInterval,
  })

  it.each([
    ['the boolean true is on', { enabled: true, auto_on_when_boot: true, patrol_enabled: true }, { enabled: true, autoOnWhenBoot: true, patrolEnabled: true }],
    ['the boolean false is off', { enabled: false, autoOnWhenBoot: false, patrolEnabled: false }, { enabled: false, autoOnWhenBoot: false, patrolEnabled: false }],
    ['the text "true" is off', { enabled: 'true', autoOnWhenBoot: '1' }, { enabled: false, autoOnWhenBoot: false }],
    ['the number 1 is on', { enabled: 1, autoOnWhenBoot: 1, patrolEnabled: 1 }, { enabled: true, autoOnWhenBoot: true, patrolEnabled: true }],
    ['2 is off', { enabled: 2 }, { enabled: false }],
    ['snake_case keys are read', { auto_on_when_boot: 1, patrol_enabled: 1, off_delay_minutes: -1, patrol_interval: 30 }, { autoOnWhenBoot: true, patrolEnabled: true, offDelayMinutes: -1, patrolInterval: 30 }],
    ['snake_case wins over camelCase', { off_delay_minutes: 5, offDelayMinutes: 30, auto_on_when_boot: 0, autoOnWhenBoot: 1 }, { offDelayMinutes: 5, autoOnWhenBoot: false }],
    ['camelCase is read behind a null snake_case key', { off_delay_minutes: null, offDelayMinutes: 30 }, { offDelayMinutes: 30 }],
    ['missing numbers take 10 and 15', {}, { offDelayMinutes: 10, patrolInterval: 15, autoOnWhenBoot: false }],
    ['null numbers take 10 and 15', { offDelayMinutes: null, patrolInterval: null }, { offDelayMinutes: 10, patrolInterval: 15 }],
    ['an off delay of 0 is kept', { offDelayMinutes: 0 }, { offDelayMinutes: 0 }],
  ])('%s', (_name, payload, want) => {
    const current = { ...defaultLightForm(), offDelayMinutes: 30, patrolInterval: 45 }
    expect(pick(lightFormFromPush(current, payload))).toMatchObject(want)
  })

  it('replaces a pushed column, filling its missing lists with the defaults', () => {
    const current = defaultLightForm()
    current.col2.visibleSwitches = ['left']
    const next = lightFormFromPush(current, {
      col3: { visibleSwitches: ['left'], disablePhysicalPanelSwitches: ['right', 7], autoOnSwitches: 'all' },
    })
    expect(next.col3).toEqual({ ...defaultColumn('col3'), visibleSwitches: ['left'], disablePhysicalPanelSwitches: ['right'] })
    // a column the push lacks stays as it was
    expect(next.col2.visibleSwitches).toEqual(['left'])
    expect(current.col3).toEqual(defaultColumn('col3'))
  })

  it.each([['switch_names'], ['switchNames']])('takes the names under %s, defaults for a missing size', (key) => {
    const current = defaultLightForm()
    current.switchNames.col5.first = '旧'
    const next = lightFormFromPush(current, { [key]: { col2: { left: '顶灯', right: 3 }, col4: 'x' } })
    expect(next.switchNames.col2).toEqual({ left: '顶灯', right: '门牌' })
    expect(next.switchNames.col4).toEqual(defaultNames('col4'))
    expect(next.switchNames.col5).toEqual(defaultNames('col5'))
  })

  it('keeps the names when the push has none', () => {
    const current = defaultLightForm()
    current.switchNames.col1.single = '吊灯'
    expect(lightFormFromPush(current, { enabled: 1 }).switchNames.col1.single).toBe('吊灯')
  })
})

describe('lightSavePayload', () => {
  it('sends the switches as 1 or 0 and the rest as the form holds it', () => {
    const form = { ...defaultLightForm(), enabled: true, offDelayMinutes: -1 }
    form.col1.disablePhysicalPanelSwitches = ['single']
    const p = lightSavePayload(form)
    expect(Object.keys(p).sort()).toEqual(
      ['autoOnWhenBoot', 'col1', 'col2', 'col3', 'col4', 'col5', 'col6', 'enabled', 'offDelayMinutes', 'patrolEnabled', 'patrolInterval', 'switchNames'].sort(),
    )
    expect(p).toMatchObject({ enabled: 1, autoOnWhenBoot: 1, patrolEnabled: 0, offDelayMinutes: -1, patrolInterval: 15 })
    expect(p.col1).toEqual({ ...defaultColumn('col1'), disablePhysicalPanelSwitches: ['single'] })
    expect(p.switchNames).toEqual(defaultLightForm().switchNames)
    // later edits of the form do not reach a payload already built
    form.col1.visibleSwitches.length = 0
    expect((p.col1 as any).visibleSwitches).toEqual(['single'])
  })
})

describe('withPosition', () => {
  it.each([
    [['left'], 'right', true, ['left', 'right']],
    [['left'], 'left', true, ['left']],
    [['left', 'right'], 'left', false, ['right']],
    [['left', 'left'], 'left', false, []],
    [[], 'middle', false, []],
  ])('%j with %s ticked %s gives %j', (list, pos, on, want) => {
    expect(withPosition(list, pos, on)).toEqual(want)
  })
})

describe('visibleColumns', () => {
  it.each([
    [true, 10, { autoOn: true, autoOff: true }],
    [true, 0, { autoOn: true, autoOff: true }],
    [true, -1, { autoOn: true, autoOff: false }],
    [false, 10, { autoOn: false, autoOff: true }],
  ])('auto-on %s and off delay %i show %j', (autoOnWhenBoot, offDelayMinutes, want) => {
    expect(visibleColumns({ autoOnWhenBoot, offDelayMinutes })).toEqual(want)
  })
})
