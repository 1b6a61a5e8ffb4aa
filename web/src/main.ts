import './host/core'
// Registers the connection drivers before any engine starts.
import './connection/driver'
// World operations for end-to-end tests; does nothing outside automation.
import './connection/test-entry'
import './style.css'
import { boot } from './shell/boot'

boot()
