// Streaming speed of the page in the real window: under a conversation of 200 messages, a
// 50 KB Markdown reply (headings, tables, code blocks, lists) arrives as 5,000 pieces at
// 2,000 pieces/s. Prints the page's first paint, the frames seen while the reply streams
// (longest, how many over 50 and 100 ms), the time from the question to the reply complete
// on screen, the same for the floor of the page's way of showing a reply (its finished
// blocks inserted at the same pace, nothing converted), and the embedded page's size
// compressed with brotli.
//
//   tests/e2e/run.sh --build build-e2e bench/page/stream.bench.mjs
//
// (build-e2e configured with -DVELL_E2E=ON, its vell, test_chat_server and vell_test_tray
// built; or the variables set as for the window tests, with VELL_PAGE_DIR=build-e2e/ui/page).
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { test } from 'node:test';
import { App, waitFor } from '../../tests/e2e/lib/app.mjs';
import { startPageChatServer } from '../../tests/e2e/lib/page-chat-server.mjs';

function historyFile(dir) {
  const messages = [];
  for (let k = 0; k < 200; k++) {
    const content =
      k % 2
        ? `回答 ${k}: **太字** と\n\n\`\`\`js\nconsole.log(${k})\n\`\`\`\n\n| a | b |\n|---|---|\n| 1 | 2 |`
        : `質問 ${k} です`;
    messages.push({ role: k % 2 ? 'assistant' : 'user', content, created_at: String(1768437005 + k) });
  }
  const conversation = { id: '20260115_093005', title: '長い会話', summary: null, messages,
    created_at: '1768437005', updated_at: '1768437205' }; // prettier-ignore
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, '20260115_093005_長い会話.json'), JSON.stringify(conversation));
}

function pageSize() {
  const dir = process.env.VELL_PAGE_DIR;
  if (!dir) return 'VELL_PAGE_DIR not set';
  let raw = 0;
  let brotli = 0;
  let files = 0;
  const walk = (d) => {
    for (const f of fs.readdirSync(d)) {
      const p = path.join(d, f);
      if (fs.statSync(p).isDirectory()) walk(p);
      else {
        const bytes = fs.readFileSync(p);
        raw += bytes.length;
        brotli += zlib.brotliCompressSync(bytes, {
          params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 },
        }).length;
        files++;
      }
    }
  };
  walk(dir);
  return `${files} files, ${raw} bytes, ${brotli} bytes with brotli`;
}

// In the page: the figures of the frames seen, the first (begun before the measure) left out.
const SUMMARY = `
  const summary = (frames) => {
    frames = frames.slice(1);
    return { frames: frames.length, longest: Math.round(Math.max(...frames)),
      over50: frames.filter((f) => f > 50).length, over100: frames.filter((f) => f > 100).length,
      busyMs: Math.round(frames.reduce((a, f) => a + Math.max(0, f - 16.7), 0)) };
  };`;

test('page streaming benchmark', async () => {
  const chat = await startPageChatServer();
  const history = fs.mkdtempSync('/tmp/vell-page-bench-');
  historyFile(history);
  const app = await App.launch({ llmUrl: chat.url, historyDir: history });
  try {
    const value = (js) => app.session.execute(`return ${js}`);
    await waitFor(() => value("!!document.querySelector('.chat-window')"), { what: 'the page' });
    const paint = await value(
      "performance.getEntriesByType('paint').map((e) => e.name + ' ' + Math.round(e.startTime) + ' ms').join(', ')",
    );
    await waitFor(() => value("!!document.querySelector('.session-item')"), { what: 'the list' });
    await app.session.click(await app.session.find('.session-item'));
    await waitFor(() => value("document.querySelectorAll('.message-wrap').length === 200"), {
      what: 'the conversation',
    });
    await new Promise((r) => setTimeout(r, 1500));
    await app.session.setTimeouts({ script: 120000 });
    const r = await app.session.executeAsync(`${SUMMARY}
      const done = arguments[0];
      const frames = [];
      let last = performance.now();
      let running = true;
      const tick = (t) => { frames.push(t - last); last = t; if (running) requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
      // When the last piece reached the page: the goal counts from there.
      let lastPiece = 0;
      let stopListening = () => {};
      window.vellShell.listen('stream_token', () => { lastPiece = performance.now(); }).then((u) => (stopListening = u));
      const box = document.querySelector('textarea');
      box.value = 'bench please';
      box.dispatchEvent(new Event('input', { bubbles: true }));
      const t0 = performance.now();
      document.querySelector('.send-btn').click();
      const poll = () => {
        // The cursor first: reading the whole reply's text every few ms would slow the page.
        const bubbles = document.querySelectorAll('.assistant-bubble .content');
        if (!document.querySelector('.cursor') && (bubbles[bubbles.length - 1]?.textContent ?? '').includes('END42')) {
          const shown = performance.now();
          running = false;
          stopListening();
          done({ shownMs: Math.round(shown - t0), afterLast: Math.round(shown - lastPiece), ...summary(frames) });
        } else setTimeout(poll, 5);
      };
      poll();`);
    console.log(`first paint: ${paint}`);
    console.log(
      `50 KB reply in 5,000 pieces at 2,000/s under 200 messages: complete on screen ${r.shownMs} ms ` +
        `after the question (the stream itself takes 2,500 ms), ${r.afterLast} ms after its last piece; ${r.frames} frames, longest ${r.longest} ms, ` +
        `${r.over50} over 50 ms, ${r.over100} over 100 ms; time beyond 16.7 ms per frame ${r.busyMs} ms`,
    );
    // The floor of this page's way of showing a reply: the same reply's finished blocks go
    // into a copy of its bubble at the same pace, one insertion per frame, followed by the
    // page's own scrolling; no events, no conversion, no cleaning.
    const f = await app.session.executeAsync(`${SUMMARY}
      const done = arguments[0];
      const wraps = document.querySelectorAll('.message-wrap.assistant');
      const source = wraps[wraps.length - 1];
      const nodes = [...source.querySelector('.content').childNodes].map((n) => n.cloneNode(true));
      const wrap = source.cloneNode(true);
      const box = wrap.querySelector('.content');
      box.textContent = '';
      source.after(wrap);
      const frames = [];
      let last = performance.now();
      const start = last;
      let fed = 0;
      const tick = (t) => {
        frames.push(t - last);
        last = t;
        if (fed === nodes.length) return done(summary(frames));
        const due = Math.min(nodes.length, Math.ceil(((t - start) / 2500) * nodes.length));
        box.append(...nodes.slice(fed, due));
        fed = due;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);`);
    console.log(
      `floor, the finished reply's blocks inserted at the same pace: ${f.frames} frames, longest ${f.longest} ms, ` +
        `${f.over50} over 50 ms; time beyond 16.7 ms per frame ${f.busyMs} ms`,
    );
    console.log(`embedded page: ${pageSize()}`);
  } finally {
    await app.stop();
    chat.stop();
    fs.rmSync(history, { recursive: true, force: true });
  }
});
