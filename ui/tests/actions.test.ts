import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  choosePath,
  deleteSession,
  refreshIndexStats,
  refreshSessions,
  resetIndex,
  runIngest,
  runPanelIngest,
  runPanelReset,
  selectSession,
  showError,
  startNewConversation,
} from '../src/lib/actions';
import { page } from '../src/lib/state.svelte';
import { FakeShell, flush, installFake } from './fake-shell';

const ROWS = [
  { session_id: '20260115_093005', title: 'Greeting', path: '/h/20260115_093005_Greeting.json' },
  { session_id: '20260114_080000', title: '', path: '/h/20260114_080000_.json' },
];

const CONVERSATION = {
  id: '20260115_093005',
  title: 'Greeting',
  summary: null,
  messages: [
    { role: 'user', content: 'hi', created_at: '1768437005', extra: 1 },
    { role: 'assistant', content: 'hello', created_at: '1768437006' },
  ],
  created_at: '1768437005',
  updated_at: '1768437006',
};

let shell: FakeShell;
let consoleError: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  shell = installFake();
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('showError', () => {
  it('clears its text after five seconds', () => {
    vi.useFakeTimers();
    showError('one');
    expect(page.errorMessage).toBe('one');
    vi.advanceTimersByTime(4999);
    expect(page.errorMessage).toBe('one');
    vi.advanceTimersByTime(1);
    expect(page.errorMessage).toBe('');
  });

  it("lets an earlier timer clear a later text at the earlier one's mark", () => {
    vi.useFakeTimers();
    showError('first');
    vi.advanceTimersByTime(3000);
    showError('second');
    expect(page.errorMessage).toBe('second');
    vi.advanceTimersByTime(2000);
    expect(page.errorMessage).toBe('');
    page.errorMessage = 'set by hand';
    vi.advanceTimersByTime(3000);
    expect(page.errorMessage).toBe('');
  });
});

describe('refreshSessions', () => {
  it('stores the rows', async () => {
    shell.answers.set('load_history', ROWS);
    await refreshSessions();
    expect(page.sessions).toEqual(ROWS);
    expect(shell.calls).toEqual([{ cmd: 'load_history', args: undefined }]);
  });

  it('shows a failure and keeps the rows', async () => {
    page.sessions = ROWS;
    shell.failures.set('load_history', 'disk gone');
    await refreshSessions();
    expect(page.sessions).toEqual(ROWS);
    expect(page.errorMessage).toBe('Failed to load sessions: disk gone');
  });
});

describe('selectSession', () => {
  it('saves the active conversation, then loads the chosen one', async () => {
    page.activeSession = 'old';
    shell.answers.set('load_conversation', CONVERSATION);
    await selectSession('20260115_093005');
    expect(shell.calls).toEqual([
      { cmd: 'save_session', args: { sessionId: 'old' } },
      { cmd: 'load_conversation', args: { sessionId: '20260115_093005' } },
    ]);
    expect(page.activeSession).toBe('20260115_093005');
    expect(page.messages).toEqual([
      { role: 'user', content: 'hi', created_at: '1768437005' },
      { role: 'assistant', content: 'hello', created_at: '1768437006' },
    ]);
  });

  it('saves nothing without an active conversation and does not reload the list', async () => {
    shell.answers.set('load_conversation', CONVERSATION);
    await selectSession('x');
    expect(shell.commands()).toEqual(['load_conversation']);
  });

  it('goes on when the save fails, logging it', async () => {
    page.activeSession = 'old';
    shell.failures.set('save_session', 'read-only');
    shell.answers.set('load_conversation', CONVERSATION);
    await selectSession('new');
    expect(consoleError).toHaveBeenCalledWith('Failed to save session:', 'read-only');
    expect(page.messages).toHaveLength(2);
    expect(page.errorMessage).toBe('');
  });

  it('sets the active id before loading', async () => {
    shell.hold('load_conversation');
    const done = selectSession('next');
    await flush();
    expect(page.activeSession).toBe('next');
    shell.answers.set('load_conversation', CONVERSATION);
    shell.settle('load_conversation');
    await done;
  });

  it('shows a failed load with an empty chat and keeps the id', async () => {
    page.messages = [{ role: 'user', content: 'old', created_at: '' }];
    shell.failures.set('load_conversation', 'Session not found: gone');
    await selectSession('gone');
    expect(page.activeSession).toBe('gone');
    expect(page.messages).toEqual([]);
    expect(page.errorMessage).toBe('Failed to load conversation: Session not found: gone');
  });

  it('saves and reloads the conversation that is already active', async () => {
    page.activeSession = 'same';
    shell.answers.set('load_conversation', CONVERSATION);
    await selectSession('same');
    expect(shell.calls).toEqual([
      { cmd: 'save_session', args: { sessionId: 'same' } },
      { cmd: 'load_conversation', args: { sessionId: 'same' } },
    ]);
  });
});

