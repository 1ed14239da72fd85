// The command channel: the page API answers keyed calls, never answers calls
// without the run's key, and refuses malformed calls without crashing.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { App, sleep, waitFor } from './lib/app.mjs';

let app;
before(async () => {
  app = await App.launch();
});
after(() => app?.stop());

test('the window shows the embedded page with its title and API', async () => {
  assert.equal(await app.session.url(), 'app://localhost/');
  const api = await app.session.execute(`
    const d = Object.getOwnPropertyDescriptor(window, 'vellShell');
    return { frozen: Object.isFrozen(window.vellShell), writable: d.writable, configurable: d.configurable,
             keys: Object.keys(window.vellShell).sort() };`);
  assert.deepEqual(api, {
    frozen: true,
    writable: false,
    configurable: false,
    keys: ['invoke', 'listen', 'onThemeChanged', 'openDialog', 'openUrl', 'theme'],
  });
  // The page cannot replace the API.
  const replaced = await app.session.execute(`try { window.vellShell = null } catch {} return typeof window.vellShell.invoke`);
  assert.equal(replaced, 'function');
  await app.screenshot('channel-window');
});

test('keyed calls are answered with the command result or its error', async () => {
  assert.deepEqual(await app.invoke('list_sessions'), { ok: [] });
  assert.deepEqual(await app.invoke('index_stats'), { ok: { total_chunks: 0, by_source_type: [] } });
  assert.deepEqual(await app.invoke('delete_session', { sessionId: 'x' }), { ok: false });
  assert.deepEqual(await app.invoke('Chat', {}), { err: 'command Chat not found' });
  assert.deepEqual(await app.invoke('get_messages', {}), {
    err: 'invalid args `sessionId` for command `get_messages`: command get_messages missing required key sessionId',
  });
  // Arguments left out are an empty object.
  assert.deepEqual(await app.run(`done(await window.vellShell.invoke('list_sessions'))`), []);
});

test('malformed calls are refused without crashing and answers never cross', async () => {
  const results = await app.run(`
    const s = window.vellShell;
    const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
    done(await Promise.all([
      settle(s.invoke('list_sessions', 'not an object')),
      settle(s.invoke('list_sessions', [1, 2])),
      settle(s.invoke(42, {})),
      settle(s.invoke('get_messages', { sessionId: 5 })),
      settle(s.invoke('delete_session', { sessionId: 'a' })),
      settle(s.invoke('list_sessions', { huge: 'x'.repeat(17 * 1024 * 1024) })),
      settle(s.invoke('index_stats', {})),
    ]));`);
  assert.deepEqual(results[0], { err: 'the arguments of a call must be an object' });
  assert.deepEqual(results[1], { err: 'the arguments of a call must be an object' });
  assert.deepEqual(results[2], { err: 'call without a command name' });
  assert.match(results[3].err, /^invalid args `sessionId` for command `get_messages`: invalid type: .*expected a string$/);
  assert.deepEqual(results[4], { ok: false });
  assert.deepEqual(results[5], { err: 'call too large' });
  assert.deepEqual(results[6], { ok: { total_chunks: 0, by_source_type: [] } });
  assert.deepEqual(await app.invoke('list_sessions'), { ok: [] });
});

test('calls without the key, or with another key, are never answered', async () => {
  const before = app.stderr().split('\n').filter((l) => l.includes('without the command key')).length;
  const outcome = await app.run(`
    const handler = window.webkit.messageHandlers.vell;
    const settled = [];
    const watch = (name, p) => p.then(() => settled.push(name), () => settled.push(name));
    watch('no key', handler.postMessage(JSON.stringify({ type: 'invoke', cmd: 'list_sessions', args: {} })));
    watch('other key', handler.postMessage(JSON.stringify({ key: 'AAAAAAAAAAAAAAAAAAAA', type: 'invoke', cmd: 'delete_session', args: { sessionId: 'x' } })));
    watch('not a string', handler.postMessage({ type: 'invoke', cmd: 'list_sessions' }));
    await new Promise((r) => setTimeout(r, 1500));
    done(settled);`);
  assert.deepEqual(outcome, []);
  await waitFor(
    () => app.stderr().split('\n').filter((l) => l.includes('without the command key')).length === before + 3,
    { what: 'three refusal lines' },
  );
  // The channel still works for keyed calls.
  assert.deepEqual(await app.invoke('list_sessions'), { ok: [] });
});

test('many calls in a loop are all answered', async () => {
  const n = await app.run(`
    let answered = 0;
    const calls = [];
    for (let i = 0; i < 20000; i++) calls.push(window.vellShell.invoke('list_sessions').then(() => answered++));
    await Promise.all(calls);
    done(answered);`);
  assert.equal(n, 20000);
});

test('the theme follows the desktop settings', async () => {
  assert.equal(await app.run(`done(await window.vellShell.theme())`), 'light');
});
