import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import { licenceNotices } from '../scripts/licence-notices.mjs';

// The output must fit the server's content security policy: scripts and styles only as
// files of its own origin, nothing inline. The build embeds the folder KORVEL_OUT_DIR names.
export default defineConfig({
  base: '/',
  plugins: [react(), licenceNotices()],
  build: {
    outDir: process.env.KORVEL_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: 'node',
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
  },
});
