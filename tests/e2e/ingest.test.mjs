// The window answers while an ingest writes its chunks: the index panel indexes a folder of
// 15,000 one-chunk files, and the page's commands meanwhile see the index grow instead of
// waiting for the whole run. Screenshots go to VELL_E2E_OUT.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { App, waitFor } from './lib/app.mjs';

const FILES = 15000;
let app;
let folder;
const value = (js) => app.session.execute(`return ${js}`);
const click = async (css) => app.session.click(await app.session.find(css));

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vell-many-notes-'));
  for (let i = 0; i < FILES; i++)
    fs.writeFileSync(
      path.join(folder, `note-${i}.txt`),
      `Note ${i}: the meeting moved to room ${i % 97}.\n`,
    );
  app = await App.launch();
  await waitFor(() => value("!!document.querySelector('.chat-window')"), { what: 'the page' });
});
after(async () => {
  await app?.stop();
  fs.rmSync(folder, { recursive: true, force: true });
});

test('commands called during an ingest see the run partly written', async () => {
  await click('.sidebar-header .icon-btn:nth-child(3)');
  await waitFor(() => value("!!document.querySelector('.ingest-panel')"), {
    what: 'the index panel',
  });
  await app.session.sendKeys(await app.session.find('#ingest-path'), folder);
  await click('.ingest-btn');
  // Sequential calls until one finds the run partly written or the run has ended.
  const seen = await app.run(`
    const seen = [];
    const ended = () => !!document.querySelector('.result-banner');
    for (;;) {
      const { total_chunks } = await window.vellShell.invoke('index_stats');
      seen.push(total_chunks);
      if ((total_chunks > 0 && total_chunks < ${FILES}) || ended()) break;
    }
    done(seen);`);
  assert.ok(
    seen.some((n) => n > 0 && n < FILES),
    `no call saw a partly written run: ${JSON.stringify(seen.slice(-5))}`,
  );
  await app.screenshot('ingest-writing');
  await waitFor(() => value("!!document.querySelector('.result-banner')"), {
    ms: 60000,
    what: 'the run',
  });
  assert.match(
    await value("document.querySelector('.result-banner').textContent"),
    new RegExp(`完了: ${FILES} ファイル / ${FILES} チャンク`),
  );
  assert.equal(await value("document.querySelector('.stat-value').textContent"), String(FILES));
  await app.screenshot('ingest-done');
});
