// The web page in the real window with the real back end: streamed Markdown replies, a reply
// full of script tricks, a failed turn, the saved-conversation list, the index panel, the
// dark theme at start and switched live, and two window sizes. Screenshots go to VELL_E2E_OUT.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { App, sleep, startXSettings, waitFor } from './lib/app.mjs';
import { startPageChatServer } from './lib/page-chat-server.mjs';

let chat;
let app;
const value = (js) => app.session.execute(`return ${js}`);
const click = async (css) => app.session.click(await app.session.find(css));
const count = (css) => value(`document.querySelectorAll(${JSON.stringify(css)}).length`);

async function ask(text) {
  await app.session.sendKeys(await app.session.find('textarea'), text);
  await click('.send-btn');
}

// Settles when no reply streams any more; answers the banners seen meanwhile.
async function answered() {
  await waitFor(
    () =>
      app.session.execute(`
        const b = document.querySelector('.error-banner');
        if (b) (window.__banners ??= []).push(b.textContent);
        return !document.querySelector('.cursor') && !document.querySelector('textarea').disabled;`),
    { what: 'the answer' },
  );
  return (await value('window.__banners ?? []')) ?? [];
}

before(async () => {
  chat = await startPageChatServer();
  app = await App.launch({ llmUrl: chat.url });
  await waitFor(() => value("!!document.querySelector('.chat-window')"), { what: 'the page' });
});
after(async () => {
  await app?.stop();
  chat?.stop();
});

test('the page starts on the welcome screen with the history tab', async () => {
  assert.equal(await value("document.querySelector('.welcome h1').textContent"), 'HOLLIN_VELL');
  assert.equal(await value("document.querySelector('.session-badge').textContent"), '新規会話');
  assert.equal(await value("document.querySelector('.empty-state p').textContent"), '会話履歴がありません');
  await app.screenshot('page-welcome');
});

test('a Markdown answer streams in as formatted text and its link opens in the browser', async () => {
  // Counts the page's workers and their answers: a streaming reply is converted in one.
  await app.session.execute(`
    const Base = window.Worker;
    window.__workers = [];
    window.Worker = class extends Base {
      constructor(...args) {
        super(...args);
        const seen = { replies: 0, errors: 0 };
        window.__workers.push(seen);
        this.addEventListener('message', () => seen.replies++);
        this.addEventListener('error', () => seen.errors++);
      }
    };`);
  await ask('markdown please');
  await waitFor(() => value("!!document.querySelector('.cursor')"), { what: 'the streaming cursor' });
  await answered();
  const reply = '.message-wrap.assistant .content';
  assert.equal(await value(`document.querySelector('${reply} h2').textContent`), '回答');
  assert.equal(await value(`document.querySelector('${reply} strong').textContent`), '太字');
  assert.equal(await value(`document.querySelector('${reply} td').textContent`), '日本');
  assert.equal(await value(`document.querySelector('${reply} pre code').textContent`), 'print("こんにちは")\n');
  const workers = await value('window.__workers');
  assert.equal(workers.length, 1);
  assert.ok(workers[0].replies > 0 && workers[0].errors === 0, JSON.stringify(workers));
  await app.screenshot('page-markdown');
  const before = await value('location.href');
  await click(`${reply} a[href="https://example.com/docs"]`);
  await waitFor(() => app.browserLinks().includes('https://example.com/docs'), { what: 'the browser' });
  assert.equal(await value('location.href'), before);
});

test('a reply carrying script tricks has no effect', async () => {
  await ask('xss corpus');
  await answered();
  await sleep(300);
  assert.equal(await value('document.title'), 'Vell');
  const found = await app.session.execute(`
    const c = [...document.querySelectorAll('.message-wrap.assistant .content')].pop();
    return [...c.querySelectorAll('*')].flatMap((e) => [e.tagName.toLowerCase(),
      ...[...e.attributes].map((a) => a.name + '=' + a.value)]);`);
  assert.ok(found.length > 0);
  for (const item of found) {
    assert.doesNotMatch(item, /^(script|svg|math|iframe|style|details)$|^on|javascript:/i, item);
  }
  await app.screenshot('page-xss');
});

test('a failed turn shows the banner for five seconds and drops the partial reply', async () => {
  const before = await count('.message-wrap');
  await ask('this will fail');
  const banners = await answered();
  assert.ok(
    banners.some((b) => b.startsWith('⚠ Failed to send message: ')),
    JSON.stringify(banners),
  );
  assert.equal(await count('.message-wrap'), before + 1);
  assert.equal(await value("[...document.querySelectorAll('.user-bubble')].pop().textContent.includes('this will fail')"), true);
  await app.screenshot('page-failed');
  await waitFor(async () => (await count('.error-banner')) === 0, { ms: 8000, what: 'the banner to go' });
});

test('conversations are saved, listed, switched and deleted after confirming', async () => {
  const first = await value("document.querySelector('.session-badge').textContent");
  await click('.sidebar-header .icon-btn:nth-child(2)');
  await waitFor(async () => (await count('.session-item')) === 1, { what: 'the saved conversation' });
  assert.equal(await value("document.querySelector('.session-title').textContent"), 'テスト');
  assert.equal(await count('.message-wrap'), 0);
  await click('.session-item');
  // Two answered turns; the failed question was never kept by the back end.
  await waitFor(async () => (await count('.message-wrap')) === 4, { what: 'the loaded conversation' });
  assert.equal(await value("document.querySelector('.session-badge').textContent"), first);
  await app.screenshot('page-list');
  // The window's confirmation dialog, answered Cancel and then OK.
  await app.session.execute('window.confirm = () => false');
  await click('.delete-btn');
  await sleep(300);
  assert.equal(await value("document.querySelector('.session-badge').textContent"), first);
  await app.session.execute('window.confirm = () => true');
  await click('.delete-btn');
  await waitFor(async () => (await value("document.querySelector('.session-badge').textContent")) !== first, {
    what: 'a new conversation',
  });
  assert.equal(await count('.message-wrap'), 0);
});