describe('startNewConversation', () => {
  it('saves the active one, reloads the list and starts an empty one', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 0, 15, 9, 30, 5));
    page.activeSession = 'old';
    page.messages = [{ role: 'user', content: 'x', created_at: '' }];
    page.errorMessage = 'stale';
    shell.answers.set('load_history', ROWS);
    await startNewConversation();
    expect(shell.calls).toEqual([
      { cmd: 'save_session', args: { sessionId: 'old' } },
      { cmd: 'load_history', args: undefined },
      { cmd: 'list_sessions', args: undefined },
    ]);
    expect(page.sessions).toEqual(ROWS);
    // The listed conversation of this second keeps its id; the new one takes the next.
    expect(page.activeSession).toBe('20260115_093006');
    expect(page.messages).toEqual([]);
    expect(page.errorMessage).toBe('');
  });

  it('saves nothing without an active conversation', async () => {
    await startNewConversation();
    expect(shell.commands()).toEqual(['list_sessions']);
    expect(page.activeSession).toMatch(/^\d{8}_\d{6}$/);
  });

  it.each([
    ['the active one', '20260115_093005', [], []],
    ['a listed one', 'other', ['20260115_093005', '20260115_093006'], []],
    ['an open one', 'other', [], ['20260115_093005']],
    ['all three', '20260115_093005', ['20260115_093006'], ['20260115_093007']],
  ])("takes the next free second when this second's id is %s", async (_, active, listed, open) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 0, 15, 9, 30, 5));
    page.activeSession = active;
    shell.answers.set(
      'load_history',
      listed.map((id) => ({ session_id: id, title: 't', path: `/h/${id}_t.json` })),
    );
    shell.answers.set(
      'list_sessions',
      open.map((id) => ({ session_id: id, title: null, turn_count: 0 })),
    );
    await startNewConversation();
    const taken = new Set([active, ...listed, ...open]);
    let expected = 5;
    while (taken.has(`20260115_0930${String(expected).padStart(2, '0')}`)) expected++;
    expect(page.activeSession).toBe(`20260115_0930${String(expected).padStart(2, '0')}`);
  });

  it('only logs a failed save and still starts', async () => {
    page.activeSession = 'old';
    shell.failures.set('save_session', 'no dir');
    await startNewConversation();
    expect(consoleError).toHaveBeenCalledWith('Failed to save session:', 'no dir');
    expect(shell.commands()).toEqual(['save_session', 'list_sessions']);
    expect(page.activeSession).not.toBe('old');
    expect(page.errorMessage).toBe('');
  });
});

describe('deleteSession', () => {
  it('deletes, reloads and leaves another conversation alone', async () => {
    page.activeSession = 'kept';
    page.messages = [{ role: 'user', content: 'x', created_at: '' }];
    shell.answers.set('load_history', ROWS);
    await deleteSession('other');
    await flush();
    expect(shell.calls).toEqual([
      { cmd: 'delete_session', args: { sessionId: 'other' } },
      { cmd: 'load_history', args: undefined },
    ]);
    expect(page.activeSession).toBe('kept');
    expect(page.messages).toHaveLength(1);
  });

  it('starts a new conversation when the active one is deleted', async () => {
    page.activeSession = 'gone';
    page.messages = [{ role: 'user', content: 'x', created_at: '' }];
    await deleteSession('gone');
    await flush();
    expect(shell.commands()).toEqual([
      'delete_session',
      'load_history',
      'save_session',
      'load_history',
      'list_sessions',
    ]);
    expect(page.activeSession).not.toBe('gone');
    expect(page.messages).toEqual([]);
  });

  it.each(['delete_session', 'load_history'])('shows a failure of %s', async (cmd) => {
    page.activeSession = 'gone';
    shell.failures.set(cmd, 'broken');
    await deleteSession('gone');
    await flush();
    expect(page.errorMessage).toBe('Failed to delete session: broken');
    expect(page.activeSession).toBe('gone');
  });
});

