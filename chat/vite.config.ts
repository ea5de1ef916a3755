import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import { licenceNoticesModule } from '../scripts/licence-notices.mjs';

// The output must fit the window's content security policy: scripts and styles only as files
// of the page's own origin, nothing inline. The build embeds the folder KORVEL_OUT_DIR names.
export default defineConfig({
  base: '/',
  plugins: [react(), licenceNoticesModule()],
  build: {
    outDir: process.env.KORVEL_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    environment: 'node',
    include: ['tests/**/*.test.ts'],
  },
});
