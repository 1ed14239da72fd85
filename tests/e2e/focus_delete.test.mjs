// The message box's keyboard focus under real key presses (xdotool), a confirmed delete
// that moves the conversation's file to the desktop's trash (also while its reply streams),
// conversations begun in the same second, and a pipe in the history folder that neither
// shows nor stops the window. Screenshots go to VELL_E2E_OUT.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import { App, startChatServer, waitFor } from './lib/app.mjs';

const run = promisify(execFile);
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

let chat;
let app;
const value = (js) => app.session.execute(`return ${js}`);
const click = async (css) => app.session.click(await app.session.find(css));
const focused = () =>
  value("document.activeElement.id || document.activeElement.className.split(' ')[0]");
const boxText = () => value("document.querySelector('textarea.message-box').value");
const titles = () => value("[...document.querySelectorAll('.session-title')].map((e) => e.textContent)");
const history = () => path.join(app.dir, 'history');
const trash = () => path.join(app.dir, 'home', '.local', 'share', 'Trash');

// Real key presses to whichever window has the X input focus.
async function type(text) {
  await run('xdotool', ['type', '--delay', '30', text]);
}

async function answered() {
  await waitFor(
    () => value("!document.querySelector('.cursor') && !document.querySelector('textarea.message-box').disabled"),
    { what: 'the answer' },
  );
}

// Shows the list again, as a user does by switching the sidebar's tab back and forth.
async function reloadList() {
  await click('.sidebar-header .icon-btn[title="インデックス"]');
  await click('.sidebar-header .icon-btn[title="インデックス"]');
  await waitFor(() => value("!!document.querySelector('.session-list')"), { what: 'the list' });
}

function saveConversation(name, id) {
  fs.writeFileSync(
    path.join(history(), name),
    JSON.stringify({
      id,
      title: 't',
      summary: null,
      messages: [{ role: 'user', content: 'saved question', created_at: '1' }],
      created_at: '1',
      updated_at: '1',
    }),
  );
}

// The row's delete button shows while the pointer is over the row: move there, then click.
async function clickDelete(title) {
  const rows = await value(
    `[...document.querySelectorAll('.session-item')].findIndex((r) => r.querySelector('.session-title').textContent === ${JSON.stringify(title)})`,
  );
  assert.ok(rows >= 0, `no row ${title}`);
  const row = await app.session.cmd('POST', '/elements', { using: 'css selector', value: '.session-item' });
  const button = await app.session.cmd('POST', '/elements', { using: 'css selector', value: '.delete-btn' });
  const move = (el) => ({ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: Object.values(el)[0] }, x: 0, y: 0 });
  await app.session.cmd('POST', '/actions', {
    actions: [
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [move(row[rows]), move(button[rows]), { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }],
      },
    ],
  });
}

async function confirmText() {
  return waitFor(() => app.session.cmd('GET', '/alert/text'), { what: 'the confirmation' });
}

before(async () => {
  chat = await startChatServer();
  app = await App.launch({ llmUrl: chat.url });
  await waitFor(() => value("!!document.querySelector('textarea.message-box')"), { what: 'the page' });
});
after(async () => {
  await app?.stop();
  chat?.stop();
});

test('at start the message box has the focus and real key presses land in it', async () => {
  await waitFor(() => app.isActive(), { what: 'the window to take the input focus' });
  assert.equal(await focused(), 'message-box');
  await type('hello');
  await waitFor(async () => (await boxText()) === 'hello', { what: 'the typed text in the box' });
  await app.screenshot('focus-start-typed');
});

test('the box takes the focus back when a reply ends, after a new conversation and after a selection', async () => {
  await run('xdotool', ['key', 'Return']);
  await answered();
  assert.equal(await focused(), 'message-box');
  await type('again');
  await waitFor(async () => (await boxText()) === 'again', { what: 'typing after the reply' });

  // The new-conversation button saves the first conversation and empties the chat.
  await click('.sidebar-header .icon-btn[title="新規会話"]');
  await waitFor(async () => (await titles()).length === 1, { what: 'the saved conversation in the list' });
  assert.equal(await focused(), 'message-box');
  await type(' new');
  await waitFor(async () => (await boxText()) === 'again new', { what: 'typing after a new conversation' });

  await click('.session-item');
  await waitFor(() => value("document.querySelectorAll('.message-wrap').length === 2"), {
    what: 'the selected conversation',
  });
  await waitFor(async () => (await focused()) === 'message-box', { what: 'the focus after a selection' });
  await type('!');
  await waitFor(async () => (await boxText()) === 'again new!', { what: 'typing after a selection' });
  await app.screenshot('focus-after-selection');
});

test("a reply that ends while the index panel's path field has the focus leaves it there", async () => {
  await app.session.execute("document.querySelector('textarea.message-box').value = ''");
  await app.session.sendKeys(await app.session.find('textarea.message-box'), 'SLOW');
  await click('.send-btn');
  await waitFor(() => value("!!document.querySelector('.cursor')"), { what: 'the streaming reply' });
  await click('.sidebar-header .icon-btn[title="インデックス"]');
  await click('#ingest-path');
  await type('/tmp/docs');
  await answered();
  assert.equal(await focused(), 'ingest-path');
  assert.equal(await value("document.querySelector('#ingest-path').value"), '/tmp/docs');
  await app.screenshot('focus-kept-in-index-panel');
  await click('.sidebar-header .icon-btn[title="インデックス"]');
});

