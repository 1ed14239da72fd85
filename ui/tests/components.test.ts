import { fireEvent, render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import AppLayout from '../src/lib/components/AppLayout.svelte';
import ChatWindow from '../src/lib/components/ChatWindow.svelte';
import IngestPanel from '../src/lib/components/IngestPanel.svelte';
import MessageBubble from '../src/lib/components/MessageBubble.svelte';
import { renderMarkdown } from '../src/lib/markdown';
import { CONVERT_BUDGET_MS } from '../src/lib/markdown-stream';
import { SLICE_HTML } from '../src/lib/markdown-view';
import SessionList from '../src/lib/components/SessionList.svelte';
import { page } from '../src/lib/state.svelte';
import { FakeShell, flush, installFake } from './fake-shell';
import { shownHtml, stubWorker, type WorkerFaults } from './markdown-worker';

let shell: FakeShell;

beforeEach(() => {
  shell = installFake();
});

async function settle() {
  await flush();
  await tick();
}

describe('AppLayout', () => {
  it.each([
    [{}, 'open', 'history'],
    [{ sidebarOpen: 'false' }, 'closed', null],
    [{ sidebarOpen: 'no' }, 'open', 'history'],
    [{ sidebarActiveTab: 'ingest' }, 'open', 'ingest'],
    [{ sidebarActiveTab: 'anything' }, 'open', 'ingest'],
  ])('starts from storage %j: %s on %s', async (stored, state, tab) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    const { container } = render(AppLayout);
    await settle();
    const wrap = container.querySelector('.sidebar-wrap')!;
    expect(wrap.classList.contains(state)).toBe(true);
    expect(container.querySelector('.session-list') !== null).toBe(tab === 'history');
    expect(container.querySelector('.ingest-scroll .ingest-panel') !== null).toBe(tab === 'ingest');
    expect(shell.commands()).toContain('index_stats');
    expect(shell.commands().includes('load_history')).toBe(tab === 'history');
  });

  it('stores what the sidebar buttons change', async () => {
    const { container } = render(AppLayout);
    await settle();
    await fireEvent.click(screen.getByTitle('インデックス'));
    expect(localStorage.getItem('sidebarActiveTab')).toBe('ingest');
    expect(screen.getByTitle('インデックス').classList.contains('active')).toBe(true);
    await fireEvent.click(screen.getByTitle('インデックス'));
    expect(localStorage.getItem('sidebarActiveTab')).toBe('history');
    await fireEvent.click(screen.getByTitle('サイドバーを閉じる'));
    expect(localStorage.getItem('sidebarOpen')).toBe('false');
    expect(container.querySelector('.sidebar-wrap.closed')).not.toBeNull();
    await fireEvent.click(screen.getByTitle('インデックス'));
    expect(localStorage.getItem('sidebarOpen')).toBe('true');
    expect(localStorage.getItem('sidebarActiveTab')).toBe('ingest');
    expect(container.querySelector('.ingest-panel')).not.toBeNull();
  });

  it('returns to the history tab on a new conversation without storing it', async () => {
    localStorage.setItem('sidebarActiveTab', 'ingest');
    const { container } = render(AppLayout);
    await settle();
    await fireEvent.click(screen.getByTitle('新規会話'));
    await settle();
    expect(container.querySelector('.session-list')).not.toBeNull();
    expect(localStorage.getItem('sidebarActiveTab')).toBe('ingest');
    expect(page.activeSession).toMatch(/^\d{8}_\d{6}$/);
  });

  it('shows the alternative texts of the icons', async () => {
    render(AppLayout);
    await settle();
    for (const alt of ['◀', '✏', '📂', '▶'])
      expect(screen.getAllByAltText(alt).length).toBeGreaterThan(0);
  });
});

