import { cleanup } from '@testing-library/svelte';
import { afterEach, vi } from 'vitest';
import { setShell } from '../src/lib/shell';
import { resetPage } from '../src/lib/state.svelte';

afterEach(() => {
  cleanup();
  resetPage();
  setShell(null);
  localStorage.clear();
  document.documentElement.className = '';
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});
