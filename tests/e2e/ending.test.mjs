// Ending the application while work runs: the close button, the tray's quit and the ending
// signals stop a streaming reply (the conversation keeps the question and the part of the
// reply shown so far) or an ingest (the index stays sound), and the process is gone at
// once; a second signal never cuts the save. Screenshots go to VELL_E2E_OUT.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import { App, startChatServer, waitFor } from './lib/app.mjs';

const run = promisify(execFile);
// Well under the 10 s the slow reply still has to run; what it took is printed.
const GONE_MS = 2000;

let chat;
before(async () => {
  chat = await startChatServer();
});
after(() => chat?.stop());

const historyDir = (app, dir = 'history') => (path.isAbsolute(dir) ? dir : path.join(app.dir, dir));
const historyFiles = (app, dir) =>
  fs.existsSync(historyDir(app, dir)) ? fs.readdirSync(historyDir(app, dir)) : [];
const saved = (app, file) => JSON.parse(fs.readFileSync(path.join(historyDir(app), file), 'utf8'));

// Starts a slow reply (40 pieces 250 ms apart) and waits until two pieces have arrived.
async function startSlowTurn(app, id) {
  await app.run(
    `window.slowTokens = 0;
     await window.vellShell.listen('stream_token', (e) => { if (e.payload.token.startsWith('slow')) window.slowTokens++; });
     window.vellShell.invoke('chat', { sessionId: args[0], message: 'SLOW please', useVell: false });
     done(true);`,
    id,
  );
  await waitFor(() => app.session.execute('return window.slowTokens >= 2'), { what: 'the reply to stream' });
}

// Ends the application the given way and resolves with the milliseconds until it was gone.
async function end(app, how) {
  const start = Date.now();
  if (how === 'close') await app.close();
  else if (how === 'quit') await app.trayClick('終了');
  else process.kill(app.pid, how);
  assert.equal(await app.exitCode(), 0, how);
  const ms = Date.now() - start;
  console.log(`${how}: gone after ${ms} ms`);
  return ms;
}

function assertPartialReply(messages, before) {
  assert.deepEqual(
    messages.map((m) => m.role),
    [...before.map((_, i) => (i % 2 ? 'assistant' : 'user')), 'user', 'assistant'],
  );
  assert.deepEqual(messages.slice(0, before.length).map((m) => m.content), before);
  assert.equal(messages[before.length].content, 'SLOW please');
  const reply = messages[before.length + 1].content;
  assert.match(reply, /^slow0 slow1 /);
  assert.ok(!reply.includes('slow39'), reply);
}

test('close, the tray quit and each ending signal during a streaming reply keep what was shown and end at once', async () => {
  // SIGINT is left out: the test launcher starts the application in the background, where
  // SIGINT is ignored from the start (and so stays ignored).
  for (const how of ['close', 'quit', 'SIGTERM', 'SIGHUP']) {
    const app = await App.launch({ llmUrl: chat.url });
    try {
      const id = '20260102_090000';
      assert.deepEqual(await app.invoke('chat', { sessionId: id, message: 'hello', useVell: false }), {
        ok: 'Hello, world',
      });
      await startSlowTurn(app, id);
      if (how === 'close') await app.screenshot('ending-while-streaming');
      assert.ok((await end(app, how)) < GONE_MS, how);
      const files = historyFiles(app);
      assert.deepEqual(files, [`${id}_テスト.json`], how);
      assertPartialReply(saved(app, files[0]).messages, ['hello', 'Hello, world']);
    } finally {
      await app.stop();
    }
  }
});

test("a first reply stopped before its title is saved under an untitled conversation's name", async () => {
  const app = await App.launch({ llmUrl: chat.url });
  try {
    const id = '20260102_100000';
    await startSlowTurn(app, id);
    assert.ok((await end(app, 'SIGTERM')) < GONE_MS);
    const files = historyFiles(app);
    assert.deepEqual(files, [`${id}_untitled.json`]);
    const conversation = saved(app, files[0]);
    assert.equal(conversation.title, null);
    assertPartialReply(conversation.messages, []);
  } finally {
    await app.stop();
  }
});

test('two ending signals at once never cut the save: no temporary file, every conversation listed again', async () => {
  const shared = fs.mkdtempSync(path.join(os.tmpdir(), 'vell-e2e-history-'));
  const runs = 6;
  try {
    for (let i = 0; i < runs; i++) {
      const app = await App.launch({ llmUrl: chat.url, historyDir: shared });
      try {
        const id = `20260103_08000${i}`;
        assert.ok((await app.invoke('chat', { sessionId: id, message: `hello ${i}`, useVell: false })).ok);
        await startSlowTurn(app, `20260103_09000${i}`);
        await run('sh', ['-c', `kill -TERM ${app.pid}; kill -TERM ${app.pid}`]);
        // A second signal after the loop has ended may take its default action.
        assert.ok([0, 143].includes(await app.exitCode()), `run ${i}`);
        const files = historyFiles(app, shared);
        assert.deepEqual(
          files.filter((f) => !f.endsWith('.json')),
          [],
          `run ${i}: ${files.join()}`,
        );
      } finally {
        await app.stop();
      }
    }
    const app = await App.launch({ llmUrl: chat.url, historyDir: shared });
    try {
      const rows = (await app.invoke('load_history')).ok;
      assert.equal(rows.length, 2 * runs, JSON.stringify(rows));
    } finally {
      await app.stop();
    }
  } finally {
    fs.rmSync(shared, { recursive: true, force: true });
  }
});

test('closing during an ingest of tens of thousands of files ends at once with the index sound', async () => {
  const files = 40000;
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vell-e2e-notes-'));
  const app = await App.launch({ llmUrl: chat.url });
  try {
    for (let i = 0; i < files; i++)
      fs.writeFileSync(path.join(folder, `note-${i}.txt`), `Note ${i}: the meeting moved to room ${i % 97}.\n`);
    await app.run(`window.vellShell.invoke('ingest', { path: args[0], extensions: null }); done(true);`, folder);
    // Closed while the run writes: the index has grown but is not whole yet.
    await waitFor(
      async () => {
        const n = (await app.invoke('index_stats')).ok.total_chunks;
        return n > 0 && n < files;
      },
      { ms: 60000, step: 10, what: 'the run to write' },
    );
    assert.ok((await end(app, 'close')) < GONE_MS);
    const db = path.join(app.dir, 'data', 'chunks.db');
    const sql = async (q) => (await run('sqlite3', [db, q])).stdout.trim();
    assert.equal(await sql('PRAGMA integrity_check'), 'ok');
    const chunks = Number(await sql('SELECT count(*) FROM chunks'));
    assert.ok(chunks > 0 && chunks < files, String(chunks));
    assert.equal(Number(await sql('SELECT count(*) FROM embeddings')), chunks);
  } finally {
    await app.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
