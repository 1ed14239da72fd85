// The window and the tray as a user meets them: minimize hides the window while
// a tray icon is shown (and only then), the tray brings it back focused, a tray
// that goes away gives the window back, closing, quitting and ending signals
// save the open conversations and end the process with 0 (ending while work runs:
// ending.test.mjs).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  App,
  sleep,
  startChatServer,
  startTrayWatcher,
  stopTrayWatcher,
  waitFor,
  webProcessOf,
} from './lib/app.mjs';

const run = promisify(execFile);

let chat;
before(async () => {
  chat = await startChatServer();
});
after(() => chat?.stop());

function historyFiles(app, dir = 'history') {
  const d = path.join(app.dir, dir);
  return fs.existsSync(d) ? fs.readdirSync(d).filter((f) => f.endsWith('.json')) : [];
}

describe('a running window', () => {
  let app;
  before(async () => {
    app = await App.launch({ llmUrl: chat.url });
  });
  after(() => app?.stop());

  test('the tray icon carries the menu show, separator, quit and no tooltip', async () => {
    const tray = await app.trayMenu();
    assert.deepEqual(
      tray.menu.filter((e) => e.visible).map((e) => [e.type, e.label]),
      [
        ['standard', 'ウィンドウ表示'],
        ['separator', ''],
        ['standard', '終了'],
      ],
    );
    assert.equal(tray.icon, 'com.tamrik.vell-ui');
    assert.ok(!/HOLLIN|vell/i.test(tray.tooltip), `tooltip: ${tray.tooltip}`);
  });

  test('minimizing hides the window; the tray item show brings it back focused', async () => {
    assert.equal(await app.mapState(), 'IsViewable');
    await app.session.execute('window.keptState = 42');
    await app.minimize();
    await waitFor(async () => (await app.mapState()) !== 'IsViewable', { what: 'the window to hide' });
    // Hidden, not just minimized: the window manager no longer lists it.
    await waitFor(async () => !(await wmList()).includes('HOLLIN_VELL/UI'), { what: 'the window to leave the task list' });
    await app.screenshot('window-hidden');

    await app.trayClick('ウィンドウ表示');
    await waitFor(async () => (await app.mapState()) === 'IsViewable', { what: 'the window to show' });
    await waitFor(() => app.isActive(), { what: 'the window to take the focus' });
    await app.screenshot('window-restored');
    // The page kept its state.
    assert.equal(await app.session.execute('return window.keptState'), 42);
  });

  test("the tray's secondary activation (standing for the double click) brings the window back", async () => {
    await app.minimize();
    await waitFor(async () => (await app.mapState()) !== 'IsViewable', { what: 'the window to hide' });
    await app.tray('secondary');
    await waitFor(async () => (await app.mapState()) === 'IsViewable', { what: 'the window to show' });
    await waitFor(() => app.isActive(), { what: 'the window to take the focus' });
  });

  test('the tray item show on a visible window keeps it shown and focused', async () => {
    await app.trayClick('ウィンドウ表示');
    await waitFor(() => app.isActive(), { what: 'the window to take the focus' });
    assert.equal(await app.mapState(), 'IsViewable');
  });
});

async function wmList() {
  const { execFile } = await import('node:child_process');
  return new Promise((resolve) => execFile('wmctrl', ['-l'], (e, out) => resolve(out ?? '')));
}

async function wmctrl(...args) {
  return new Promise((resolve, reject) => execFile('wmctrl', args, (e, out) => (e ? reject(e) : resolve(out))));
}

// Minimizes and returns once the application has had the event: the window
// manager has iconified the window and a page call made after that is answered.
async function minimizeAndSettle(app) {
  await app.minimize();
  await waitFor(async () => (await app.mapState()) !== 'IsViewable', { what: 'the window to minimize' });
  assert.ok((await app.invoke('list_sessions')).ok);
}

// No tray at all, and a StatusNotifier watcher with no host to draw the icon.
for (const tray of [false, 'no-host']) {
  describe(`a desktop without a tray (${tray === false ? 'no watcher' : 'a watcher without a host'})`, () => {
    let app;
    before(async () => {
      app = await App.launch({ llmUrl: chat.url, tray });
    });
    after(async () => {
      await app?.stop();
      await startTrayWatcher();
    });

    test('minimizing leaves the window in the window list and the window manager restores it', async () => {
      // The icon registers with a watcher that has no host: still no tray.
      if (tray === 'no-host') await app.trayMenu();
      await app.session.execute('window.keptState = 7');
      await minimizeAndSettle(app);
      assert.ok((await wmList()).includes('HOLLIN_VELL/UI'), await wmList());
      await wmctrl('-a', 'HOLLIN_VELL/UI');
      await waitFor(async () => (await app.mapState()) === 'IsViewable', { what: 'the window to come back' });
      await waitFor(() => app.isActive(), { what: 'the window to take the focus' });
      assert.equal(await app.session.execute('return window.keptState'), 7);
      if (tray === false) {
        // For the picture only: the window manager's restore animation ends first.
        await sleep(500);
        await app.screenshot('window-restored-without-tray');
      }
    });
  });
}

