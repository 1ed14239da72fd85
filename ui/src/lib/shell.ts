// The page reaches the back end only through the shell's page API (window.vellShell).
// Tests put a fake in its place with setShell.

export type Theme = 'light' | 'dark';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface DialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: DialogFilter[];
}

export interface ShellEvent {
  event: string;
  payload: unknown;
}

export interface VellShell {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<() => void>;
  openDialog(opts: DialogOptions): Promise<string | string[] | null>;
  openUrl(url: string): Promise<void>;
  theme(): Promise<Theme>;
  onThemeChanged(handler: (theme: Theme) => void): () => void;
}

let replacement: VellShell | null = null;

export function setShell(shell: VellShell | null): void {
  replacement = shell;
}

export function shell(): VellShell {
  return replacement ?? window.vellShell;
}

export function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  // A missing page API (the page opened outside the window) rejects like a failed command.
  try {
    return shell().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The text of a rejection: the back end rejects with its error string. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
