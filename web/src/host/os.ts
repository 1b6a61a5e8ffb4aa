import { invoke } from './core'

export const osType = () => invoke<string>('plugin:os|os_type')
export const platform = () => invoke<string>('plugin:os|platform')
export const version = () => invoke<string>('plugin:os|version')
export const arch = () => invoke<string>('plugin:os|arch')
