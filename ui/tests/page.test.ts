import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  applyTheme,
  initialSidebarOpen,
  initialSidebarTab,
  isSuppressedKey,
  startPage,
} from '../src/lib/page';
import { page } from '../src/lib/state.svelte';
import { FakeShell, flush, installFake } from './fake-shell';

let shell: FakeShell;

beforeEach(() => {
  shell = installFake();
});

describe('stored sidebar state', () => {
  it.each([
    [null, true],
    ['false', false],
    ['true', true],
    ['False', true],
    ['', true],
    ['0', true],
  ])('sidebarOpen %j starts open=%s', (stored, open) => {
    if (stored !== null) localStorage.setItem('sidebarOpen', stored);
    expect(initialSidebarOpen()).toBe(open);
  });

  it.each([
    [null, 'history'],
    ['', 'history'],
    ['history', 'history'],
    ['ingest', 'ingest'],
    ['other', 'other'],
  ])('sidebarActiveTab %j starts on %j', (stored, tab) => {
    if (stored !== null) localStorage.setItem('sidebarActiveTab', stored);
    expect(initialSidebarTab()).toBe(tab);
  });
});

describe('suppressed keys', () => {
  it.each([
    [{ key: 'F5' }, true],
    [{ key: 'F7' }, true],
    [{ key: 'r', ctrlKey: true }, true],
    [{ key: 'R', ctrlKey: true, shiftKey: true }, false],
    [{ key: 'r' }, false],
    [{ key: 'F6' }, false],
    [{ key: 'a', ctrlKey: true }, false],
    [{ key: 'Enter' }, false],
  ])('%j suppressed=%s', (init, suppressed) => {
    expect(isSuppressedKey(new KeyboardEvent('keydown', init))).toBe(suppressed);
  });
});

describe('page start', () => {
  it('applies and follows the theme, fetches the counts and installs the listeners', async () => {
    shell.currentTheme = 'dark';
    shell.answers.set('index_stats', { total_chunks: 3, by_source_type: [['md', 3]] });
    const stop = startPage();
    await flush();
    const root = document.documentElement;
    expect(root.classList.contains('dark')).toBe(true);
    expect(page.indexStats.total_chunks).toBe(3);
    shell.changeTheme('light');
    expect(root.classList.contains('dark')).toBe(false);

    const f5 = new KeyboardEvent('keydown', { key: 'F5', cancelable: true, bubbles: true });
    document.body.dispatchEvent(f5);
    expect(f5.defaultPrevented).toBe(true);
    const typing = new KeyboardEvent('keydown', { key: 'a', cancelable: true, bubbles: true });
    document.body.dispatchEvent(typing);
    expect(typing.defaultPrevented).toBe(false);
    const menu = new MouseEvent('contextmenu', { cancelable: true, bubbles: true });
    document.body.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);

    stop();
    shell.changeTheme('dark');
    expect(root.classList.contains('dark')).toBe(false);
  });

  it.each([
    ['dark', true],
    ['light', false],
    ['Dark', false],
  ])('theme %j sets dark=%s', (theme, dark) => {
    document.documentElement.classList.add('dark');
    applyTheme(theme);
    expect(document.documentElement.classList.contains('dark')).toBe(dark);
  });
});

describe('link handler', () => {
  function clickLink(href: string, inner = false): { prevented: boolean; reached: boolean } {
    document.body.innerHTML = `<p><a href="${href}"><strong>text</strong></a></p>`;
    let reached = false;
    let prevented = false;
    const link = document.querySelector('a')!;
    link.addEventListener('click', (e) => {
      reached = true;
      prevented = e.defaultPrevented;
      e.preventDefault(); // the test document cannot navigate
    });
    const target = inner ? document.querySelector('strong')! : link;
    const event = new MouseEvent('click', { cancelable: true, bubbles: true });
    target.dispatchEvent(event);
    return { prevented: reached ? prevented : event.defaultPrevented, reached };
  }

  it.each([
    ['https://example.com/a', false, true],
    ['http://example.com/', true, true],
    ['mailto:a@b.c', false, false],
    ['docs/a.md', false, false],
    ['#top', false, false],
    ['HTTPS://EXAMPLE.COM', false, false],
  ])('%s (click on inner text: %s) goes to the browser: %s', async (href, inner, external) => {
    const stop = startPage();
    const { prevented, reached } = clickLink(href, inner);
    expect(prevented).toBe(external);
    expect(reached).toBe(!external);
    expect(shell.opened).toEqual(external ? [href] : []);
    stop();
    document.body.innerHTML = '';
  });

  it('logs a failure to open the browser', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.openError = 'Operation not supported';
    const stop = startPage();
    clickLink('https://example.com/');
    await flush();
    expect(log).toHaveBeenCalledWith('Failed to open link:', 'Operation not supported');
    stop();
    document.body.innerHTML = '';
  });
});

describe('routing', () => {
  it.each(['/', '/index.html', '/docs/a.md', '/x/y?z=1'])('%s shows the one page', async (path) => {
    const { reroute } = await import('../src/hooks');
    const url = new URL(path, 'app://localhost');
    expect(reroute({ url, fetch } as Parameters<typeof reroute>[0])).toBe('/');
  });
});
