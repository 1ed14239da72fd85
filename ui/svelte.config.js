import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

const out = process.env.VELL_PAGE_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    // One client-rendered page: the shell serves index.html for every path. The CMake build
    // puts the output into its own build directory.
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
    // The page is served from the shell's own origin; absolute asset paths work from any URL.
    paths: { relative: false },
  },
};
