import { fireEvent, render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { beforeEach, describe, expect, it } from 'vitest';
import AppLayout from '../src/lib/components/AppLayout.svelte';
import { page } from '../src/lib/state.svelte';
import { FakeShell, flush, installFake } from './fake-shell';

let shell: FakeShell;

beforeEach(() => {
  shell = installFake();
  shell.answers.set('load_history', [
    { session_id: '20260115_093005', title: '挨拶', path: '/h/a.json' },
  ]);
  shell.answers.set('load_conversation', {
    id: '20260115_093005',
    title: '挨拶',
    summary: null,
    messages: [{ role: 'user', content: 'やあ', created_at: '1' }],
    created_at: '1',
    updated_at: '1',
  });
});

async function settle() {
  for (let i = 0; i < 3; i++) {
    await flush();
    await tick();
  }
}

async function start() {
  const view = render(AppLayout);
  await settle();
  const box = view.container.querySelector<HTMLTextAreaElement>('textarea.message-box')!;
  expect(box).not.toBeNull();
  return { ...view, box };
}

// Asks a question and leaves the reply streaming until the test settles it.
async function askAndHold(box: HTMLTextAreaElement) {
  shell.hold('chat');
  await fireEvent.input(box, { target: { value: 'hi' } });
  await fireEvent.keyDown(box, { key: 'Enter' });
  await settle();
  expect(box.disabled).toBe(true);
  // The disabled box has lost the focus (jsdom keeps it there): the user clicked the list.
  document.querySelector<HTMLElement>('.session-item')!.focus();
}

describe('the message box has the keyboard focus', () => {
  it('at start', async () => {
    const { box } = await start();
    expect(document.activeElement).toBe(box);
    expect(box.hasAttribute('autofocus')).toBe(true);
  });

  it.each([
    ['a new conversation', async () => fireEvent.click(screen.getAllByTitle('新規会話')[0])],
    [
      'a conversation is selected',
      async () => fireEvent.click(document.querySelector('.session-item')!),
    ],
    [
      'a conversation is selected with Enter',
      async () => fireEvent.keyDown(document.querySelector('.session-item')!, { key: 'Enter' }),
    ],
  ])('again after %s', async (_, act) => {
    const { box } = await start();
    const row = document.querySelector<HTMLElement>('.session-item')!;
    row.focus();
    expect(document.activeElement).toBe(row);
    await act();
    await settle();
    expect(document.activeElement).toBe(box);
  });

  it('again when a reply ends and the box is enabled', async () => {
    const { box } = await start();
    await askAndHold(box);
    shell.settle('chat');
    await settle();
    expect(box.disabled).toBe(false);
    expect(document.activeElement).toBe(box);
  });

  it('again when a reply fails', async () => {
    const { box } = await start();
    await askAndHold(box);
    shell.settle('chat', 'server down');
    await settle();
    expect(page.errorMessage).toBe('Failed to send message: server down');
    expect(document.activeElement).toBe(box);
  });

  it('again when a conversation opens while the retrieval switch has the focus', async () => {
    // A switch is no text field: the user who clicked it has nothing to type there.
    const { box } = await start();
    shell.hold('load_conversation');
    await fireEvent.keyDown(document.querySelector('.session-item')!, { key: 'Enter' });
    await settle();
    const toggle = document.querySelector<HTMLInputElement>('.vell-toggle input')!;
    expect(toggle.disabled).toBe(false);
    toggle.focus();
    expect(document.activeElement).toBe(toggle);
    shell.settle('load_conversation');
    await settle();
    expect(page.messages).toHaveLength(1);
    expect(document.activeElement).toBe(box);
  });

  it("not when the index panel's field holds the focus as the reply ends", async () => {
    const { box } = await start();
    await askAndHold(box);
    await fireEvent.click(screen.getByTitle('インデックス'));
    await settle();
    const field = document.querySelector<HTMLInputElement>('#ingest-path')!;
    field.focus();
    shell.settle('chat');
    await settle();
    expect(box.disabled).toBe(false);
    expect(document.activeElement).toBe(field);
  });
});
