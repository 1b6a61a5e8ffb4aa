import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter } from './shell/router'
import './style.css'

const router = createAppRouter()
const pinia = createPinia()

createApp(App).use(pinia).use(router).mount('#app')
