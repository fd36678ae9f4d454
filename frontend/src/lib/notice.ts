// What a store operation answers: whether it did what was asked, and the messages the page or
// component that acted shows for it, in order. Stores never show messages themselves.
export type NoticeKind = 'success' | 'warning' | 'error'

export interface Notice {
  kind: NoticeKind
  text: string
}

export interface Outcome {
  ok: boolean
  notices: readonly Notice[]
}

export const succeeded = (...notices: Notice[]): Outcome => ({ ok: true, notices })
export const failedWith = (...notices: Notice[]): Outcome => ({ ok: false, notices })
export const warning = (text: string): Notice => ({ kind: 'warning', text })
export const error = (text: string): Notice => ({ kind: 'error', text })
export const success = (text: string): Notice => ({ kind: 'success', text })

// A failure that must reach the caller as a rejection (the manual patrols), carrying its message.
export class NoticeError extends Error {
  constructor(
    readonly notice: Notice,
    options?: { cause?: unknown },
  ) {
    super(notice.text, options)
    this.name = 'NoticeError'
  }
}
