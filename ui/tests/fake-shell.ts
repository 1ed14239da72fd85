// A page API that answers commands from a table and records every call.
import {
  setShell,
  type DialogOptions,
  type ShellEvent,
  type Theme,
  type VellShell,
} from '../src/lib/shell';

type Answer = unknown | ((args: Record<string, unknown> | undefined) => unknown);

export interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

export class FakeShell implements VellShell {
  calls: Call[] = [];
  answers = new Map<string, Answer>();
  failures = new Map<string, string>();
  pending = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  held = new Set<string>();
  listeners = new Map<string, Set<(e: ShellEvent) => void>>();
  listenError: string | null = null;
  dialogAnswer: string | string[] | null = null;
  dialogError: string | null = null;
  dialogs: DialogOptions[] = [];
  opened: string[] = [];
  openError: string | null = null;
  currentTheme: Theme = 'light';
  themeHandlers = new Set<(t: Theme) => void>();

  constructor() {
    this.answers.set('load_history', []);
    this.answers.set('list_sessions', []);
    this.answers.set('index_stats', { total_chunks: 0, by_source_type: [] });
    this.answers.set('save_session', null);
    this.answers.set('delete_session', true);
    this.answers.set('reset_index', null);
    this.answers.set('chat', 'answer');
  }

  /** Commands named here wait until settle() is called. */
  hold(cmd: string): this {
    this.held.add(cmd);
    return this;
  }

  settle(cmd: string, error?: string): void {
    const p = this.pending.get(cmd);
    if (!p) throw new Error(`no pending ${cmd}`);
    this.pending.delete(cmd);
    if (error === undefined) p.resolve(this.answer(cmd, undefined));
    else p.reject(error);
  }

  private answer(cmd: string, args: Record<string, unknown> | undefined): unknown {
    const a = this.answers.get(cmd);
    return typeof a === 'function' ? (a as (x: unknown) => unknown)(args) : a;
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    if (this.held.has(cmd)) {
      return new Promise((resolve, reject) => this.pending.set(cmd, { resolve, reject }));
    }
    const failure = this.failures.get(cmd);
    if (failure !== undefined) return Promise.reject(failure);
    return Promise.resolve(this.answer(cmd, args));
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  listen(event: string, handler: (e: ShellEvent) => void): Promise<() => void> {
    if (this.listenError !== null) return Promise.reject(this.listenError);
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => set.delete(handler));
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h({ event, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  openDialog(opts: DialogOptions): Promise<string | string[] | null> {
    this.dialogs.push(opts);
    if (this.dialogError !== null) return Promise.reject(this.dialogError);
    return Promise.resolve(this.dialogAnswer);
  }

  openUrl(url: string): Promise<void> {
    this.opened.push(url);
    return this.openError === null ? Promise.resolve() : Promise.reject(this.openError);
  }

  theme(): Promise<Theme> {
    return Promise.resolve(this.currentTheme);
  }

  onThemeChanged(handler: (t: Theme) => void): () => void {
    this.themeHandlers.add(handler);
    return () => this.themeHandlers.delete(handler);
  }

  changeTheme(t: Theme): void {
    this.currentTheme = t;
    for (const h of this.themeHandlers) h(t);
  }
}

export function installFake(): FakeShell {
  const fake = new FakeShell();
  setShell(fake);
  return fake;
}

/** Lets every settled promise run its continuations. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 50; i++) await Promise.resolve();
}
