// Page start: theme, document listeners and the sidebar's stored state.
import { refreshIndexStats } from './actions';
import { shell, type Theme } from './shell';

export function applyTheme(theme: Theme | string): void {
  document.documentElement.classList.toggle('dark', theme === 'dark');
}

/** Links to the web go to the default browser; the page itself never navigates away. */
export function onDocumentClick(e: MouseEvent): void {
  const target = e.target;
  if (!(target instanceof Element)) return;
  const link = target.closest('a[href]');
  const href = link?.getAttribute('href') ?? '';
  if (!href.startsWith('http://') && !href.startsWith('https://')) return;
  e.preventDefault();
  e.stopPropagation();
  shell()
    .openUrl(href)
    .catch((err) => console.error('Failed to open link:', err));
}

export function onContextMenu(e: Event): void {
  e.preventDefault();
  e.stopPropagation();
}

/** Reload keys (F5, Ctrl+r) and caret browsing (F7) do nothing in the app window. */
export function isSuppressedKey(e: KeyboardEvent): boolean {
  return e.key === 'F5' || e.key === 'F7' || (e.ctrlKey && e.key === 'r');
}

export function onKeyDown(e: KeyboardEvent): void {
  if (!isSuppressedKey(e)) return;
  e.preventDefault();
  e.stopPropagation();
}

/** Runs once when the page root is first shown; the returned function undoes it. */
export function startPage(): () => void {
  const s = shell();
  s.theme().then(applyTheme, (e) => console.error('Failed to get theme:', e));
  const stopTheme = s.onThemeChanged(applyTheme);
  void refreshIndexStats();
  document.addEventListener('click', onDocumentClick, true);
  document.addEventListener('contextmenu', onContextMenu);
  document.addEventListener('keydown', onKeyDown);
  return () => {
    stopTheme();
    document.removeEventListener('click', onDocumentClick, true);
    document.removeEventListener('contextmenu', onContextMenu);
    document.removeEventListener('keydown', onKeyDown);
  };
}

export type SidebarTab = 'history' | string;

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function store(key: 'sidebarOpen' | 'sidebarActiveTab', value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    console.error('Failed to store setting:', e);
  }
}

/** Open unless the stored value is exactly "false". */
export function initialSidebarOpen(): boolean {
  return read('sidebarOpen') !== 'false';
}

/** The stored tab; "history" when absent or empty. */
export function initialSidebarTab(): SidebarTab {
  return read('sidebarActiveTab') || 'history';
}
