// The window while an ingest writes: the page indexes a folder of 15,000 one-chunk files
// (the tiny test encoder, so that the walk and the writes weigh most) and meanwhile calls
// index_stats every 50 ms. Prints, for each of three runs into an empty index, the
// ingest's own time and how long those calls waited: over the whole run and over the
// calls made while its chunks were being written.
//
//   tests/e2e/run.sh --build build-rel bench/shell/ingest.bench.mjs
//
// (a build configured with -DVELL_E2E=ON, ideally Release; its vell, test_chat_server and
// vell_test_tray built. VELL_BIN set beforehand measures another build of the application;
// VELL_BENCH_FILES another number of files.)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { App } from '../../tests/e2e/lib/app.mjs';

const FILES = Number(process.env.VELL_BENCH_FILES ?? 15000);
const RUNS = 3;

const sorted = (v) => [...v].sort((a, b) => a - b);
const median = (v) => sorted(v)[Math.floor(v.length / 2)];
const ms = (x) => `${x.toFixed(0)} ms`;

test('commands answered while an ingest writes', { timeout: 30 * 60 * 1000 }, async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vell-ingest-bench-'));
  for (let i = 0; i < FILES; i++)
    fs.writeFileSync(
      path.join(folder, `note-${i}.txt`),
      `Note ${i}: the meeting moved to room ${i % 97}.\n`,
    );
  const app = await App.launch();
  try {
    console.log(`${FILES} one-chunk files, index_stats called every 50 ms during the ingest`);
    const totals = [];
    const worst = [];
    for (let r = 0; r < RUNS; r++) {
      await app.invoke('reset_index');
      const run = await app.run(
        `const t0 = performance.now();
         let summary = null, end = 0;
         const ingest = window.vellShell.invoke('ingest', { path: args[0], extensions: null })
           .then((s) => { summary = s; end = performance.now(); });
         const calls = [];
         while (!summary) {
           const start = performance.now();
           const stats = await window.vellShell.invoke('index_stats');
           calls.push({ start, wait: performance.now() - start, total: stats.total_chunks });
           await Promise.race([ingest, new Promise((r) => setTimeout(r, start + 50 - performance.now()))]);
         }
         done({ summary, time: end - t0, calls });`,
        folder,
      );
      if (run.thrown) throw new Error(run.thrown);
      if (run.summary.total_chunks !== FILES)
        throw new Error(`unexpected summary ${JSON.stringify(run.summary)}`);
      // The writes began after the last call that still found the index empty.
      const lastEmpty = run.calls.findLastIndex((c) => c.total === 0);
      const during = run.calls.slice(lastEmpty + 1).map((c) => c.wait);
      const all = run.calls.map((c) => c.wait);
      const seenPartial = run.calls.filter((c) => c.total > 0 && c.total < FILES).length;
      console.log(
        `run ${r + 1}: ingest ${ms(run.time)}; ${all.length} calls: median ${ms(median(all))}, worst ${ms(Math.max(...all))}; ` +
          `${during.length} calls during the writes: median ${ms(median(during))}, worst ${ms(Math.max(...during))}; ` +
          `${seenPartial} saw a partly written run`,
      );
      totals.push(run.time);
      worst.push(Math.max(...all));
    }
    console.log(
      `ingest time, median of ${RUNS}: ${ms(median(totals))}; worst wait of a call, median of ${RUNS}: ${ms(median(worst))} ` +
        '(goal: calls wait under 100 ms median and 250 ms at worst)',
    );
  } finally {
    await app.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