test('a tray that goes away while the window is hidden gives the window back', async () => {
  const app = await App.launch({ llmUrl: chat.url });
  try {
    await app.trayMenu();
    await app.minimize();
    await waitFor(async () => !(await wmList()).includes('HOLLIN_VELL/UI'), { what: 'the window to hide' });
    await stopTrayWatcher();
    await waitFor(async () => (await app.mapState()) === 'IsViewable', { what: 'the window to come back' });
    assert.ok((await wmList()).includes('HOLLIN_VELL/UI'));
    await app.screenshot('window-back-after-tray-ended');
    // No tray now: a minimize keeps the window listed.
    await minimizeAndSettle(app);
    assert.ok((await wmList()).includes('HOLLIN_VELL/UI'), await wmList());
    await wmctrl('-a', 'HOLLIN_VELL/UI');
    await waitFor(async () => (await app.mapState()) === 'IsViewable', { what: 'the window to come back' });
    // A tray that comes back takes the icon again, and minimize hides again.
    await startTrayWatcher();
    await app.trayMenu();
    await waitFor(
      async () => {
        await app.minimize();
        await waitFor(async () => (await app.mapState()) !== 'IsViewable', { what: 'the window to minimize' });
        if (!(await wmList()).includes('HOLLIN_VELL/UI')) return true;
        await wmctrl('-a', 'HOLLIN_VELL/UI');
        await waitFor(async () => (await app.mapState()) === 'IsViewable', { what: 'the window to come back' });
        return false;
      },
      { what: 'a minimize to hide the window again' },
    );
    await app.trayClick('ウィンドウ表示');
    await waitFor(async () => (await app.mapState()) === 'IsViewable', { what: 'the window to show' });
  } finally {
    await app.stop();
    await startTrayWatcher();
  }
});

test('closing with two sessions, one with messages, writes one history file and exits 0', async () => {
  const app = await App.launch({ llmUrl: chat.url });
  try {
    assert.deepEqual(await app.invoke('chat', { sessionId: '20260101_100000', message: 'hello', useVell: false }), {
      ok: 'Hello, world',
    });
    const failed = await app.invoke('chat', { sessionId: '20260101_110000', message: 'FAIL', useVell: false });
    assert.ok(failed.err, JSON.stringify(failed));
    const open = await app.invoke('list_sessions');
    assert.equal(open.ok.length, 2);
    await app.close();
    assert.equal(await app.exitCode(), 0);
    const files = historyFiles(app);
    assert.equal(files.length, 1, files.join());
    const saved = JSON.parse(fs.readFileSync(path.join(app.dir, 'history', files[0]), 'utf8'));
    assert.equal(saved.id, '20260101_100000');
    assert.deepEqual(saved.messages.map((m) => m.role), ['user', 'assistant']);
  } finally {
    await app.stop();
  }
});

test('closing when the history folder cannot be made prints the line and still exits 0', async () => {
  const app = await App.launch({ llmUrl: chat.url, historyDir: '/proc/vell-no-such-dir/history' });
  try {
    assert.ok((await app.invoke('chat', { sessionId: 's1', message: 'hello', useVell: false })).ok);
    await app.close();
    assert.equal(await app.exitCode(), 0);
    const lines = app.stderr().split('\n').filter((l) => l.startsWith('Failed to init history manager: '));
    assert.equal(lines.length, 1, app.stderr());
  } finally {
    await app.stop();
  }
});

// True when the legacy tray (trayer) holds a window of the application: its
// icon is embedded.
async function embeddedInLegacyTray() {
  const tree = await new Promise((resolve) =>
    execFile('xwininfo', ['-root', '-tree'], (e, out) => resolve(out ?? '')),
  ).then((out) => out.split('\n'));
  const at = tree.findIndex((l) => l.includes('("panel" "trayer")'));
  if (at < 0) return false;
  const depth = (l) => l.length - l.trimStart().length;
  for (let i = at + 1; i < tree.length && depth(tree[i]) > depth(tree[at]); i++) {
    if (tree[i].includes('com.tamrik.vell-ui')) return true;
  }
  return false;
}

