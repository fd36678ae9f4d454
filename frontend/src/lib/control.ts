// How a page's room command becomes the program's command.

// One command per room within the gap: two seconds for a room's air conditioner, one for a
// single light switch of a room.
export const COMMAND_GAP_MS = 2000
export const SWITCH_GAP_MS = 1000
// How long a switched light shows its commanded state without its unit's report; after that it
// shows the state the program last heard.
export const SWITCH_CONFIRM_MS = 3000

// Page action names to the command names the program knows; others pass unchanged.
export const ACTION_NAMES: Readonly<Record<string, string>> = {
  setTemp: 'set_temperature',
  temp: 'set_temperature',
  temp_up: 'set_temperature',
  temp_down: 'set_temperature',
  fan: 'set_fan_mode',
  set_fan_speed: 'set_fan_mode',
  mode: 'set_hvac_mode',
  set_mode: 'set_hvac_mode',
}

// Fan speeds as the pages label them.
export const FAN_VALUE_NAMES: Readonly<Record<string, string>> = {
  自动: 'auto',
  低: 'low',
  中: 'medium',
  高: 'high',
}

export interface Command {
  action: string
  value: unknown
}

export function translateCommand(action: string, value: unknown): Command {
  const name = Object.hasOwn(ACTION_NAMES, action) ? ACTION_NAMES[action] : action
  if (name === 'set_fan_mode' && typeof value === 'string' && Object.hasOwn(FAN_VALUE_NAMES, value)) {
    return { action: name, value: FAN_VALUE_NAMES[value] }
  }
  return { action: name, value }
}

// A room commanded less than `gapMs` ago is refused.
export function commandTooSoon(lastAt: number | undefined, now: number, gapMs = COMMAND_GAP_MS): boolean {
  return lastAt !== undefined && now - lastAt < gapMs
}
