import { createApp } from 'vue'
import { createPinia } from 'pinia'
import ElementPlus from 'element-plus'
import * as ElementPlusIcons from '@element-plus/icons-vue'
import 'element-plus/dist/index.css'
import 'element-plus/theme-chalk/dark/css-vars.css'
import './styles/theme.css'
import './styles/global.css'
import App from './App.vue'
import { createAppRouter } from './router'

// The page never navigates by a form: a field's Enter that a form would take as its submission
// would reload the page and end the login.
document.addEventListener('submit', (ev) => ev.preventDefault(), true)

const app = createApp(App)
for (const [name, component] of Object.entries(ElementPlusIcons)) app.component(name, component)
const pinia = createPinia()
app.use(pinia)
app.use(createAppRouter(pinia))
app.use(ElementPlus)
app.mount('#app')
