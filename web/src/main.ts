import './host/core'
// Registers the connection drivers before any engine starts.
import './connection/driver'
import './style.css'
import { boot } from './shell/boot'

boot()
