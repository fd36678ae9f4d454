// The form rules of the account dialogs as the form component takes them: checked when a field
// loses focus and again before sending.
import type { FormItemRule } from 'element-plus'
import type { Rule } from '@/lib/subControl'

export function blurRule(rule: () => Rule): FormItemRule[] {
  return [
    {
      trigger: 'blur',
      validator: (_r: unknown, value: unknown, callback: (e?: Error) => void) => {
        const error = rule()(typeof value === 'string' ? value : '')
        if (error) callback(new Error(error))
        else callback()
      },
    },
  ]
}
