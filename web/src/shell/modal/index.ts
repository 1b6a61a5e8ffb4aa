export { useModalStore, modalKey, MODAL_CLEANUP_DELAY, type ModalEntry } from './store'
export { modalRegistry, type ModalName } from './registry'
export { default as ModalWindow } from './ModalWindow.vue'
