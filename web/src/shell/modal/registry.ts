// Dialogs that the modal host can open, by name.
import { defineComponent, h, type Component } from 'vue'
import PendingDialog from './PendingDialog.vue'

// Stand-in until the dialog of that name is built: an empty dialog with the
// same contract (two-way `open`), so the host and its callers work already.
function pending(name: string): Component {
  return defineComponent({
    name: `Pending-${name}`,
    inheritAttrs: false,
    props: { open: { type: Boolean, default: false } },
    emits: ['update:open'],
    setup(props, { emit }) {
      return () => h(PendingDialog, { name, open: props.open, 'onUpdate:open': (v: boolean) => emit('update:open', v) })
    },
  })
}

export const modalRegistry = {
  userManage: pending('userManage'),
  userCreate: pending('userCreate'),
  userEdit: pending('userEdit'),
  memberEdit: pending('memberEdit'),
  groupCreate: pending('groupCreate'),
  groupEdit: pending('groupEdit'),
  botEvent: pending('botEvent'),
  checkUpdate: pending('checkUpdate'),
} satisfies Record<string, Component>

export type ModalName = keyof typeof modalRegistry
