// The page's actions. Each runs to its end even when another starts meanwhile; they
// interleave only where they wait for a command.
import { focusMessageBox } from './focus';
import { makeSessionId, parseExtensions } from './format';
import { errorText, invoke, shell } from './shell';
import { page } from './state.svelte';
import type {
  Conversation,
  HistoryRow,
  IndexStats,
  IngestSummary,
  StreamTokenPayload,
} from './types';

export const ERROR_MS = 5000;

/** Shows a banner text for five seconds. Timers are never cancelled: an earlier one also
 * clears a later text when it fires. */
export function showError(text: string): void {
  page.errorMessage = text;
  setTimeout(() => {
    page.errorMessage = '';
  }, ERROR_MS);
}

async function loadSessions(): Promise<void> {
  page.sessions = await invoke<HistoryRow[]>('load_history');
}

export async function refreshSessions(): Promise<void> {
  try {
    await loadSessions();
  } catch (e) {
    showError(`Failed to load sessions: ${errorText(e)}`);
  }
}

async function saveActive(): Promise<void> {
  if (page.activeSession) await invoke('save_session', { sessionId: page.activeSession });
}

export async function selectSession(id: string): Promise<void> {
  try {
    await saveActive();
  } catch (e) {
    console.error('Failed to save session:', e);
  }
  page.activeSession = id;
  try {
    const conversation = await invoke<Conversation>('load_conversation', { sessionId: id });
    page.messages = conversation.messages.map(({ role, content, created_at }) => ({
      role,
      content,
      created_at,
    }));
  } catch (e) {
    showError(`Failed to load conversation: ${errorText(e)}`);
    page.messages = [];
  }
  await focusMessageBox();
}

/** The ids a new conversation must not take: the active one and the listed ones. */
function takenIds(): Set<string> {
  const taken = new Set(page.sessions.map((row) => row.session_id));
  if (page.activeSession) taken.add(page.activeSession);
  return taken;
}

/** A new conversation's id, clear of the active, listed and open conversations' ids. */
async function newSessionId(): Promise<string> {
  const taken = takenIds();
  try {
    const open = await invoke<{ session_id: string }[]>('list_sessions');
    for (const row of open) taken.add(row.session_id);
  } catch (e) {
    console.error('Failed to list open sessions:', e);
  }
  return makeSessionId(new Date(), taken);
}

export async function startNewConversation(): Promise<void> {
  if (page.activeSession) {
    try {
      await saveActive();
      await refreshSessions();
    } catch (e) {
      console.error('Failed to save session:', e);
    }
  }
  page.activeSession = await newSessionId();
  page.messages = [];
  page.errorMessage = '';
  await focusMessageBox();
}

export async function deleteSession(id: string): Promise<void> {
  try {
    await invoke('delete_session', { sessionId: id });
    await loadSessions();
  } catch (e) {
    showError(`Failed to delete session: ${errorText(e)}`);
    return;
  }
  if (id === page.activeSession) void startNewConversation();
}

function dropStreaming(): void {
  page.messages = page.messages.filter((m) => !m.streaming);
}

/** Asks one question in the active conversation (a new one when none is active) and shows
 * the answer as its pieces arrive. */
export async function sendMessage(text: string): Promise<void> {
  if (text.trim() === '') return;
  const id = page.activeSession ?? makeSessionId(new Date(), takenIds());
  page.activeSession = id;
  const useVell = page.useVell;
  page.messages.push({ role: 'user', content: text, created_at: new Date().toISOString() });
  page.isLoading = true;
  page.errorMessage = '';
  page.messages.push({
    role: 'assistant',
    content: '',
    created_at: new Date().toISOString(),
    streaming: true,
  });
  try {
    const unlisten = await shell().listen('stream_token', (e) => {
      const piece = e.payload as StreamTokenPayload | null;
      if (!piece || piece.session_id !== id) return;
      const last = page.messages[page.messages.length - 1];
      if (last?.streaming) last.content += piece.token;
    });
    try {
      await invoke('chat', { sessionId: id, message: text, useVell });
    } finally {
      unlisten();
    }
    const last = page.messages[page.messages.length - 1];
    if (last?.streaming) delete last.streaming;
    await refreshSessions();
  } catch (e) {
    showError(`Failed to send message: ${errorText(e)}`);
    dropStreaming();
  } finally {
    page.isLoading = false;
  }
}

export async function refreshIndexStats(): Promise<void> {
  try {
    page.indexStats = await invoke<IndexStats>('index_stats');
  } catch (e) {
    console.error('Failed to load index stats:', e);
  }
}

export async function runIngest(path: string, extensions: string[] | null): Promise<IngestSummary> {
  page.isIngesting = true;
  page.errorMessage = '';
  try {
    const summary = await invoke<IngestSummary>('ingest', { path, extensions });
    await refreshIndexStats();
    return summary;
  } catch (e) {
    showError(`Ingest failed: ${errorText(e)}`);
    throw e;
  } finally {
    page.isIngesting = false;
  }
}

export async function resetIndex(): Promise<void> {
  try {
    await invoke('reset_index');
    await refreshIndexStats();
  } catch (e) {
    showError(`Reset failed: ${errorText(e)}`);
    throw e;
  }
}

export type PanelResult = { ok: boolean; message: string } | null;

/** The index panel's run: the panel's result line, or undefined when nothing runs. */
export async function runPanelIngest(
  path: string,
  filter: string,
): Promise<PanelResult | undefined> {
  const trimmed = path.trim();
  if (trimmed === '' || page.isIngesting) return undefined;
  try {
    const summary = await runIngest(trimmed, parseExtensions(filter));
    return {
      ok: true,
      message: `完了: ${summary.files_processed} ファイル / ${summary.total_chunks} チャンク`,
    };
  } catch (e) {
    return { ok: false, message: `エラー: ${errorText(e)}` };
  }
}

export async function runPanelReset(): Promise<PanelResult> {
  try {
    await resetIndex();
    return { ok: true, message: 'インデックスをリセットしました' };
  } catch (e) {
    return { ok: false, message: `リセット失敗: ${errorText(e)}` };
  }
}

/** The native open dialog for the index path; null when cancelled or failed. */
export async function choosePath(directory: boolean): Promise<string | null> {
  try {
    const chosen = await shell().openDialog(
      directory
        ? { directory: true, multiple: false, title: 'インデックス対象フォルダを選択' }
        : {
            directory: false,
            multiple: false,
            title: 'インデックス対象ファイルを選択',
            filters: [
              { name: 'Documents', extensions: ['pdf', 'md', 'txt', 'html', 'csv', 'xlsx'] },
              { name: 'All Files', extensions: ['*'] },
            ],
          },
    );
    if (Array.isArray(chosen)) return chosen[0] ?? null;
    return chosen;
  } catch (e) {
    console.error('Failed to open dialog:', e);
    return null;
  }
}