test('the index panel indexes a folder with a filter, resets after confirming, and indexes one file', async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vell-page-docs-'));
  fs.writeFileSync(path.join(folder, 'a.md'), '# 見出し\n\n' + 'Markdown の本文です。'.repeat(40));
  fs.writeFileSync(path.join(folder, 'b.txt'), 'plain text '.repeat(60));
  fs.writeFileSync(path.join(folder, 'c.csv'), 'name,value\nx,1\ny,2\n');
  try {
    await click('.sidebar-header .icon-btn:nth-child(3)');
    await waitFor(() => value("!!document.querySelector('.ingest-panel')"), { what: 'the index panel' });
    assert.equal(await value("document.querySelector('.ingest-btn').disabled"), true);
    assert.equal(await value("document.querySelector('.reset-btn').disabled"), true);
    await app.session.sendKeys(await app.session.find('#ingest-path'), folder);
    await app.session.sendKeys(await app.session.find('#extensions'), '.md, txt');
    await click('.ingest-btn');
    await waitFor(() => value("!!document.querySelector('.result-banner')"), { ms: 60000, what: 'the run' });
    assert.match(await value("document.querySelector('.result-banner').textContent"), /✓\s+完了: 2 ファイル \/ \d+ チャンク/);
    const total = Number(await value("document.querySelector('.stat-value').textContent"));
    assert.ok(total > 0);
    const counts = await value("[...document.querySelectorAll('.source-count')].map((e) => Number(e.textContent))");
    assert.equal(counts.reduce((a, b) => a + b, 0), total);
    const widths = await value("[...document.querySelectorAll('.source-bar')].map((e) => e.style.width)");
    assert.ok(widths.every((w) => /^\d+%$/.test(w)), JSON.stringify(widths));
    await app.screenshot('page-index');
    await click('.reset-btn');
    assert.equal(await value("document.querySelector('.confirm-text').textContent"), '⚠ インデックスを全削除します。よろしいですか？');
    await click('.confirm-btn.cancel');
    assert.equal(await value("document.querySelector('.stat-value').textContent"), String(total));
    await click('.reset-btn');
    await click('.confirm-btn.danger');
    await waitFor(async () => (await value("document.querySelector('.stat-value').textContent")) === '0', { what: 'the reset' });
    assert.match(await value("document.querySelector('.result-banner').textContent"), /インデックスをリセットしました/);

    // One file is indexed whatever the filter says: the filter is for folders.
    const type = (css, text) =>
      app.session.execute(
        `const el = document.querySelector(arguments[0]); el.value = arguments[1];
         el.dispatchEvent(new Event('input', { bubbles: true }));`,
        css,
        text,
      );
    await type('#ingest-path', path.join(folder, 'b.txt'));
    await type('#extensions', 'md');
    await click('.ingest-btn');
    await waitFor(() => value("/完了: 1 ファイル/.test(document.querySelector('.result-banner')?.textContent)"), {
      ms: 60000,
      what: 'the single file',
    });
    assert.ok(Number(await value("document.querySelector('.stat-value').textContent")) > 0);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('a narrow and the default window size', async () => {
  await app.session.cmd('POST', '/window/rect', { width: 480, height: 640 });
  await sleep(800);
  await app.screenshot('page-narrow');
  assert.equal(await value('document.documentElement.scrollWidth <= window.innerWidth'), true);
  await app.session.cmd('POST', '/window/rect', { width: 800, height: 600 });
  await sleep(800);
  await app.screenshot('page-default');
});

test('the dark theme inverts the page', async () => {
  await app.stop();
  app = await App.launch({ llmUrl: chat.url, extraEnv: { GTK_THEME: 'Adwaita:dark' } });
  await waitFor(() => value("document.documentElement.classList.contains('dark')"), { what: 'the dark theme' });
  await app.screenshot('page-dark');
});

test('a desktop theme switch reaches the running page without a reload', async (t) => {
  const xsettings = await startXSettings('Adwaita');
  if (!xsettings) {
    t.skip('xsettingsd is not installed (scripts/setup.sh installs it)');
    return;
  }
  try {
    await app.stop();
    app = await App.launch({ llmUrl: chat.url });
    const theme = () => app.run('done(await window.vellShell.theme())');
    const dark = () => value("document.documentElement.classList.contains('dark')");
    assert.equal(await theme(), 'light');
    assert.equal(await dark(), false);
    await ask('markdown please');
    await answered();
    await app.session.execute('window.__themes = []; window.vellShell.onThemeChanged((t) => window.__themes.push(t))');

    await xsettings.set('Adwaita-dark');
    await waitFor(async () => (await theme()) === 'dark', { what: 'the shell to report dark' });
    await waitFor(dark, { what: 'the dark class' });
    await app.screenshot('page-dark-live');
    assert.deepEqual(await value('window.__themes'), ['dark']);
    assert.equal(await count('.message-wrap'), 2);

    await xsettings.set('Adwaita');
    await waitFor(async () => (await theme()) === 'light', { what: 'the shell to report light' });
    await waitFor(async () => !(await dark()), { what: 'the dark class to go' });
    // The same document all along: the handler's record and the answer are still there.
    assert.deepEqual(await value('window.__themes'), ['dark', 'light']);
    assert.equal(await count('.message-wrap'), 2);
  } finally {
    await xsettings.stop();
  }
});
