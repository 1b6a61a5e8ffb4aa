// The store "general-settings": application-wide preferences, kept whole in
// local storage. Field order is the order of the stored JSON and of the
// settings file.
import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { hostCommands } from '../host-commands'
import { showToast } from '../toast'

export type ThemeSetting = 'light' | 'dark' | 'auto'
export type SendMessageShortcut = 'enter' | 'ctrlEnter'

export interface GeneralSettings {
  theme: ThemeSetting
  autoUpdate: boolean
  sendMessageShortcut: SendMessageShortcut
  /** Spelled so in storage and in settings files. */
  enbaleSuperUser: boolean
  showRecallMessage: boolean
  applyAcrylicWindowEffects: boolean
  enableLinkPreview: boolean
  assetsServerAddress: string
}

export const DEFAULT_ASSETS_SERVER_ADDRESS = '127.0.0.1:8720'

export function defaultGeneralSettings(): GeneralSettings {
  return {
    theme: 'auto',
    autoUpdate: true,
    sendMessageShortcut: 'ctrlEnter',
    enbaleSuperUser: false,
    showRecallMessage: true,
    applyAcrylicWindowEffects: false,
    enableLinkPreview: true,
    assetsServerAddress: DEFAULT_ASSETS_SERVER_ADDRESS,
  }
}

// The window-effects module registers how the acrylic setting is applied;
// this keeps the store free of window code and usable in tests.
type AcrylicApplier = (on: boolean) => unknown
let applyAcrylic: AcrylicApplier | undefined

export function setAcrylicEffectApplier(fn: AcrylicApplier | undefined): void {
  applyAcrylic = fn
}

export function errorText(e: unknown): string {
  if (typeof e === 'string') return e
  if (e instanceof Error) return e.message
  return String(e)
}

/** "host:port" → host and the port's leading digits (no number when there are none). */
export function splitAddress(address: string): { host: string; port: number | undefined } {
  const pieces = address.split(':')
  const port = parseInt(pieces[1] ?? '', 10)
  return { host: pieces[0], port: Number.isNaN(port) ? undefined : port }
}

export const useGeneralSettingsStore = defineStore(
  'general-settings',
  () => {
    const d = defaultGeneralSettings()
    const theme = ref<ThemeSetting>(d.theme)
    const autoUpdate = ref(d.autoUpdate)
    const sendMessageShortcut = ref<SendMessageShortcut>(d.sendMessageShortcut)
    const enbaleSuperUser = ref(d.enbaleSuperUser)
    const showRecallMessage = ref(d.showRecallMessage)
    const applyAcrylicWindowEffects = ref(d.applyAcrylicWindowEffects)
    const enableLinkPreview = ref(d.enableLinkPreview)
    const assetsServerAddress = ref(d.assetsServerAddress)

    /** Asks the host for the assets server on `address`; reports by toast, never fails. */
    async function startAssetsServer(address: string): Promise<void> {
      try {
        const { host, port } = splitAddress(address)
        await hostCommands.startAssetsServer(host, port as number)
        showToast('success', '资源服务器已启动', `地址: ${address}`)
      } catch (e) {
        showToast('error', '资源服务器错误', errorText(e))
      }
    }

    watch(applyAcrylicWindowEffects, async (on) => {
      try {
        await applyAcrylic?.(on)
      } catch (e) {
        console.error(e)
      }
    })
    watch(assetsServerAddress, (address) => void startAssetsServer(address))

    return {
      theme,
      autoUpdate,
      sendMessageShortcut,
      enbaleSuperUser,
      showRecallMessage,
      applyAcrylicWindowEffects,
      enableLinkPreview,
      assetsServerAddress,
      startAssetsServer,
    }
  },
  { persist: true },
)

export type GeneralSettingsStore = ReturnType<typeof useGeneralSettingsStore>
