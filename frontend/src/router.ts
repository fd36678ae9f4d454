import { createRouter, createWebHashHistory, type RouteRecordRaw, type Router } from 'vue-router'
import type { Pinia } from 'pinia'
import { useAuthStore } from '@/stores/auth'
import LoginPage from '@/pages/Login/LoginPage.vue'
import MainFrame from '@/pages/MainFrame/MainFrame.vue'
import DashboardPage from '@/pages/Dashboard/DashboardPage.vue'

export const routes: RouteRecordRaw[] = [
  { path: '/login', name: 'login', component: LoginPage },
  {
    path: '/',
    component: MainFrame,
    children: [
      { path: '', name: 'dashboard', component: DashboardPage },
      { path: 'settings', name: 'settings', component: () => import('@/pages/Settings/SettingsPage.vue') },
      { path: 'logs', name: 'logs', component: () => import('@/pages/Logs/LogsPage.vue') },
      { path: 'light', name: 'light', component: () => import('@/pages/Lights/LightsPage.vue') },
    ],
  },
  { path: '/:pathMatch(.*)*', redirect: '/' },
]

// Logged out: everything but the login page goes there. Logged in: the login page goes home.
export function guardTarget(path: string, loggedIn: boolean): string | true {
  if (path !== '/login' && !loggedIn) return '/login'
  if (path === '/login' && loggedIn) return '/'
  return true
}

export function createAppRouter(pinia: Pinia): Router {
  const router = createRouter({ history: createWebHashHistory(), routes })
  router.beforeEach((to) => guardTarget(to.path, useAuthStore(pinia).isLoggedIn))
  return router
}
