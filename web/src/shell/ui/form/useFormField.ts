import { inject, type InjectionKey } from 'vue'
import { FieldContextKey, useFieldError, useIsFieldDirty, useIsFieldTouched, useIsFieldValid } from 'vee-validate'

export const FORM_ITEM_INJECTION_KEY = Symbol('form-item') as InjectionKey<string>

export function useFormField() {
  const field = inject(FieldContextKey)
  const id = inject(FORM_ITEM_INJECTION_KEY)
  if (!field) throw new Error('useFormField must be used inside a FormField')
  const name = field.name
  return {
    id,
    name,
    formItemId: `${id}-form-item`,
    formDescriptionId: `${id}-form-item-description`,
    formMessageId: `${id}-form-item-message`,
    valid: useIsFieldValid(name),
    isDirty: useIsFieldDirty(name),
    isTouched: useIsFieldTouched(name),
    error: useFieldError(name),
  }
}
