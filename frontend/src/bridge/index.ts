// The one module that pages and stores import to reach the program.
export * from './operations'
export * from './types'
export { EventsOn, WindowMinimise, WindowToggleMaximise, transportKind } from './runtime'
export { BridgeError, errorText } from './transport'
