import { beforeEach, describe, expect, it, vi } from 'vitest';
import { sendMessage } from '../src/lib/actions';
import { page } from '../src/lib/state.svelte';
import { FakeShell, flush, installFake } from './fake-shell';

let shell: FakeShell;

beforeEach(() => {
  shell = installFake();
  shell.hold('chat');
});

function piece(session_id: string, token: string) {
  shell.emit('stream_token', { session_id, token });
}

describe('sendMessage', () => {
  it('does nothing for blank text', async () => {
    await sendMessage('  \n ');
    expect(shell.calls).toEqual([]);
    expect(page.messages).toEqual([]);
    expect(page.activeSession).toBeNull();
  });

  it('streams the pieces of its own session into the reply', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2026-01-15T00:30:05.123Z'));
    page.useVell = false;
    shell.answers.set('load_history', [{ session_id: 'x', title: 't', path: 'p' }]);
    const done = sendMessage('質問です');
    await flush();
    const id = page.activeSession!;
    expect(id).toBe('20260115_093005');
    expect(page.isLoading).toBe(true);
    expect(shell.calls).toEqual([
      { cmd: 'chat', args: { sessionId: id, message: '質問です', useVell: false } },
    ]);
    piece(id, '# Title\n');
    piece('20990101_000000', 'other session');
    piece(id, '');
    piece(id, '**bold**');
    expect(page.messages).toEqual([
      { role: 'user', content: '質問です', created_at: '2026-01-15T00:30:05.123Z' },
      {
        role: 'assistant',
        content: '# Title\n**bold**',
        created_at: '2026-01-15T00:30:05.123Z',
        streaming: true,
      },
    ]);
    shell.settle('chat');
    await done;
    expect(page.messages[1]).toEqual({
      role: 'assistant',
      content: '# Title\n**bold**',
      created_at: '2026-01-15T00:30:05.123Z',
    });
    expect(shell.commands()).toEqual(['chat', 'load_history']);
    expect(page.sessions).toHaveLength(1);
    expect(page.isLoading).toBe(false);
    expect(shell.listenerCount('stream_token')).toBe(0);
    piece(id, 'late');
    expect(page.messages[1].content).toBe('# Title\n**bold**');
  });

  it('continues the active conversation and clears the banner', async () => {
    page.activeSession = 'active';
    page.errorMessage = 'old';
    const done = sendMessage('q');
    await flush();
    expect(page.errorMessage).toBe('');
    expect(shell.calls[0].args).toEqual({ sessionId: 'active', message: 'q', useVell: true });
    shell.settle('chat');
    await done;
  });

  it('drops pieces once the last item no longer streams', async () => {
    page.activeSession = 's';
    const done = sendMessage('q');
    await flush();
    piece('s', 'a');
    page.messages = []; // a switch to another conversation
    piece('s', 'b');
    expect(page.messages).toEqual([]);
    shell.settle('chat');
    await done;
  });

  it('removes the partial reply on failure and keeps the question', async () => {
    vi.useFakeTimers();
    page.activeSession = 's';
    const done = sendMessage('q');
    await vi.advanceTimersByTimeAsync(0);
    piece('s', 'partial ');
    piece('s', 'answer');
    shell.settle('chat', 'LLM error: HTTP 500');
    await done;
    expect(page.messages.map((m) => [m.role, m.content])).toEqual([['user', 'q']]);
    expect(page.errorMessage).toBe('Failed to send message: LLM error: HTTP 500');
    expect(page.isLoading).toBe(false);
    expect(shell.listenerCount('stream_token')).toBe(0);
    expect(shell.commands()).toEqual(['chat']);
    vi.advanceTimersByTime(5000);
    expect(page.errorMessage).toBe('');
  });

  it('handles a failed subscription like a failed chat, without calling chat', async () => {
    shell.listenError = 'no events';
    await sendMessage('q');
    expect(shell.calls).toEqual([]);
    expect(page.messages.map((m) => m.role)).toEqual(['user']);
    expect(page.errorMessage).toBe('Failed to send message: no events');
    expect(page.isLoading).toBe(false);
  });

  it('shows a failed list reload after a good answer', async () => {
    shell.failures.set('load_history', 'gone');
    const done = sendMessage('q');
    await flush();
    shell.settle('chat');
    await done;
    expect(page.errorMessage).toBe('Failed to load sessions: gone');
    expect(page.messages).toHaveLength(2);
  });
});
