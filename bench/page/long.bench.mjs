// Long and hostile replies in the real window, streamed and reopened from their history file:
// for each reply, the time until it is whole on screen (after its last piece, or after the
// click on its conversation), the page's longest stall (a 20 ms heartbeat timer) and the web
// process's memory. Each reply gets a fresh window. Prints the machine's load beside them.
//
//   VELL_BIN=... VELL_TEST_CHAT_SERVER=... VELL_TEST_TRAY=... VELL_TEST_DATA=tests/data \
//   tests/e2e/run.sh bench/page/long.bench.mjs
//
// (the variables as for the window tests; a build configured with -DVELL_E2E=ON).
// VELL_BENCH_REPLIES=para256k,tiny picks replies (names in tests/e2e/lib/long-replies.mjs);
// VELL_BENCH_LIMIT_S bounds each wait (default 60 s). Beside them, how long the page's
// worker takes to convert each reply whole (from the built page in VELL_PAGE_DIR).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { App, waitFor, webProcessOf } from '../../tests/e2e/lib/app.mjs';
import {
  LONG_REPLIES,
  askFor,
  measureReply,
  openConversation,
  writeHistoryFile,
} from '../../tests/e2e/lib/long-replies.mjs';
import { startPageChatServer } from '../../tests/e2e/lib/page-chat-server.mjs';

const LIMIT_MS = Number(process.env.VELL_BENCH_LIMIT_S ?? 60) * 1000;

// What the crafted replies did before blocks were bounded (commit ae92bc5, this benchmark,
// load 5-13): reopened; streamed (whole after, longest stall, web process's peak).
const BEFORE = {
  quotelist: 'not whole in 60 s, stall 108 s, 1.3 GB; whole after 108 s, stall 104 s, 2.0 GB',
  itemlist: 'not whole in 60 s, stall 108 s, 1.3 GB; whole after 105 s, stall 103 s, 2.0 GB',
  widetable: 'whole after 42 s, stall 26 s, 3.8 GB; whole after 40 s, stall 40 s, 6.3 GB',
  longtable: 'whole after 62 s, stall 41 s, 3.5 GB; whole after 49 s, stall 43 s, 6.1 GB',
  autolinks: 'no answer in 120 s; the web process ended',
  strongs: 'whole after 3.0 s, stall 1.3 s; whole after 2.7 s, stall 1.7 s',
  deepquotes: 'whole after 1.6 s, stall 346 ms; whole after 1.3 s, stall 393 ms',
  deeplists: 'whole after 4.9 s, stall 132 ms; whole after 5.8 s (as text: over its budget), stall 247 ms',
  line1m: 'whole after 3.6 s, stall 1.6 s; whole after 5.0 s, stall 2.6 s',
  code1m: 'whole after 2.2 s, stall 1.9 s; whole after 4.5 s, stall 2.9 s',
};
const names = process.env.VELL_BENCH_REPLIES?.split(',') ?? Object.keys(LONG_REPLIES);

// The resident and peak memory of the application's web process, in MB.
function webMemory(appPid) {
  try {
    const status = fs.readFileSync(`/proc/${webProcessOf(appPid)}/status`, 'utf8');
    const kb = (key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(status)[1]);
    return { rss: Math.round(kb('VmRSS') / 1024), peak: Math.round(kb('VmHWM') / 1024) };
  } catch {
    return { rss: NaN, peak: NaN };
  }
}

async function measure(app, start) {
  const before = webMemory(app.pid);
  let r;
  try {
    r = await measureReply(app, start, LIMIT_MS);
  } catch (e) {
    // The page did not answer (a stall longer than the script's time), or its process ended.
    const after = webMemory(app.pid);
    return `no answer (${String(e.message ?? e).split('\n')[0]}); web process ${before.rss} -> ${after.rss} MB`;
  }
  const after = webMemory(app.pid);
  const shown = r.ms === null ? `not whole within ${LIMIT_MS / 1000} s` : `whole after ${r.ms} ms`;
  return `${shown}, longest stall ${r.longest} ms, ${r.length} characters in the page (the parts near the view); web process ${before.rss} -> ${after.rss} MB (peak ${after.peak} MB)`;
}

// The page's Markdown worker, as built.
function workerUrl() {
  const dir = path.join(process.env.VELL_PAGE_DIR ?? '', '_app/immutable/workers');
  const file = fs.existsSync(dir) && fs.readdirSync(dir).find((f) => /^markdown\.worker.*\.js$/.test(f));
  return file ? `app://localhost/_app/immutable/workers/${file}` : null;
}

// How long the page's worker takes to convert the whole text (a reopened reply's one
// conversion), off the page's thread: what of a reply's time is the parser's and not WebKit's.
const convertScript = `
  const [url, text, limit] = args;
  const worker = new Worker(url, { type: 'module' });
  const ask = (key, content) => new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), limit);
    worker.onmessage = (e) => { clearTimeout(timer); resolve({ data: e.data }); };
    worker.onerror = (e) => { clearTimeout(timer); resolve({ error: String(e.message) }); };
    worker.postMessage([key, content, false]);
  });
  await ask(1, 'warm up');
  const t0 = performance.now();
  const r = await ask(2, text);
  const ms = Math.round(r?.data?.ms ?? performance.now() - t0);
  worker.terminate();
  const changes = r?.data?.conversion?.changes;
  done(r === null ? { ms: null } : { ms, failed: !changes, blocks: changes?.length,
    html: changes?.reduce((n, [, html]) => n + html.length, 0) });`;

async function conversion(app, text) {
  const url = workerUrl();
  if (!url) return 'worker not found (VELL_PAGE_DIR)';
  const r = await app.run(convertScript, url, text, LIMIT_MS);
  if (r.thrown) return `failed: ${r.thrown}`;
  if (r.ms === null) return `not done within ${LIMIT_MS / 1000} s`;
  if (r.failed) return `${r.ms} ms, failed (shown as text)`;
  return `${r.ms} ms, ${r.blocks} blocks, ${Math.round(r.html / 1024)} KB of HTML`;
}

test('long replies benchmark', async () => {
  const chat = await startPageChatServer();
  try {
    console.log(`load average: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
    for (const name of names) {
      const [what, text] = LONG_REPLIES[name];
      const history = fs.mkdtempSync('/tmp/vell-long-bench-');
      writeHistoryFile(history, name);
      const app = await App.launch({ llmUrl: chat.url, historyDir: history });
      try {
        await app.session.setTimeouts({ script: LIMIT_MS + 60000 });
        await waitFor(() => app.session.execute("return !!document.querySelector('.session-item')"), {
          what: 'the list',
        });
        // Opened from its history file, into the empty window.
        const reopened = await measure(app, openConversation(name));
        console.log(`${what} (${text.length} characters), reopened: ${reopened}`);
        // Streamed, as the next answer of that conversation.
        const streamed = await measure(app, askFor(name));
        console.log(`${what}, streamed: ${streamed}`);
        // Last: a conversation opened just after a worker of the page's own has run is
        // sometimes not shown.
        console.log(`${what}, the worker's conversion: ${await conversion(app, text)}`);
        if (BEFORE[name]) console.log(`${what}, before: ${BEFORE[name]}`);
      } finally {
        await app.stop();
        fs.rmSync(history, { recursive: true, force: true });
      }
    }
    console.log(`load average: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  } finally {
    chat.stop();
  }
});