const onPath = (name) =>
  (process.env.PATH ?? '').split(':').some((d) => fs.existsSync(path.join(d, name)));

test('with a legacy tray the window hides to its embedded icon and comes back when the tray ends', async (t) => {
  if (!onPath('trayer')) return t.skip('trayer is not installed');
  const tray = spawn('trayer', ['--edge', 'bottom', '--widthtype', 'pixel', '--width', '200', '--height', '32'], {
    stdio: 'ignore',
  });
  const app = await App.launch({ llmUrl: chat.url, tray: false });
  try {
    await waitFor(embeddedInLegacyTray, { what: 'the icon to embed in the legacy tray' });
    assert.ok((await app.invoke('list_sessions')).ok);
    await app.minimize();
    await waitFor(async () => !(await wmList()).includes('HOLLIN_VELL/UI'), { what: 'the window to hide' });
    await app.screenshot('window-hidden-legacy-tray');
    tray.kill('SIGTERM');
    await once(tray, 'exit');
    await waitFor(async () => (await app.mapState()) === 'IsViewable', { what: 'the window to come back' });
    assert.ok((await wmList()).includes('HOLLIN_VELL/UI'));
  } finally {
    if (tray.exitCode === null && tray.signalCode === null) tray.kill('SIGKILL');
    await app.stop();
    await startTrayWatcher();
  }
});

test('SIGTERM and SIGHUP save the open conversations as the close button does and exit 0', async () => {
  for (const signal of ['SIGTERM', 'SIGHUP']) {
    const app = await App.launch({ llmUrl: chat.url });
    try {
      const id = '20260103_080000';
      assert.deepEqual(await app.invoke('chat', { sessionId: id, message: 'hello', useVell: false }), {
        ok: 'Hello, world',
      });
      process.kill(app.pid, signal);
      assert.equal(await app.exitCode(), 0, signal);
      const files = historyFiles(app);
      assert.equal(files.length, 1, `${signal}: ${files.join()}`);
      const saved = JSON.parse(fs.readFileSync(path.join(app.dir, 'history', files[0]), 'utf8'));
      assert.equal(saved.id, id);
      assert.deepEqual(
        saved.messages.map((m) => m.content),
        ['hello', 'Hello, world'],
      );
    } finally {
      await app.stop();
    }
  }
});

test("when the page's web process dies the window loads the page again, which answers", async () => {
  const app = await App.launch({ llmUrl: chat.url });
  try {
    const id = '20260104_080000';
    assert.ok((await app.invoke('chat', { sessionId: id, message: 'hello', useVell: false })).ok);
    const web = webProcessOf(app.pid);
    assert.ok(web, 'no web process');
    process.kill(web, 'SIGKILL');
    await waitFor(() => app.stderr().includes("the page's web process ended (crashed); loading the page again"), {
      what: 'the line on standard error',
    });
    await waitFor(() => (webProcessOf(app.pid) ?? web) !== web, { what: 'a new web process' });
    // WebDriver ends its session with the crash: the page is driven by real key presses now.
    // The loaded page gives the message box the focus.
    await waitFor(
      async () => {
        await run('xdotool', ['type', '--delay', '30', 'x']);
        const { stdout } = await run('xdotool', ['getactivewindow', 'getwindowname']);
        return stdout.includes('HOLLIN_VELL/UI');
      },
      { what: 'the window to take keys' },
    );
    // Time for the page to load and give the box the focus (nothing here can ask it).
    await sleep(3000);
    await run('xdotool', ['key', 'ctrl+a', 'BackSpace']);
    await run('xdotool', ['type', '--delay', '30', 'after the crash']);
    await run('xdotool', ['key', 'Return']);
    await sleep(2000);
    await app.screenshot('page-after-web-process-ended');
    await app.close();
    assert.equal(await app.exitCode(), 0);
    // The open conversation lived in the application; the new page's question started another.
    const files = fs.readdirSync(path.join(app.dir, 'history'));
    const conversations = files.map((f) => JSON.parse(fs.readFileSync(path.join(app.dir, 'history', f), 'utf8')));
    assert.deepEqual(conversations.find((c) => c.id === id)?.messages.map((m) => m.content), ['hello', 'Hello, world']);
    assert.ok(
      conversations.some((c) => c.messages.map((m) => m.content).join('|') === 'after the crash|Hello, world'),
      JSON.stringify(conversations.map((c) => c.messages)),
    );
    assert.equal(app.stderr().split('\n').filter((l) => l.includes('web process ended')).length, 1);
  } finally {
    await app.stop();
  }
});