test('Cancel keeps a conversation; OK removes its row and moves its file to the trash', async () => {
  const name = '20261217_093000_削除テスト.json';
  saveConversation(name, '20261217_093000');
  await reloadList();
  assert.ok((await titles()).includes('削除テスト'));

  await clickDelete('削除テスト');
  assert.equal(await confirmText(), 'この会話を削除しますか？');
  await app.screenshot('delete-confirm');
  await app.session.cmd('POST', '/alert/dismiss', {});
  await reloadList();
  assert.ok((await titles()).includes('削除テスト'));
  assert.ok(fs.existsSync(path.join(history(), name)));

  await clickDelete('削除テスト');
  await confirmText();
  await app.session.cmd('POST', '/alert/accept', {});
  await waitFor(async () => !(await titles()).includes('削除テスト'), { what: 'the row to leave the list' });
  assert.ok(!fs.existsSync(path.join(history(), name)));
  assert.equal(
    JSON.parse(fs.readFileSync(path.join(trash(), 'files', name), 'utf8')).id,
    '20261217_093000',
  );
  assert.match(fs.readFileSync(path.join(trash(), 'info', `${name}.trashinfo`), 'utf8'), /^Path=/m);
  await app.screenshot('delete-done');
});

test('a pipe named like a history file is not listed and the window keeps answering', async () => {
  await run('mkfifo', [path.join(history(), '20261217_080000_pipe.json')]);
  await reloadList();
  assert.ok(!(await titles()).includes('pipe'));
  const rows = await app.invoke('load_history');
  assert.ok(rows.ok.every((r) => r.title !== 'pipe'), JSON.stringify(rows));
  assert.deepEqual(await app.invoke('load_conversation', { sessionId: '20261217_080000' }), {
    err: 'Session not found: 20261217_080000',
  });
  assert.equal((await app.invoke('index_stats')).ok.total_chunks, 0);
  // Real key presses still reach the page.
  await click('textarea.message-box');
  await app.session.execute("document.querySelector('textarea.message-box').value = ''");
  await type('still here');
  await waitFor(async () => (await boxText()) === 'still here', { what: 'typing after the listing' });
});

async function send(text) {
  await app.session.execute("document.querySelector('textarea.message-box').value = ''");
  await app.session.sendKeys(await app.session.find('textarea.message-box'), text);
  await click('.send-btn');
}

test('conversations begun in the same second keep ids of their own', async () => {
  const before = new Set((await app.invoke('list_sessions')).ok.map((s) => s.session_id));
  for (let pair = 0; pair < 3; pair++) {
    for (const text of [`quick ${pair}a`, `quick ${pair}b`]) {
      await click('.icon-btn[title="新規会話"]');
      await send(text);
      await answered();
    }
  }
  const made = (await app.invoke('list_sessions')).ok.filter((s) => !before.has(s.session_id));
  assert.equal(made.length, 6, JSON.stringify(made));
  assert.ok(made.every((s) => s.turn_count === 1), JSON.stringify(made));
  for (const s of made) {
    const messages = (await app.invoke('get_messages', { sessionId: s.session_id })).ok;
    assert.equal(messages.filter((m) => m.role === 'user').length, 1, s.session_id);
  }
});

// Last: it closes the window.
test('a conversation deleted while its reply streams stays deleted, also after the close', async () => {
  const id = '20261217_094000';
  const name = `${id}_ストリーム削除.json`;
  saveConversation(name, id);
  await reloadList();
  const row = await value(
    `[...document.querySelectorAll('.session-title')].findIndex((t) => t.textContent === 'ストリーム削除')`,
  );
  const rows = await app.session.cmd('POST', '/elements', { using: 'css selector', value: '.session-info' });
  await app.session.click(Object.values(rows[row])[0]);
  await waitFor(async () => (await value("document.querySelectorAll('.message-wrap').length")) === 1, {
    what: 'the saved conversation',
  });
  await send('SLOW');
  await waitFor(() => value("!!document.querySelector('.cursor')"), { what: 'the streaming reply' });
  await app.screenshot('delete-while-streaming');
  await clickDelete('ストリーム削除');
  await confirmText();
  await app.session.cmd('POST', '/alert/accept', {});
  // The reply stops with the delete: well before the 10 s it would still stream.
  await waitFor(
    () => value("!document.querySelector('.cursor') && !document.querySelector('textarea.message-box').disabled"),
    { ms: 3000, what: 'the stream to end' },
  );
  await app.screenshot('deleted-while-streaming');
  assert.ok(!(await titles()).includes('ストリーム削除'));
  assert.ok(!(await app.invoke('list_sessions')).ok.some((s) => s.session_id === id));
  assert.deepEqual((await app.invoke('get_messages', { sessionId: id })).ok, []);

  await app.close();
  assert.equal(await app.exitCode(), 0);
  assert.deepEqual(
    fs.readdirSync(history()).filter((f) => f.startsWith(id)),
    [],
  );
  assert.deepEqual(fs.readdirSync(path.join(trash(), 'files')).filter((f) => f.startsWith(id)), [name]);
});
