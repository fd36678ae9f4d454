// The one module that pages and stores import to reach the program.
export { operationNames, program, type OperationName, type Program } from './operations'
export { eventNames, type EventMap, type EventName } from './events'
export * from './types'
export { EventsOn, WindowMinimise, WindowToggleMaximise, subscriberCount, transportKind } from './runtime'
export { BridgeError, CallTimeout, CALL_TIMEOUT_TEXT, errorText } from './transport'
