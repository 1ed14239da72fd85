// The shell services of the page API: the native open dialog and the theme.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { App, sleep, waitFor } from './lib/app.mjs';

const run = promisify(execFile);
let app;
before(async () => {
  app = await App.launch({ extraEnv: { GTK_THEME: 'Adwaita:dark' } });
});
after(() => app?.stop());

// The dialog's X window, found by its title among the window manager's clients.
async function dialogWindow(title) {
  return waitFor(
    async () => {
      const { stdout } = await run('wmctrl', ['-l']);
      const line = stdout.split('\n').find((l) => l.endsWith(title));
      return line && line.split(/\s+/)[0];
    },
    { what: `the dialog "${title}"` },
  );
}

async function openDialog(opts) {
  await app.session.execute(
    `window.dialogResult = undefined;
     window.vellShell.openDialog(arguments[0]).then((r) => { window.dialogResult = { ok: r }; }, (e) => { window.dialogResult = { err: e }; });`,
    opts,
  );
}

const result = () => waitFor(() => app.session.execute('return window.dialogResult'), { what: 'the dialog result' });

test('the folder dialog returns the folder typed into it', async () => {
  const folder = path.join(app.dir, 'docs');
  fs.mkdirSync(folder);
  await openDialog({ directory: true, title: 'フォルダを選択' });
  const id = await dialogWindow('フォルダを選択');
  await app.screenshot('dialog-folder');
  await run('xdotool', ['windowactivate', '--sync', id]);
  await run('xdotool', ['key', 'ctrl+l']);
  await sleep(300);
  await run('xdotool', ['type', '--delay', '5', folder + '/']);
  await sleep(300);
  await run('xdotool', ['key', 'Return']);
  assert.deepEqual(await result(), { ok: folder });
});

test('a cancelled file dialog with filters gives null', async () => {
  await openDialog({ multiple: true, title: 'ファイルを選択', filters: [{ name: 'Text', extensions: ['txt', 'md'] }] });
  const id = await dialogWindow('ファイルを選択');
  await run('xdotool', ['windowactivate', '--sync', id]);
  await run('xdotool', ['key', 'Escape']);
  assert.deepEqual(await result(), { ok: null });
});

test('an answer given after the page has been quiet for a while arrives', async () => {
  // WebKit drops the script context of the application's process after some seconds
  // without use; an answer must not depend on one kept from earlier calls.
  await openDialog({ title: '待つ' });
  const id = await dialogWindow('待つ');
  await sleep(12_000);
  await run('xdotool', ['windowactivate', '--sync', id]);
  await run('xdotool', ['key', 'Escape']);
  assert.deepEqual(await result(), { ok: null });
  assert.deepEqual(await app.invoke('list_sessions'), { ok: [] });
});

test('dialog options of the wrong type are refused', async () => {
  await openDialog({ directory: 'yes' });
  assert.deepEqual(await result(), { err: 'dialog option directory must be a boolean' });
  await openDialog({ filters: [{ name: 'x' }] });
  assert.deepEqual(await result(), { err: 'dialog option filters must be a list of {name, extensions}' });
});

test("the theme follows GTK_THEME's dark variant", async () => {
  assert.equal(await app.run(`done(await window.vellShell.theme())`), 'dark');
});
