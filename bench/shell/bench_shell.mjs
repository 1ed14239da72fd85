// The window benchmark (run through bench/shell/run.sh): prints its figures.
//   1. start-up: building the state alone (the same start without a display),
//      and from process start to the page's first contentful paint;
//   2. command round trip of a synchronous command, median and 99th percentile;
//   3. 10,000 stream_token events in one burst: events per second reaching the
//      page and the page's longest stall;
//   4. resident memory of the application and its web processes after
//      start-up, and after 100,000 calls in a loop.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { App, env, sleep, startChatServer } from '../../tests/e2e/lib/app.mjs';

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const pct = (v, p) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor((v.length * p) / 100))];

function rssKb(pid) {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  } catch {
    return 0;
  }
}

// The process and its descendants: [pid, name].
function tree(pid) {
  const out = [[pid, fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim()]];
  for (const p of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(...tree(Number(p)));
    } catch {}
  }
  return out;
}

function memory(app, label) {
  const rows = tree(app.pid).map(([pid, name]) => [name, rssKb(pid)]);
  const total = rows.reduce((s, [, kb]) => s + kb, 0);
  console.log(`   ${label}: ${rows.map(([n, kb]) => `${n} ${(kb / 1024).toFixed(0)} MB`).join(', ')}; total ${(total / 1024).toFixed(0)} MB`);
  return rows;
}

const chat = await startChatServer({ burst: 10000 });
const base = fs.readFileSync(process.env.VELL_BENCH_CONFIG, 'utf8');
const configFile = path.join(path.dirname(process.env.VELL_BENCH_CONFIG), 'config-bench.toml');
fs.writeFileSync(configFile, base.replace(/base_url = ".*"/, `base_url = "${chat.url}"`));

try {
  console.log('1. start-up (10,000 chunks, MiniLM-sized encoder; medians of 5)');
  const state = [];
  for (let i = 0; i < 5; i++) {
    const e = { ...process.env, VELL_CONFIG: configFile, NO_AT_BRIDGE: '1' };
    delete e.DISPLAY;
    delete e.WAYLAND_DISPLAY;
    const t0 = performance.now();
    const r = spawnSync(env.bin, [], { env: e, encoding: 'utf8' });
    state.push(performance.now() - t0);
    if (!/display/.test(r.stderr)) throw new Error(`unexpected start-up: ${r.stderr}`);
  }
  const paints = [];
  let paintKind = '';
  let app;
  for (let i = 0; i < 5; i++) {
    app?.stop && (await app.stop());
    app = await App.launch({ configFile });
    // First contentful paint where the engine reports it, else the end of
    // the load event (the page has been laid out and painted by then).
    for (let w = 0; w < 50; w++) {
      if (await app.session.execute(`return performance.getEntriesByType('paint').length > 0`)) break;
      await sleep(100);
    }
    const [fcp, kind] = await app.session.execute(
      `const e = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint');
       if (e) return [performance.timeOrigin + e.startTime, 'first contentful paint'];
       const n = performance.getEntriesByType('navigation')[0];
       return [performance.timeOrigin + n.loadEventEnd, 'end of the load event'];`,
    );
    paintKind = kind;
    paints.push(fcp - app.startedAt);
  }
  const s = median(state);
  const p = median(paints);
  console.log(`   state built (start without a display, to exit): ${s.toFixed(0)} ms`);
  console.log(`   process start to ${paintKind}: ${p.toFixed(0)} ms`);
  console.log(`   first paint after the state is built:           ${(p - s).toFixed(0)} ms (goal 1500 ms)`);
  await sleep(1000);
  console.log('4. resident memory');
  memory(app, 'after start-up');

  // The page's clock is coarse (1 ms): each figure is a block of 20 sequential
  // calls divided by 20.
  console.log('2. command round trip (list_sessions; 500 blocks of 20 sequential calls after a warm-up)');
  const times = await app.run(`
    const t = [];
    for (let i = 0; i < 520; i++) {
      const t0 = performance.now();
      for (let j = 0; j < 20; j++) await window.vellShell.invoke('list_sessions');
      if (i >= 20) t.push((performance.now() - t0) / 20);
    }
    done(t);`);
  console.log(`   median ${median(times).toFixed(3)} ms, p99 ${pct(times, 99).toFixed(3)} ms, max ${Math.max(...times).toFixed(3)} ms (goal: median under 1 ms)`);

  console.log('3. 10,000 stream_token events in one burst');
  const burst = await app.run(`
    let n = 0, first = 0, last = 0, longest = 0, prev = performance.now();
    let frames = 0;
    const tick = () => { const now = performance.now(); longest = Math.max(longest, now - prev); prev = now; frames++; if (n < 10000) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const off = await window.vellShell.listen('stream_token', () => { const now = performance.now(); if (n === 0) first = now; last = now; n++; });
    await window.vellShell.invoke('chat', { sessionId: 'bench', message: 'BURST', useVell: false });
    const end = performance.now() + 10000;
    while (n < 10000 && performance.now() < end) await new Promise((r) => setTimeout(r, 10));
    off();
    done({ n, span: last - first, longest, frames });`);
  console.log(`   ${burst.n} events in ${burst.span.toFixed(0)} ms: ${((burst.n / burst.span) * 1000).toFixed(0)} events/s reaching the page`);
  console.log(`   longest gap between animation frames during the burst: ${burst.longest.toFixed(0)} ms over ${burst.frames} frames (goal: none over 50 ms)`);

  const before = rssKb(app.pid);
  await app.run(`
    const calls = [];
    for (let i = 0; i < 100000; i++) { calls.push(window.vellShell.invoke('list_sessions')); if (calls.length === 1000) { await Promise.all(calls); calls.length = 0; } }
    await Promise.all(calls);
    done(true);`);
  const after100k = rssKb(app.pid);
  await app.run(`
    const h = window.webkit.messageHandlers.vell;
    for (let i = 0; i < 100000; i++) h.postMessage('{"type":"invoke","cmd":"list_sessions"}');
    await new Promise((r) => setTimeout(r, 2000));
    done(true);`);
  const afterRefused = rssKb(app.pid);
  console.log(
    `   application: ${(before / 1024).toFixed(0)} MB before, ${(after100k / 1024).toFixed(0)} MB after 100,000 answered calls, ` +
      `${(afterRefused / 1024).toFixed(0)} MB after 100,000 refused calls`,
  );
  memory(app, 'at the end');
  await app.stop();
} finally {
  chat.stop();
}
