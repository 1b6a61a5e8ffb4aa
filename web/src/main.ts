import './host/core'
import './style.css'
import { boot } from './shell/boot'

boot()
