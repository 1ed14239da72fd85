// Long and hostile replies in the real window: opened from their history files and streamed,
// each is shown whole (as Markdown or, when its conversion runs over its budget, as text),
// while a heartbeat timer in the page finds no long stall.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { App, waitFor } from './lib/app.mjs';
import { EACH_PART, END, LONG_REPLIES, askFor, measureReply, openConversation, writeHistoryFile } from './lib/long-replies.mjs';
import { startPageChatServer } from './lib/page-chat-server.mjs';

// Loose enough for a loaded machine; before, these replies stalled the page for 0.5-40 s, and
// a quote of 100,000 list items or a table of 500 columns for over a minute.
const STALL_MS = 1000;
const LIMIT_MS = 30000;
const HOSTILE = ['links', 'stars', 'quotes', 'strongs', 'deepquotes'];
const REPLIES = ['para256k', 'tiny', ...HOSTILE, 'quotelist', 'widetable'];

let chat;
let app;
let history;

before(async () => {
  chat = await startPageChatServer();
  history = fs.mkdtempSync(path.join(os.tmpdir(), 'vell-long-'));
  REPLIES.forEach((name, i) => writeHistoryFile(history, name, i));
  app = await App.launch({ llmUrl: chat.url, historyDir: history });
  await app.session.setTimeouts({ script: LIMIT_MS + 30000 });
  await waitFor(
    () => app.session.execute(`return document.querySelectorAll('.session-item').length === ${REPLIES.length}`),
    { what: 'the list' },
  );
});
after(async () => {
  await app?.stop();
  chat?.stop();
  if (history) fs.rmSync(history, { recursive: true, force: true });
});

test('a reopened 256 KB reply is shown whole without stalling the page', async () => {
  const r = await measureReply(app, openConversation('para256k'), LIMIT_MS, true);
  assert.ok(r.ms !== null, 'shown');
  // Its paragraphs, the blank lines between them gone.
  assert.equal(r.text, (LONG_REPLIES.para256k[1] + END).replace(/\n\n/g, ''));
  assert.ok(r.longest < STALL_MS, `longest stall ${r.longest} ms`);
  await app.screenshot('long-reply-reopened');
});

test('a long reply of short lines keeps the width of its bubble while it fills, its far parts out of the page', async () => {
  // A bubble that widens for a wider line lays out all the text before it again.
  const watch = `
    window.bubbleWidths = new Set();
    const watch = () => {
      const bubble = [...document.querySelectorAll('.assistant-bubble')].at(-1);
      if (bubble && bubble.querySelector('.content').lastChild) window.bubbleWidths?.add(bubble.offsetWidth);
      if (window.bubbleWidths) requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);`;
  const r = await measureReply(app, openConversation('tiny') + watch, LIMIT_MS, true);
  const widths = await app.session.execute('const w = [...window.bubbleWidths]; window.bubbleWidths = null; return w;');
  assert.ok(r.ms !== null, 'shown');
  assert.equal(r.text, (LONG_REPLIES.tiny[1] + END).replace(/\n\n/g, ''));
  // Its parts far from the view were out of the page, and each came back near it.
  assert.ok(r.length < r.text.length / 4, `${r.length} characters in the page`);
  assert.equal(widths.length, 1, `bubble widths ${widths}`);
  assert.ok(r.longest < STALL_MS, `longest stall ${r.longest} ms`);
});

for (const name of HOSTILE) {
  test(`the reply of ${LONG_REPLIES[name][0]} is shown, reopened and streamed, without a long stall`, async () => {
    for (const start of [openConversation(name), askFor(name)]) {
      const r = await measureReply(app, start, LIMIT_MS, true);
      assert.ok(r.ms !== null, 'shown');
      assert.ok(r.longest < STALL_MS, `longest stall ${r.longest} ms`);
      // As Markdown or as text: what shows is of the reply, and nothing of it runs.
      assert.ok(r.text.endsWith(END));
    }
    await app.screenshot(`hostile-reply-${name}`);
  });
}

// The last reply's box: what the blocks it shows are.
const lastReply = `const box = [...document.querySelectorAll('.assistant-bubble .content')].at(-1);`;

test('a quote of 100,000 list items shows as quotes of lists of at most 250, every item there', async () => {
  const r = await measureReply(app, openConversation('quotelist'), LIMIT_MS);
  assert.ok(r.ms !== null, 'shown');
  assert.ok(r.longest < STALL_MS, `longest stall ${r.longest} ms`);
  const lists = await app.run(`${lastReply} ${EACH_PART}
    const lists = [];
    await eachPart(box, (node) => {
      if (node.nodeType !== 1) return;
      for (const quote of [...(node.matches('blockquote') ? [node] : []), ...node.querySelectorAll('blockquote')]) {
        for (const list of quote.children) if (list.tagName === 'UL') lists.push(list.children.length);
      }
    });
    done(lists);`);
  assert.equal(
    lists.reduce((a, b) => a + b, 0),
    100_000,
  );
  assert.ok(Math.max(...lists) <= 250, `lists of ${Math.max(...lists)} items`);
  // Its start, where one quote's list goes on in the next.
  await app.run(`${lastReply} box.querySelectorAll('blockquote')[1].scrollIntoView({ block: 'center' });
    for (let i = 0; i < 30; i++) await new Promise((r) => requestAnimationFrame(r));
    done();`);
  await app.screenshot('long-reply-quote-list');
});

test('a table of 500 columns, reopened and streamed, shows as its text', async () => {
  const source = (LONG_REPLIES.widetable[1] + END).replace(/\s+/g, '');
  for (const start of [openConversation('widetable'), askFor('widetable')]) {
    const r = await measureReply(app, start, LIMIT_MS, true);
    assert.ok(r.ms !== null, 'shown');
    assert.ok(r.longest < STALL_MS, `longest stall ${r.longest} ms`);
    assert.equal(r.text.replace(/\s+/g, ''), source);
    assert.equal(await app.session.execute(`${lastReply} return box.querySelectorAll('table').length;`), 0);
  }
  await app.screenshot('long-reply-wide-table');
});
