import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { resolve } from 'node:path';

// The service and web-site base URLs are build settings; a missing, empty or relative one fails
// the build rather than producing pages that call the wrong host.
function baseUrl(name: string): string {
  const value = process.env[name] ?? '';
  let parsed: URL;
  try {
    parsed = new URL(value);
  } catch {
    throw new Error(`${name} must be an absolute http(s) URL, got "${value}"`);
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') {
    throw new Error(`${name} must be an absolute http(s) URL, got "${value}"`);
  }
  return value.replace(/\/+$/, '');
}

// The program's version comes from the CMake project, the one place it is written.
function version(): string {
  const value = process.env.QUORVANE_VERSION ?? '';
  if (!/^\d+\.\d+\.\d+$/.test(value)) {
    throw new Error(`QUORVANE_VERSION must be the project version (such as 1.2.3), got "${value}"`);
  }
  return value;
}

export default defineConfig(({ mode }) => {
  const testing = mode === 'test';
  const serviceUrl = testing ? 'http://127.0.0.1:8787' : baseUrl('QUORVANE_SERVICE_URL');
  const webUrl = testing ? 'http://127.0.0.1:8787' : baseUrl('QUORVANE_WEB_URL');
  return {
    plugins: [react(), tailwindcss()],
    define: {
      __SERVICE_URL__: JSON.stringify(serviceUrl),
      __WEB_URL__: JSON.stringify(webUrl),
      __APP_VERSION__: JSON.stringify(testing ? '0.0.0' : version()),
    },
    build: {
      outDir: process.env.QUORVANE_WEB_OUT ?? 'dist',
      emptyOutDir: true,
      rollupOptions: {
        input: {
          login: resolve(__dirname, 'login.html'),
          permissions: resolve(__dirname, 'permissions.html'),
          island: resolve(__dirname, 'island.html'),
          chat: resolve(__dirname, 'chat.html'),
          index: resolve(__dirname, 'index.html'),
        },
      },
    },
    test: {
      environment: 'node',
      include: ['src/**/*.test.{ts,tsx}', 'tests/**/*.test.{ts,tsx}'],
    },
  };
});
