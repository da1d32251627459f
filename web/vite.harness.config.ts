import { resolve } from 'node:path';
import { defineConfig } from 'vite';

// The browser tests' page: the client's own modules and worklet, built as the client is, into
// the directory the test names.
export default defineConfig({
  root: resolve(import.meta.dirname, 'tests/browser'),
  base: './',
  build: {
    outDir: process.env.HARNESS_OUT_DIR ?? resolve(import.meta.dirname, 'tests/browser/dist'),
    emptyOutDir: true,
    target: 'es2022',
    rollupOptions: { input: { index: resolve(import.meta.dirname, 'tests/browser/harness.html') } },
  },
});
