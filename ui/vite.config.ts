import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [sveltekit(), svelteTesting()],
  build: {
    // The page is embedded in the executable: no inline data URLs, nothing to split for.
    assetsInlineLimit: 0,
  },
  // The Markdown worker is started as a module.
  worker: { format: 'es' },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    setupFiles: ['tests/setup.ts'],
    env: { TZ: 'Asia/Tokyo' },
    // The tests run on clocks of their own; this only bounds a test on a machine busy with
    // the rest of the suite (CTest runs them beside everything else).
    testTimeout: 60_000,
  },
});