describe('SessionList', () => {
  const ROWS = [
    { session_id: '20260115_093005', title: '挨拶', path: '/h/a.json' },
    { session_id: 'short', title: '', path: '/h/b.json' },
    { session_id: 'short', title: 'twin', path: '/h/c.json' },
  ];

  it('shows the empty state', async () => {
    render(SessionList);
    await settle();
    expect(screen.getByText('会話履歴がありません')).toBeTruthy();
    expect(screen.getByText('新規会話を開始してください').classList.contains('hint')).toBe(true);
  });

  it('lists the rows with titles, ids and the active mark', async () => {
    shell.answers.set('load_history', ROWS);
    page.activeSession = 'short';
    const { container } = render(SessionList);
    await settle();
    const items = [...container.querySelectorAll('.session-item')];
    expect(items.map((i) => i.querySelector('.session-title')!.textContent)).toEqual([
      '挨拶',
      '無題の会話',
      'twin',
    ]);
    expect(items.map((i) => i.querySelector('.session-id')!.textContent)).toEqual([
      '2026/01/15 09:30',
      'short',
      'short',
    ]);
    expect(items.map((i) => i.classList.contains('active'))).toEqual([false, true, true]);
    const del = items[0].querySelector('.delete-btn')!;
    expect(del.getAttribute('title')).toBe('削除');
    expect(del.getAttribute('aria-label')).toBe('会話を削除');
  });

  it('selects on click and Enter, but not while a question runs', async () => {
    shell.answers.set('load_history', ROWS);
    shell.answers.set('load_conversation', { messages: [] });
    const { container } = render(SessionList);
    await settle();
    const item = container.querySelector('.session-item')!;
    page.isLoading = true;
    await fireEvent.click(item);
    await fireEvent.keyDown(item, { key: 'Enter' });
    await settle();
    expect(shell.commands()).not.toContain('load_conversation');
    page.isLoading = false;
    await fireEvent.keyDown(item, { key: 'Enter' });
    await settle();
    await fireEvent.click(item);
    await settle();
    expect(shell.commands().filter((c) => c === 'load_conversation')).toHaveLength(2);
  });

  it.each([
    [true, ['load_history', 'delete_session', 'load_history']],
    [false, ['load_history']],
  ])('deletes after confirming (OK: %s), without selecting', async (ok, commands) => {
    shell.answers.set('load_history', ROWS);
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(ok);
    page.isLoading = true;
    const { container } = render(SessionList);
    await settle();
    await fireEvent.click(container.querySelector('.delete-btn')!);
    await settle();
    expect(confirm).toHaveBeenCalledWith('この会話を削除しますか？');
    expect(shell.commands()).toEqual(commands);
  });
});

describe('ChatWindow', () => {
  it('shows the welcome screen and the new-conversation badge', () => {
    const { container } = render(ChatWindow);
    expect(screen.getByText('HOLLIN_VELL')).toBeTruthy();
    expect(screen.getByText('HOLLIN + VELLエンジン')).toBeTruthy();
    expect(container.querySelectorAll('.hints li')).toHaveLength(3);
    expect(container.querySelector('.session-badge.dimmed')!.textContent).toBe('新規会話');
    expect(document.activeElement).toBe(container.querySelector('textarea'));
  });

  it('sends on Enter, not on Shift+Enter or while composing, and streams the reply', async () => {
    stubWorker();
    shell.hold('chat');
    const { container } = render(ChatWindow);
    const box = container.querySelector('textarea')!;
    const send = screen.getByTitle('送信') as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    await fireEvent.input(box, { target: { value: '  ' } });
    expect(send.disabled).toBe(true);
    await fireEvent.input(box, { target: { value: '  こんにちは\n' } });
    expect(send.disabled).toBe(false);
    await fireEvent.keyDown(box, { key: 'Enter', shiftKey: true });
    await fireEvent.keyDown(box, { key: 'Enter', isComposing: true });
    expect(shell.calls).toEqual([]);
    await fireEvent.keyDown(box, { key: 'Enter' });
    await settle();
    expect(shell.calls[0].args).toMatchObject({ message: 'こんにちは', useVell: true });
    expect(box.value).toBe('');
    expect(box.disabled).toBe(true);
    expect(box.placeholder).toBe('応答を待っています...');
    expect(container.querySelector('.send-btn .spinner')!.textContent).toBe('⟳');
    expect((container.querySelector('.vell-toggle input') as HTMLInputElement).disabled).toBe(true);
    expect(container.querySelector('.session-badge')!.textContent).toBe(page.activeSession);

    shell.emit('stream_token', { session_id: page.activeSession, token: '**太字**' });
    await settle();
    // The worker's answer, then the frame that shows it.
    for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));
    const reply = container.querySelector('.message-wrap.assistant')!;
    expect(reply.querySelector('.content strong')!.textContent).toBe('太字');
    expect(reply.querySelector('.cursor')!.textContent).toBe('▊');

    shell.settle('chat');
    await settle();
    expect(reply.querySelector('.cursor')).toBeNull();
    expect(box.disabled).toBe(false);
    expect(box.placeholder).toBe('メッセージを入力（Enter で送信、Shift+Enter で改行）');
    expect(container.querySelector('.message-wrap.user .content')!.textContent).toBe('こんにちは');
  });

  it('shows a failed question in the banner and drops the partial reply', async () => {
    shell.hold('chat');
    const { container } = render(ChatWindow);
    const box = container.querySelector('textarea')!;
    await fireEvent.input(box, { target: { value: 'q' } });
    await fireEvent.click(screen.getByTitle('送信'));
    await settle();
    shell.emit('stream_token', { session_id: page.activeSession, token: 'part' });
    shell.settle('chat', 'LLM error: stream broke');
    await settle();
    expect(container.querySelector('.error-banner')!.textContent).toBe(
      '⚠ Failed to send message: LLM error: stream broke',
    );
    expect(container.querySelectorAll('.message-wrap')).toHaveLength(1);
  });

  it('binds the retrieval switch', async () => {
    const { container } = render(ChatWindow);
    const box = container.querySelector('.vell-toggle input') as HTMLInputElement;
    expect(box.checked).toBe(true);
    await fireEvent.click(box);
    expect(page.useVell).toBe(false);
    expect(container.querySelector('.toggle-label')!.textContent).toBe('VELL');
  });
});

