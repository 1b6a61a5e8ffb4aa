import { describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { useForm } from 'vee-validate'
import { toTypedSchema } from '@vee-validate/zod'
import { z } from 'zod'
import {
  Button, Checkbox, FormControl, FormField, FormItem, FormLabel, FormMessage, Input, ScrollArea, Switch, applyFormValidationDefaults, submitHandler,
} from '@/shell/ui'

describe('Button', () => {
  it('a disabled button ignores presses and shows at half opacity', async () => {
    let pressed = 0
    const w = mount(Button, { props: { disabled: true }, attrs: { onClick: () => pressed++ }, slots: { default: 'x' } })
    await w.trigger('click')
    expect(pressed).toBe(0)
    expect(w.classes()).toEqual(expect.arrayContaining(['disabled:opacity-50', 'disabled:pointer-events-none']))
  })

  it.each([
    [{}, ['h-10', 'px-4', 'bg-primary']],
    [{ variant: 'destructive', size: 'sm' }, ['h-9', 'bg-destructive']],
    [{ variant: 'outline', size: 'icon' }, ['h-10', 'w-10', 'border-input']],
    [{ size: 'lg', class: 'h-8' }, ['h-8', 'px-8']],
  ])('variants %o', (props, classes) => {
    const w = mount(Button, { props: props as never })
    expect(w.classes()).toEqual(expect.arrayContaining(classes))
    if ('class' in props) expect(w.classes()).not.toContain('h-11')
  })
})

// Field validation settles after a short debounce inside the form library.
const settle = async () => {
  await new Promise((r) => setTimeout(r, 30))
  await flushPromises()
}

describe('forms', () => {
  const schema = toTypedSchema(z.object({ address: z.string().regex(/^\d+$/, '格式不正确') }))

  const TestForm = defineComponent({
    setup(_, { expose }) {
      const form = useForm({ validationSchema: schema, initialValues: { address: 'x' } })
      let submitted: unknown
      const onSubmit = form.handleSubmit(submitHandler(schema, (values) => { submitted = values }))
      expose({ form, onSubmit, submitted: () => submitted })
      return () =>
        h(FormField, { name: 'address' }, {
          default: ({ componentField }: { componentField: Record<string, unknown> }) =>
            h(FormItem, null, () => [
              h(FormLabel, null, () => '地址'),
              h(FormControl, null, () => h(Input, componentField)),
              h(FormMessage),
            ]),
        })
    },
  })

  it('validates a field when its value changes, not when it loses focus', async () => {
    applyFormValidationDefaults()
    const w = mount(TestForm)
    const input = w.find('input')
    // The initial value is invalid; leaving the field says nothing about it.
    await input.trigger('focus')
    await input.trigger('blur')
    await settle()
    expect(w.find('p').exists()).toBe(false)

    await input.setValue('abc')
    await settle()
    expect(w.find('p').text()).toBe('格式不正确')
    expect(input.attributes('aria-invalid')).toBe('true')
    expect(w.find('label').classes()).toContain('text-destructive')
    expect(input.attributes('aria-describedby')).toContain(w.find('p').attributes('id'))

    await input.setValue('12')
    await settle()
    expect(w.find('p').exists()).toBe(false)
    const vm = w.vm as unknown as { onSubmit: () => Promise<void>; submitted: () => unknown }
    await vm.onSubmit()
    expect(vm.submitted()).toEqual({ address: '12' })
    await nextTick()
  })
})

describe('two-way checked controls', () => {
  it.each([
    ['Switch', Switch],
    ['Checkbox', Checkbox],
  ])('%s reports a press as update:checked and shows the state', async (_n, component) => {
    const w = mount(component as typeof Switch, { props: { checked: false } })
    const button = w.find('button')
    expect(button.attributes('data-state')).toBe('unchecked')
    await button.trigger('click')
    expect(w.emitted('update:checked')).toEqual([[true]])
    await w.setProps({ checked: true } as never)
    expect(w.find('button').attributes('data-state')).toBe('checked')
  })
})

describe('ScrollArea', () => {
  it('hands its scroll-bar options to the overlay scroll bars', async () => {
    const w = mount(ScrollArea, { props: { autoHide: 'leave', theme: 'os-theme-light' }, slots: { default: '<p>content</p>' }, attachTo: document.body })
    await settle()
    const vm = w.vm as unknown as { osInstance: () => { options: () => { scrollbars: { autoHide: string; theme: string } } } | null }
    const os = vm.osInstance()
    expect(w.text()).toContain('content')
    expect(os?.options().scrollbars).toMatchObject({ autoHide: 'leave', theme: 'os-theme-light' })
    w.unmount()
  })
})
