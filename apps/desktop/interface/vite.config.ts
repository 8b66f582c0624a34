import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));

// The simulated back end exists for the dev server, the browser tests and the unit tests only.
// A production build sets the flag to false, so the double and every demonstration datum are
// dropped from the bundle and a page without the shell shows the "bridge unavailable" screen.
export default defineConfig(({ mode }) => ({
  root: here,
  base: './',
  plugins: [react(), tailwindcss()],
  define: {
    __KT_SIMULATED__: JSON.stringify(mode !== 'production'),
  },
  build: {
    outDir: fileURLToPath(new URL('../dist', import.meta.url)),
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1200,
  },
  optimizeDeps: {
    include: ['react', 'react-dom', 'react-dom/client', 'react/jsx-runtime', 'motion/react'],
  },
  test: {
    environment: 'node',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    benchmark: { include: ['tests/bench/**/*.bench.{ts,tsx}'] },
    setupFiles: ['tests/unit/setup.ts'],
  },
}));