describe('MessageBubble', () => {
  it.each([
    ['user', '👤', 'user-bubble'],
    ['assistant', '🤖', 'assistant-bubble'],
    ['system', '🤖', 'assistant-bubble'],
  ])('role %s has avatar %s and %s', (role, avatar, bubble) => {
    const { container } = render(MessageBubble, { role, content: 'x', createdAt: '0' });
    const shown =
      container.querySelector('.avatar img')?.getAttribute('alt') ??
      container.querySelector('.avatar')!.textContent!.trim();
    expect(shown).toBe(avatar);
    expect(container.querySelector(`.bubble.${bubble}`)).not.toBeNull();
    expect(container.querySelector('.timestamp')!.textContent).toBe('09:00');
  });

  it('shows no time line for an unreadable time', () => {
    const { container } = render(MessageBubble, { content: 'x', createdAt: 'soon' });
    expect(container.querySelector('.timestamp')).toBeNull();
  });

  const FRAMES: NonNullable<Parameters<typeof vi.useFakeTimers>[0]>['toFake'] = [
    'requestAnimationFrame',
    'cancelAnimationFrame',
    'setTimeout',
    'clearTimeout',
    'performance',
  ];

  const DOC = [
    '# Title',
    '[r]: https://example.com/r',
    'para',
    'para',
    '<img src=x onerror="window.__x = 1"><script>window.__x = 1</script>',
    '| a | b |\n|---|---|\n| 1 | 2 |',
    '```js\nlet x = 1 < 2;\n```',
    '- one\n- two',
    'end **bold** and [a link][r]',
  ].join('\n\n');

  // A link defined after its use, at the end: it changes a block shown long before.
  const LATE_LINK = `see [late]\n\n${DOC}\n\n[late]: https://example.com/late`;

  it.each([
    ['a reply', DOC],
    ['a reply with a link defined at its end', LATE_LINK],
  ])(
    '%s: each frame of it growing shows as a whole render, leaving shown blocks in place',
    async (_, doc) => {
      vi.useFakeTimers({ toFake: FRAMES });
      const workers = stubWorker();
      const { container, rerender, unmount } = render(MessageBubble, {
        role: 'assistant',
        streaming: true,
      });
      const content = () => container.querySelector('.content')!;
      let heading: Element | null = null;
      for (let end = 1; end <= doc.length; end += 5) {
        const text = doc.slice(0, end);
        await rerender({ content: text, streaming: true });
        await vi.advanceTimersByTimeAsync(50);
        expect(content().innerHTML).toBe(renderMarkdown(text));
        if (text.includes('Title\n'))
          expect(content().querySelector('h1')).toBe((heading ??= content().querySelector('h1')));
      }
      await rerender({ content: doc, streaming: false });
      await vi.advanceTimersByTimeAsync(50);
      expect(content().innerHTML).toBe(renderMarkdown(doc));
      expect(content().querySelector('h1')).toBe(heading);
      expect([...content().querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual(
        doc === DOC
          ? ['https://example.com/r']
          : ['https://example.com/late', 'https://example.com/r'],
      );
      expect(content().querySelector('script, [onerror]')).toBeNull();
      expect((window as { __x?: number }).__x).toBeUndefined();
      // One worker, which made the final render too, ended once that is in hand.
      expect(workers.map((w) => [w.finals, w.closed])).toEqual([[1, true]]);
      unmount();
    },
  );

  it('keeps two messages growing at once apart, each in its own state of the worker', async () => {
    vi.useFakeTimers({ toFake: FRAMES });
    const workers = stubWorker();
    // Alike but for a word: a block of one grows into what the other's already is.
    const docs = [LATE_LINK, LATE_LINK.replace('para', 'other')];
    const bubbles = docs.map(() => render(MessageBubble, { role: 'assistant', streaming: true }));
    for (let end = 1; end <= LATE_LINK.length + 5; end += 7) {
      for (const [i, doc] of docs.entries()) {
        await bubbles[i].rerender({ content: doc.slice(0, end), streaming: true });
      }
      await vi.advanceTimersByTimeAsync(50);
      for (const [i, doc] of docs.entries()) {
        const html = bubbles[i].container.querySelector('.content')!.innerHTML;
        expect(html).toBe(renderMarkdown(doc.slice(0, end)));
      }
    }
    for (const [i, doc] of docs.entries()) await bubbles[i].rerender({ content: doc, streaming: false }); // prettier-ignore
    await vi.advanceTimersByTimeAsync(50);
    for (const [i, doc] of docs.entries()) {
      expect(bubbles[i].container.querySelector('.content')!.innerHTML).toBe(renderMarkdown(doc));
    }
    expect(workers.map((w) => [w.finals, w.closed])).toEqual([[2, true]]);
  });

  it('asks the worker for the final render once the conversion under way is back', async () => {
    vi.useFakeTimers({ toFake: FRAMES });
    const workers = stubWorker({ delay: 30 });
    const doc = '# a\n\none\n\ntwo\n\nthree\n\nfour **bold**';
    const { container, rerender } = render(MessageBubble, { role: 'assistant', content: doc.slice(0, 20), streaming: true }); // prettier-ignore
    await vi.advanceTimersByTimeAsync(50);
    await rerender({ content: doc.slice(0, 25), streaming: true });
    // The next frame asks the worker; its answer is still on the way when the stream ends.
    await vi.advanceTimersByTimeAsync(20);
    expect(workers[0].messages).toBe(2);
    await rerender({ content: doc, streaming: false });
    const content = () => container.querySelector('.content')!.innerHTML;
    expect(content()).toBe(renderMarkdown(doc.slice(0, 20)));
    // The answer under way shows, and only then is the final render asked for.
    await vi.advanceTimersByTimeAsync(30);
    expect(workers[0]).toMatchObject({ messages: 3, finals: 1, closed: false });
    await vi.advanceTimersByTimeAsync(20);
    expect(content()).toBe(renderMarkdown(doc.slice(0, 25)));
    await vi.advanceTimersByTimeAsync(30);
    expect(content()).toBe(renderMarkdown(doc));
    expect(workers[0]).toMatchObject({ messages: 3, finals: 1, closed: true });
  });

  it('shows a message whose conversion runs over its budget as text; the others go on', async () => {
    vi.useFakeTimers({ toFake: FRAMES });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const workers = stubWorker({ delay: 5, hangOn: 'SLOW' });
    const slow = 'SLOW **not bold**\n<img src=x onerror="window.__x = 1">\n\nline two';
    const after = ['# one', '**two**'];
    const bubbles = [slow, ...after].map(
      (content) => render(MessageBubble, { role: 'assistant', content }).container,
    );
    const html = (i: number) => bubbles[i].querySelector('.content')!.innerHTML;
    await vi.advanceTimersByTimeAsync(CONVERT_BUDGET_MS - 10);
    expect([html(0), html(1), html(2)]).toEqual(['', '', '']);
    await vi.advanceTimersByTimeAsync(40);
    // Its text as it is: escaped, its line breaks kept for the pre-wrap box to show.
    expect(bubbles[0].querySelector('.content')!.textContent).toBe(slow);
    expect(bubbles[0].querySelector('.content')!.children).toHaveLength(0);
    expect(warn).toHaveBeenCalledTimes(1);
    // The worker went with it; a new one converted the messages that waited, and went
    // once they were shown.
    expect(workers.map((w) => w.closed)).toEqual([true, true]);
    expect(workers[1].texts).toEqual(after);
    expect([html(1), html(2)]).toEqual(after.map((m) => renderMarkdown(m)));
    expect((window as { __x?: number }).__x).toBeUndefined();
  });

  it.each([
    ['hangs', { hangOn: 'SLOW' }],
    ['answers, on its own clock, over the budget', { slowOn: ['SLOW', CONVERT_BUDGET_MS + 1] }],
    ['fails', { failAt: 2 }],
  ] as [string, WorkerFaults][])(
    'a streaming reply whose conversion %s shows as text from then on, not converted again',
    async (_, faults) => {
      vi.useFakeTimers({ toFake: FRAMES });
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      const workers = stubWorker({ delay: 5, ...faults });
      const { container, rerender } = render(MessageBubble, { role: 'assistant', content: '# a', streaming: true }); // prettier-ignore
      await vi.advanceTimersByTimeAsync(50);
      expect(container.querySelector('.content h1')).not.toBeNull();
      let text = '# a\n\nSLOW **b**';
      await rerender({ content: text, streaming: true });
      await vi.advanceTimersByTimeAsync(CONVERT_BUDGET_MS + 300);
      expect(container.querySelector('.content')!.textContent).toBe(text);
      for (const more of [' more', '\n\n**c**']) {
        text += more;
        await rerender({ content: text, streaming: true });
        await vi.advanceTimersByTimeAsync(50);
        expect(container.querySelector('.content')!.textContent).toBe(text);
      }
      await rerender({ content: text, streaming: false });
      await vi.advanceTimersByTimeAsync(50);
      expect(container.querySelector('.content')!.textContent).toBe(text);
      expect(container.querySelector('.content')!.children).toHaveLength(0);
      // Neither that worker nor a new one got any of it again.
      expect(workers.flatMap((w) => w.texts)).toEqual(['# a', '# a\n\nSLOW **b**']);
    },
  );

  it('gives a long text more time: 4 s more per MB', async () => {
    vi.useFakeTimers({ toFake: FRAMES });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    stubWorker({ delay: 5, hangOn: 'SLOW' });
    const text = 'word '.repeat(100_000) + '\n\nSLOW';
    const { container } = render(MessageBubble, { role: 'assistant', content: text });
    const shown = () => container.querySelector('.content')!.textContent!.length;
    await vi.advanceTimersByTimeAsync(CONVERT_BUDGET_MS + 1990);
    expect(shown()).toBe(0);
    await vi.advanceTimersByTimeAsync(40);
    expect(shown()).toBeGreaterThan(0);
    // As text, a part a frame.
    await vi.advanceTimersByTimeAsync(1000);
    expect(shown()).toBe(text.length);
  });

  it('shows again only the last part of a long line that still grows', async () => {
    vi.useFakeTimers({ toFake: FRAMES });
    stubWorker();
    const { container, rerender } = render(MessageBubble, { role: 'assistant', streaming: true });
    const content = () => container.querySelector('.content')!;
    let text = 'start\n\n';
    let first: Element | undefined;
    for (let frame = 0; frame < 60; frame++) {
      text += 'word '.repeat(200);
      await rerender({ content: text, streaming: true });
      // The frame that asks, then the one that shows the answer.
      await vi.advanceTimersByTimeAsync(40);
      expect(shownHtml(content())).toBe(renderMarkdown(text));
      // The parts already whole stay as they are.
      if (first) expect(content().children[1]).toBe(first);
      if (content().children.length > 2) first ??= content().children[1];
    }
    expect(first).toBeDefined();
    await rerender({ content: text, streaming: false });
    await vi.advanceTimersByTimeAsync(40);
    expect(shownHtml(content())).toBe(renderMarkdown(text));
  });

  it('puts a growing render too large for a frame on screen over the next frames, while the worker is busy', async () => {
    vi.useFakeTimers({ toFake: FRAMES });
    // A slow worker: 500 ms an answer.
    stubWorker({ delay: 500 });
    const doc = Array.from({ length: 1200 }, () => 'the same paragraph again').join('\n\n');
    const { container, rerender } = render(MessageBubble, { role: 'assistant', content: doc, streaming: true }); // prettier-ignore
    const html = () => shownHtml(container.querySelector('.content')!);
    await vi.advanceTimersByTimeAsync(520);
    const first = html().length;
    expect(first).toBeGreaterThan(0);
    expect(first).toBeLessThan(SLICE_HTML * 2);
    // Frame by frame, and long before another answer could come.
    await vi.advanceTimersByTimeAsync(16);
    expect(html().length).toBeGreaterThan(first);
    await vi.advanceTimersByTimeAsync(300);
    expect(html()).toBe(renderMarkdown(doc));
    await rerender({ content: doc, streaming: false });
    await vi.advanceTimersByTimeAsync(600);
    expect(html()).toBe(renderMarkdown(doc));
  });

  it('ends its worker when the bubble goes away mid-stream', async () => {
    vi.useFakeTimers({ toFake: FRAMES });
    const workers = stubWorker();
    const { unmount } = render(MessageBubble, {
      role: 'assistant',
      content: '# a',
      streaming: true,
    });
    expect(workers[0].messages).toBe(1);
    unmount();
    expect(workers[0].closed).toBe(true);
    await vi.advanceTimersByTimeAsync(50);
  });
});

describe('IngestPanel', () => {
  const STATS = {
    total_chunks: 201,
    by_source_type: [
      ['text', 200],
      ['pdf', 1],
    ],
  };

  it('shows the counts with bars', async () => {
    shell.answers.set('index_stats', STATS);
    const { container } = render(IngestPanel);
    await settle();
    expect(container.querySelector('.stat-value')!.textContent).toBe('201');
    const rows = [...container.querySelectorAll('.source-row')];
    expect(rows.map((r) => r.querySelector('.source-type')!.textContent)).toEqual(['text', 'pdf']);
    expect(rows.map((r) => r.querySelector('.source-count')!.textContent)).toEqual(['200', '1']);
    expect(rows.map((r) => (r.querySelector('.source-bar') as HTMLElement).style.width)).toEqual([
      '100%',
      '0%',
    ]);
    expect(container.querySelector('[style]:not(.source-bar)')).toBeNull();
  });

  it('runs with the path and filter and shows the result', async () => {
    shell.hold('ingest');
    shell.answers.set('ingest', { total_chunks: 7, files_processed: 2 });
    const { container } = render(IngestPanel);
    await settle();
    const run = container.querySelector('.ingest-btn') as HTMLButtonElement;
    const path = container.querySelector('#ingest-path') as HTMLInputElement;
    expect(run.disabled).toBe(true);
    await fireEvent.keyDown(path, { key: 'Enter' });
    await fireEvent.input(path, { target: { value: ' /docs ' } });
    await fireEvent.input(container.querySelector('#extensions')!, {
      target: { value: '.md, txt' },
    });
    expect(run.disabled).toBe(false);
    await fireEvent.keyDown(path, { key: 'Enter' });
    await settle();
    expect(run.textContent!.trim()).toBe('⟳ 処理中...');
    expect(path.disabled).toBe(true);
    expect(shell.calls.find((c) => c.cmd === 'ingest')!.args).toEqual({
      path: '/docs',
      extensions: ['md', 'txt'],
    });
    shell.settle('ingest');
    await settle();
    const banner = container.querySelector('.result-banner.success')!;
    expect(banner.textContent!.replace(/\s+/g, ' ').trim()).toBe('✓ 完了: 2 ファイル / 7 チャンク');
  });

  it('keeps the path when the dialog is cancelled and takes a chosen one', async () => {
    const { container } = render(IngestPanel);
    const path = container.querySelector('#ingest-path') as HTMLInputElement;
    await fireEvent.input(path, { target: { value: '/kept' } });
    await fireEvent.click(screen.getByTitle('フォルダを選択'));
    await settle();
    expect(path.value).toBe('/kept');
    shell.dialogAnswer = '/chosen/file.pdf';
    await fireEvent.click(screen.getByTitle('ファイルを選択'));
    await settle();
    expect(path.value).toBe('/chosen/file.pdf');
  });

  it('resets only after confirming; cancel calls nothing', async () => {
    shell.answers.set('index_stats', STATS);
    const { container } = render(IngestPanel);
    await settle();
    await fireEvent.click(container.querySelector('.reset-btn')!);
    expect(container.querySelector('.confirm-text')!.textContent).toBe(
      '⚠ インデックスを全削除します。よろしいですか？',
    );
    await fireEvent.click(screen.getByText('キャンセル'));
    expect(container.querySelector('.reset-btn')).not.toBeNull();
    expect(shell.commands()).not.toContain('reset_index');
    await fireEvent.click(container.querySelector('.reset-btn')!);
    shell.answers.set('index_stats', { total_chunks: 0, by_source_type: [] });
    await fireEvent.click(screen.getByText('削除する'));
    await settle();
    expect(shell.commands()).toContain('reset_index');
    expect(container.querySelector('.result-banner.success')!.textContent).toContain(
      'インデックスをリセットしました',
    );
    expect((container.querySelector('.reset-btn') as HTMLButtonElement).disabled).toBe(true);
  });
});
