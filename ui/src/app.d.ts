import type { VellShell } from '$lib/shell';

declare global {
  interface Window {
    vellShell: VellShell;
  }
}

export {};
