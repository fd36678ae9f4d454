import { reported, type Reported } from './reported'

// The fan speeds the pages know by name.
export const FAN_SPEEDS = ['auto', 'low', 'medium', 'high', 'silent', 'full', 'off'] as const
export type Fan = (typeof FAN_SPEEDS)[number]

// Reported fan-speed names to their canonical value; a name not listed is kept as reported.
export const FAN_MODE_NAMES: Readonly<Record<string, Fan>> = {
  自动: 'auto',
  '8': 'auto',
  低: 'low',
  低风: 'low',
  低速: 'low',
  中: 'medium',
  中风: 'medium',
  中速: 'medium',
  middle: 'medium',
  高: 'high',
  高风: 'high',
  高速: 'high',
  静音: 'silent',
  强力: 'full',
  最大: 'full',
  关: 'off',
  关闭: 'off',
  '0': 'off',
}

export function isFan(name: unknown): name is Fan {
  return typeof name === 'string' && (FAN_SPEEDS as readonly string[]).includes(name)
}

export function translateFanMode(name: string): Fan | Reported {
  if (Object.hasOwn(FAN_MODE_NAMES, name)) return FAN_MODE_NAMES[name]
  return isFan(name) ? name : reported(name)
}
