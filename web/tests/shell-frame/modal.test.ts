import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { mount } from '@vue/test-utils'
import { modalKey, modalRegistry, useModalStore, ModalWindow } from '@/shell/modal'

// Lets the store's deep watcher run, then moves the clock.
async function elapse(ms: number) {
  await nextTick()
  vi.advanceTimersByTime(ms)
  await nextTick()
}

describe('store "modal"', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    setActivePinia(createPinia())
  })
  afterEach(() => vi.useRealTimers())

  it.each([
    ['userEdit', undefined, 'userEdit'],
    ['userEdit', '', 'userEdit'],
    ['userEdit', '42', 'userEdit-42'],
  ])('name %s with suffix %s is stored under %s', (name, suffix, key) => {
    expect(modalKey(name, suffix)).toBe(key)
    const modal = useModalStore()
    modal.open(name as 'userEdit', { targetId: '1' }, suffix)
    const entry = modal.modalStack.get(key)!
    expect(entry).toMatchObject({ key, isOpen: true, keepAlive: false, props: { targetId: '1' } })
    expect(entry.component).toBe(modalRegistry.userEdit)
  })

  it('replacing an entry keeps its place; new names go last', () => {
    const modal = useModalStore()
    modal.open('userManage')
    modal.open('userEdit', { targetId: 'a' })
    modal.open('userManage', { again: true })
    modal.open('userCreate')
    expect([...modal.modalStack.keys()]).toEqual(['userManage', 'userEdit', 'userCreate'])
    expect(modal.modalStack.get('userManage')!.props).toEqual({ again: true })
  })

  it('drops a closed entry after 500 ms of quiet, keeping keep-alive and open ones', async () => {
    const modal = useModalStore()
    modal.open('userManage')
    modal.open('botEvent', undefined, undefined, true)
    modal.open('userEdit')
    await elapse(600)
    modal.setOpen('userManage', false)
    modal.setOpen('botEvent', false)
    await elapse(499)
    expect(modal.modalStack.has('userManage')).toBe(true)
    await elapse(1)
    expect([...modal.modalStack.keys()]).toEqual(['botEvent', 'userEdit'])
  })

  it('every change restarts the 500 ms', async () => {
    const modal = useModalStore()
    modal.open('userManage')
    modal.setOpen('userManage', false)
    await elapse(400)
    modal.open('userCreate')
    await elapse(400)
    expect(modal.modalStack.has('userManage')).toBe(true)
    await elapse(100)
    expect([...modal.modalStack.keys()]).toEqual(['userCreate'])
  })

  it('leaves the map alone when nothing is to be dropped', async () => {
    const modal = useModalStore()
    modal.open('userManage')
    const before = modal.modalStack
    await elapse(1000)
    expect(modal.modalStack).toBe(before)
  })
})

describe('ModalWindow', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    setActivePinia(createPinia())
  })
  afterEach(() => vi.useRealTimers())

  const dialogOf = (w: ReturnType<typeof mount>, name: string) =>
    w.findAllComponents(modalRegistry[name as 'userEdit']).at(0)

  it('renders open entries in order, binds open both ways, and rebuilds a dialog only after the clean-up', async () => {
    const modal = useModalStore()
    const w = mount(ModalWindow, { attachTo: document.body })
    modal.open('userManage')
    modal.open('userEdit', { targetId: 'r1' })
    await nextTick()
    const edit = dialogOf(w, 'userEdit')!
    expect((edit.props() as { open: boolean }).open).toBe(true)
    const uid = (c: ReturnType<typeof dialogOf>) => c!.vm.$.uid
    const firstInstance = uid(edit)

    // The dialog closes itself: the entry follows.
    edit.vm.$emit('update:open', false)
    await nextTick()
    expect(modal.modalStack.get('userEdit')!.isOpen).toBe(false)

    // Reopened within 500 ms: same dialog instance, new props.
    await elapse(300)
    modal.open('userEdit', { targetId: 'r2' })
    await nextTick()
    expect(uid(dialogOf(w, 'userEdit'))).toBe(firstInstance)

    // Closed and left for longer: the next open builds a fresh one.
    modal.setOpen('userEdit', false)
    await elapse(600)
    expect(dialogOf(w, 'userEdit')).toBeUndefined()
    modal.open('userEdit', { targetId: 'r3' })
    await nextTick()
    expect(uid(dialogOf(w, 'userEdit'))).not.toBe(firstInstance)
    expect(dialogOf(w, 'userEdit')!.vm.$attrs.targetId).toBe('r3')
    expect(dialogOf(w, 'userManage')).toBeDefined()
    w.unmount()
  })
})
