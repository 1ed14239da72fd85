// Events: stream_token pieces reach the page in order, in bursts too, while
// the page stays responsive.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { App, startChatServer } from './lib/app.mjs';

let chat;
let app;
before(async () => {
  chat = await startChatServer({ burst: 10000 });
  app = await App.launch({ llmUrl: chat.url });
});
after(async () => {
  await app?.stop();
  chat?.stop();
});

test('10,000 events in one burst arrive in order while the page stays responsive', async () => {
  const r = await app.run(`
    const tokens = [];
    let ticks = 0, longest = 0, last = performance.now();
    const timer = setInterval(() => { const now = performance.now(); longest = Math.max(longest, now - last); last = now; ticks++; }, 10);
    const unlisten = await window.vellShell.listen('stream_token', (e) => tokens.push(e.payload));
    const answer = await window.vellShell.invoke('chat', { sessionId: 'burst', message: 'BURST', useVell: false });
    const atAnswer = tokens.length;
    const end = performance.now() + 10000;
    while (tokens.length < 10000 && performance.now() < end) await new Promise((r) => setTimeout(r, 20));
    clearInterval(timer);
    unlisten();
    done({ count: tokens.length, first: tokens[0], inOrder: tokens.every((t, i) => t.token === 't' + i && t.session_id === 'burst'),
           answerLength: answer.length, atAnswer, ticks, longest });`);
  assert.equal(r.count, 10000);
  // The answer never overtakes the pieces streamed before it.
  assert.equal(r.atAnswer, 10000);
  assert.deepEqual(r.first, { session_id: 'burst', token: 't0' });
  assert.ok(r.inOrder);
  assert.ok(r.ticks > 0);
  // Generous: only a frozen page fails this (one evaluation per event stalls for seconds).
  assert.ok(r.longest < 2000, `longest stall ${r.longest} ms`);
});

test('the answer of a streamed call reaches a busy page after every piece it streamed', async () => {
  const r = await app.run(`
    let count = 0;
    // A page busy with the first piece, as while rendering a long reply: the rest queue up.
    const busy = (ms) => { const end = performance.now() + ms; while (performance.now() < end); };
    const unlisten = await window.vellShell.listen('stream_token', (e) => { if (e.payload.session_id === 'order' && ++count === 1) busy(500); });
    await window.vellShell.invoke('chat', { sessionId: 'order', message: 'BURST', useVell: false });
    const atAnswer = count;
    unlisten();
    done({ atAnswer });`);
  assert.equal(r.atAnswer, 10000);
});

test('an unlistened handler gets no more events; other handlers still do', async () => {
  const r = await app.run(`
    let a = 0, b = 0;
    const offA = await window.vellShell.listen('stream_token', () => a++);
    const offB = await window.vellShell.listen('stream_token', () => b++);
    offA();
    await window.vellShell.invoke('chat', { sessionId: 'two', message: 'hello', useVell: false });
    await new Promise((r) => setTimeout(r, 300));
    offB();
    done({ a, b });`);
  assert.deepEqual(r, { a: 0, b: 3 });
});
