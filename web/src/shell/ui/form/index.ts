import { configure, type GenericObject, type SubmissionContext } from 'vee-validate'
import type { TypedSchema } from 'vee-validate'
import type { ZodTypeAny, infer as ZodInfer } from 'zod'

export { Field as FormField, Form } from 'vee-validate'
export { default as FormItem } from './FormItem.vue'
export { default as FormLabel } from './FormLabel.vue'
export { default as FormControl } from './FormControl.vue'
export { default as FormDescription } from './FormDescription.vue'
export { default as FormMessage } from './FormMessage.vue'
export { useFormField, FORM_ITEM_INJECTION_KEY } from './useFormField'

/** Fields validate when their value changes, never merely because they lose focus. */
export function applyFormValidationDefaults() {
  configure({ validateOnBlur: false, validateOnChange: true, validateOnInput: false, validateOnModelUpdate: true })
}

type SchemaValues<S> = S extends ZodTypeAny ? ZodInfer<S> : S extends TypedSchema<infer _I, infer O> ? O : GenericObject

/**
 * Wraps a submit handler for `handleSubmit`: the form has already checked the
 * values against its schema; the schema argument only types the values.
 */
export function submitHandler<S extends ZodTypeAny | TypedSchema>(
  _schema: S,
  handler: (values: SchemaValues<S>, actions: SubmissionContext<SchemaValues<S> & GenericObject>) => unknown,
) {
  return async (values: SchemaValues<S>, actions: SubmissionContext<SchemaValues<S> & GenericObject>) => {
    await handler(values, actions)
  }
}
