import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { mockInvoke } from '@/host/core'
import { showToast } from '@/shell/toast'
import {
  defaultGeneralSettings,
  setAcrylicEffectApplier,
  splitAddress,
  useGeneralSettingsStore,
} from '@/shell/settings/general'
import { activateStoreContainer } from './store-container'

vi.mock('@/shell/toast', () => ({ showToast: vi.fn() }))

type Call = { cmd: string; args: unknown }
let calls: Call[]
let refuse: string | undefined

const flush = async () => {
  await nextTick()
  for (let i = 0; i < 5; i++) await Promise.resolve()
}
const serverStarts = () => calls.filter((c) => c.cmd === 'start_assets_server').map((c) => c.args)

beforeEach(() => {
  localStorage.clear()
  calls = []
  refuse = undefined
  vi.mocked(showToast).mockClear()
  mockInvoke((cmd, args) => {
    calls.push({ cmd, args })
    if (refuse !== undefined) throw refuse
    return null
  })
  activateStoreContainer()
})
afterEach(() => {
  mockInvoke(undefined)
  setAcrylicEffectApplier(undefined)
})

describe('general settings', () => {
  it('starts from the defaults, in order, and stores them in that order', async () => {
    const store = useGeneralSettingsStore()
    expect(Object.keys(store.$state)).toEqual([
      'theme',
      'autoUpdate',
      'sendMessageShortcut',
      'enbaleSuperUser',
      'showRecallMessage',
      'applyAcrylicWindowEffects',
      'enableLinkPreview',
      'assetsServerAddress',
    ])
    expect({ ...store.$state }).toEqual(defaultGeneralSettings())
    store.theme = 'dark'
    await flush()
    expect(localStorage.getItem('general-settings')).toBe(
      '{"theme":"dark","autoUpdate":true,"sendMessageShortcut":"ctrlEnter","enbaleSuperUser":false,' +
        '"showRecallMessage":true,"applyAcrylicWindowEffects":false,"enableLinkPreview":true,' +
        '"assetsServerAddress":"127.0.0.1:8720"}',
    )
    expect(serverStarts()).toEqual([])
  })

  it('restarts the server when the address changes, with a success toast', async () => {
    const store = useGeneralSettingsStore()
    store.assetsServerAddress = '0.0.0.0:9000'
    await flush()
    expect(serverStarts()).toEqual([{ host: '0.0.0.0', port: 9000 }])
    expect(showToast).toHaveBeenCalledWith('success', '资源服务器已启动', '地址: 0.0.0.0:9000')
  })

  it('shows the host error text when the server cannot start, and keeps the address', async () => {
    refuse = '启动资源服务器失败: invalid port'
    const store = useGeneralSettingsStore()
    store.assetsServerAddress = '999.999.999.999:99999'
    await flush()
    expect(serverStarts()).toEqual([{ host: '999.999.999.999', port: 99999 }])
    expect(showToast).toHaveBeenCalledWith('error', '资源服务器错误', '启动资源服务器失败: invalid port')
    expect(store.assetsServerAddress).toBe('999.999.999.999:99999')
  })

  it('never fails to its caller', async () => {
    refuse = 'boom'
    await expect(useGeneralSettingsStore().startAssetsServer('x:1')).resolves.toBeUndefined()
  })

  it.each([
    ['a stored address other than the default', '{"assetsServerAddress":"127.0.0.1:9999"}', [{ host: '127.0.0.1', port: 9999 }]],
    ['the default address stored', '{"assetsServerAddress":"127.0.0.1:8720"}', []],
    ['another field only', '{"theme":"light"}', []],
  ])('at creation with %s the server start requests are %j', async (_n, text, expected) => {
    localStorage.setItem('general-settings', text)
    useGeneralSettingsStore()
    await flush()
    expect(serverStarts()).toEqual(expected)
  })

  it('applies the acrylic setting when it changes and when hydration changes it', async () => {
    const applied: boolean[] = []
    setAcrylicEffectApplier((on) => applied.push(on))
    localStorage.setItem('general-settings', '{"applyAcrylicWindowEffects":true}')
    const store = useGeneralSettingsStore()
    await flush()
    store.applyAcrylicWindowEffects = false
    await flush()
    expect(applied).toEqual([true, false])
  })

  it('a patch of several fields is stored', async () => {
    const store = useGeneralSettingsStore()
    await flush()
    store.$patch({ theme: 'light', enableLinkPreview: false })
    await flush()
    const saved = JSON.parse(localStorage.getItem('general-settings')!)
    expect(saved.theme).toBe('light')
    expect(saved.enableLinkPreview).toBe(false)
  })
})

describe('splitAddress', () => {
  it.each([
    ['127.0.0.1:8720', '127.0.0.1', 8720],
    ['localhost:80abc', 'localhost', 80],
    ['host:abc', 'host', undefined],
    ['host', 'host', undefined],
    ['a:1:2', 'a', 1],
  ])('%s', (address, host, port) => {
    expect(splitAddress(address)).toEqual({ host, port })
  })
})
