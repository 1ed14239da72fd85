// The message box's keyboard focus under real key presses (xdotool), a confirmed delete
// that moves the conversation's file to the desktop's trash, and a pipe in the history
// folder that neither shows nor stops the window. Screenshots go to VELL_E2E_OUT.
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