describe('index actions', () => {
  const STATS = {
    total_chunks: 8,
    by_source_type: [
      ['text', 5],
      ['pdf', 3],
    ],
  };

  it('refreshIndexStats stores the result, a failure is only logged', async () => {
    shell.answers.set('index_stats', STATS);
    await refreshIndexStats();
    expect(page.indexStats).toEqual(STATS);
    shell.failures.set('index_stats', 'locked');
    await refreshIndexStats();
    expect(page.indexStats).toEqual(STATS);
    expect(consoleError).toHaveBeenCalledWith('Failed to load index stats:', 'locked');
    expect(page.errorMessage).toBe('');
  });

  it('runIngest marks the run, ingests and refreshes the counts', async () => {
    page.errorMessage = 'stale';
    shell.hold('ingest');
    shell.answers.set('ingest', { total_chunks: 8, files_processed: 2 });
    shell.answers.set('index_stats', STATS);
    const run = runIngest('/docs', ['md']);
    await flush();
    expect(page.isIngesting).toBe(true);
    expect(page.errorMessage).toBe('');
    shell.settle('ingest');
    await expect(run).resolves.toEqual({ total_chunks: 8, files_processed: 2 });
    expect(shell.calls).toEqual([
      { cmd: 'ingest', args: { path: '/docs', extensions: ['md'] } },
      { cmd: 'index_stats', args: undefined },
    ]);
    expect(page.isIngesting).toBe(false);
    expect(page.indexStats).toEqual(STATS);
  });

  it('runIngest shows and passes on a failure without fetching the counts', async () => {
    shell.failures.set('ingest', 'Path not found: /x');
    await expect(runIngest('/x', null)).rejects.toBe('Path not found: /x');
    expect(page.errorMessage).toBe('Ingest failed: Path not found: /x');
    expect(page.isIngesting).toBe(false);
    expect(shell.commands()).toEqual(['ingest']);
  });

  it('resetIndex resets and refreshes; a failure is shown and passed on', async () => {
    await resetIndex();
    expect(shell.commands()).toEqual(['reset_index', 'index_stats']);
    shell.failures.set('reset_index', 'Failed to clear DB: locked');
    await expect(resetIndex()).rejects.toBe('Failed to clear DB: locked');
    expect(page.errorMessage).toBe('Reset failed: Failed to clear DB: locked');
  });
});

describe('index panel runs', () => {
  it.each([
    ['', ''],
    ['   ', 'md'],
  ])('a blank path %j runs nothing', async (path, filter) => {
    expect(await runPanelIngest(path, filter)).toBeUndefined();
    expect(shell.calls).toEqual([]);
  });

  it('runs nothing while another run is going', async () => {
    page.isIngesting = true;
    expect(await runPanelIngest('/docs', '')).toBeUndefined();
    expect(shell.calls).toEqual([]);
  });

  it.each([
    ['', null],
    [' .MD , txt', ['MD', 'txt']],
    ['md,,txt', ['md', '', 'txt']],
  ])('sends the trimmed path with the filter %j', async (filter, extensions) => {
    shell.answers.set('ingest', { total_chunks: 12, files_processed: 3 });
    const result = await runPanelIngest('  /docs  ', filter);
    expect(shell.calls[0]).toEqual({ cmd: 'ingest', args: { path: '/docs', extensions } });
    expect(result).toEqual({ ok: true, message: '完了: 3 ファイル / 12 チャンク' });
  });

  it('reports a failed run', async () => {
    shell.failures.set('ingest', 'boom');
    expect(await runPanelIngest('/docs', '')).toEqual({ ok: false, message: 'エラー: boom' });
  });

  it('reports a reset and a failed reset', async () => {
    expect(await runPanelReset()).toEqual({ ok: true, message: 'インデックスをリセットしました' });
    shell.failures.set('reset_index', 'Failed to clear DB: x');
    expect(await runPanelReset()).toEqual({
      ok: false,
      message: 'リセット失敗: Failed to clear DB: x',
    });
  });
});

describe('choosePath', () => {
  it('asks for a folder', async () => {
    shell.dialogAnswer = '/home/me/docs';
    expect(await choosePath(true)).toBe('/home/me/docs');
    expect(shell.dialogs).toEqual([
      { directory: true, multiple: false, title: 'インデックス対象フォルダを選択' },
    ]);
  });

  it('asks for a file with the document filters', async () => {
    shell.dialogAnswer = ['/a.pdf'];
    expect(await choosePath(false)).toBe('/a.pdf');
    expect(shell.dialogs).toEqual([
      {
        directory: false,
        multiple: false,
        title: 'インデックス対象ファイルを選択',
        filters: [
          { name: 'Documents', extensions: ['pdf', 'md', 'txt', 'html', 'csv', 'xlsx'] },
          { name: 'All Files', extensions: ['*'] },
        ],
      },
    ]);
  });

  it('gives null when cancelled or failed', async () => {
    expect(await choosePath(true)).toBeNull();
    shell.dialogError = 'no portal';
    expect(await choosePath(true)).toBeNull();
    expect(consoleError).toHaveBeenCalledWith('Failed to open dialog:', 'no portal');
  });
});
