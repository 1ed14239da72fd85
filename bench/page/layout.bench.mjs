// What a block costs the page in the real window: its cleaning (DOMPurify with the page's
// allow-list) and WebKit's style, layout and paint of it once it is in a long reply's bubble.
// Each shape's HTML (many paragraphs, long lists bare, in a quote or in an item, deep
// nesting, tables, inline elements, plain text) is cleaned and moved into the bubble as the
// page does with a block (a list of 100 items or more laid out only near the view), and the
// page's longest stall is timed until two frames later. The limits in
// ui/src/lib/markdown-bounds.ts rest on these figures.
//
//   tests/e2e/run.sh --build build-e2e bench/page/layout.bench.mjs
//
// (a build configured with -DVELL_E2E=ON). VELL_BENCH_SHAPES=ul,table picks shapes.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { App, waitFor } from '../../tests/e2e/lib/app.mjs';

const purify = fs.readFileSync(new URL('../../ui/node_modules/dompurify/dist/purify.min.js', import.meta.url), 'utf8');

// Page functions of a size: helpers for the shapes.
const helpers = `
  const rep = (s, n) => s.repeat(n);
  const nest = (open, close, n, inner) => rep(open, n) + inner + rep(close, n);
  const lines = (kb, line) => rep(line, Math.round((kb * 1024) / line.length));`;

// Name: [what, sizes, page expression of n giving the block's HTML, or an array of blocks].
const SHAPES = {
  p: ['paragraphs', [1000, 4000], `rep('<p>x</p>', n)`],
  ul: ['list items, one list', [500, 1000, 2000, 4000], `'<ul>' + rep('<li>x</li>', n) + '</ul>'`],
  ulparts: ['list items, lists of 500', [4000, 16000], `Array.from({ length: n / 500 }, () => '<ul>' + rep('<li>x</li>', 500) + '</ul>')`],
  quoteul: ['list items, one list in a quote', [500, 1000, 2000, 4000], `'<blockquote><ul>' + rep('<li>x</li>', n) + '</ul></blockquote>'`],
  quoteparts: ['list items, quotes of lists of 500', [4000, 16000], `Array.from({ length: n / 500 }, () => '<blockquote><ul>' + rep('<li>x</li>', 500) + '</ul></blockquote>')`],
  itemul: ['list items, one list in an item', [500, 1000, 2000, 4000], `'<ul><li>a<ul>' + rep('<li>x</li>', n) + '</ul></li></ul>'`],
  quotes: ['nested quotes', [25, 100, 200, 400], `nest('<blockquote>', '</blockquote>', n, 'x')`],
  lists: ['nested lists', [25, 100, 200, 400], `nest('<ul><li>', '</li></ul>', n, 'x')`],
  ems: ['nested emphasis', [25, 100, 400], `'<p>' + nest('<em>', '</em>', n, 'x') + '</p>'`],
  pdeep: ['paragraphs in 100 nested quotes', [1000, 4000], `nest('<blockquote>', '</blockquote>', 100, rep('<p>x</p>', n))`],
  pdeep400: ['paragraphs in 400 nested quotes', [1000, 4000], `nest('<blockquote>', '</blockquote>', 400, rep('<p>x</p>', n))`],
  strong: ['strong spans in one paragraph', [1000, 4000, 10000], `'<p>' + rep('<strong>a</strong>a', n) + '</p>'`],
  links: ['links in one paragraph', [1000, 4000], `'<p>' + rep('&lt;<a href="http://a">http://a</a>', n) + '</p>'`],
  table: ['table cells, 10 columns', [1000, 4000, 16000], `'<table><thead><tr>' + rep('<th>h</th>', 10) + '</tr></thead><tbody>' + rep('<tr>' + rep('<td>x</td>', 10) + '</tr>', n / 10) + '</tbody></table>'`],
  wide: ['table cells, 500 columns', [1000, 4000], `'<table><thead><tr>' + rep('<th>h</th>', 500) + '</tr></thead><tbody>' + rep('<tr>' + rep('<td>x</td>', 500) + '</tr>', n / 500) + '</tbody></table>'`],
  lines: ['KB of short lines, one paragraph', [4, 16, 64], `'<p>' + lines(n, '| a | b | c | d | e |\\n') + '</p>'`],
  words: ['KB of words, one line', [4, 16, 64, 256], `'<p>' + rep('word ', n * 1024 / 5) + '</p>'`],
  lineparts: ['KB of short lines, paragraphs of 8 KB', [64, 256], `Array.from({ length: n / 8 }, () => '<p>' + lines(8, '| a | b | c | d | e |\\n') + '</p>')`],
  code: ['KB of code lines', [16, 64, 256], `'<pre><code>' + lines(n, 'let x = 1;\\n') + '</code></pre>'`],
};
const names = process.env.VELL_BENCH_SHAPES?.split(',') ?? Object.keys(SHAPES);

// In the page: the blocks parsed into an inert document and cleaned there (timed), moved into
// the reply's bubble, style and layout forced, then two frames; a 4 ms heartbeat finds the
// longest stall. The bubble is as wide as the page makes a long reply's.
const measure = (make) => `
  ${purify}
  ${helpers}
  const [n] = args;
  const made = ${make};
  const htmls = Array.isArray(made) ? made : [made];
  const bubble = [...document.querySelectorAll('.assistant-bubble')].at(-1);
  bubble.classList.add('wide');
  const box = bubble.querySelector('.content');
  const doc = document.implementation.createHTMLDocument('');
  const root = doc.createElement('blockquote');
  for (const html of htmls) {
    const holder = doc.createElement('blockquote');
    holder.innerHTML = html;
    root.append(holder);
  }
  const elements = root.getElementsByTagName('*').length - htmls.length;
  let depth = 0;
  for (let e = root.firstElementChild.firstElementChild; e; e = e.lastElementChild) depth++;
  const c0 = performance.now();
  DOMPurify(window).sanitize(root, { ALLOWED_TAGS: ['a', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'img', 'input', 'li', 'ol', 'p', 'pre', 'strong', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul'],
    ALLOWED_ATTR: ['href', 'title', 'src', 'alt', 'align', 'start', 'type', 'checked', 'disabled', 'class'], ALLOW_DATA_ATTR: false, ALLOW_ARIA_ATTR: false, IN_PLACE: true });
  const clean = performance.now() - c0;
  const nodes = [...root.children].flatMap((holder) => [...holder.childNodes]).map((node) => {
    node = document.adoptNode(node);
    if (/^[OU]L$/.test(node.nodeName) && node.childElementCount >= 100) {
      node.style.setProperty('content-visibility', 'auto');
      node.style.setProperty('contain-intrinsic-size', 'auto ' + node.childElementCount + 'lh');
    }
    return node;
  });
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));
  let last = performance.now();
  let longest = 0;
  const beat = setInterval(() => {
    const t = performance.now();
    longest = Math.max(longest, t - last);
    last = t;
  }, 4);
  const t0 = performance.now();
  box.append(...nodes);
  void box.offsetHeight;
  const t1 = performance.now();
  for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));
  await new Promise((r) => setTimeout(r, 20));
  clearInterval(beat);
  longest = Math.max(longest, performance.now() - last);
  for (const node of nodes) node.remove();
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100)));
  done({ clean: Math.round(clean), layout: Math.round(t1 - t0), stall: Math.round(longest), elements, depth,
    bytes: htmls.reduce((k, h) => k + h.length, 0) });`;

test('layout cost benchmark', async () => {
  const history = fs.mkdtempSync(path.join(os.tmpdir(), 'vell-layout-bench-'));
  const conversation = { id: '20260115_093000', title: 'layout', summary: null,
    messages: [
      { role: 'user', content: 'layout', created_at: '1768437005' },
      { role: 'assistant', content: 'A short reply.', created_at: '1768437006' },
    ],
    created_at: '1768437005', updated_at: '1768437006' }; // prettier-ignore
  fs.writeFileSync(path.join(history, '20260115_093000_layout.json'), JSON.stringify(conversation));
  const app = await App.launch({ historyDir: history });
  try {
    await app.session.setTimeouts({ script: 600000 });
    await waitFor(() => app.session.execute("return !!document.querySelector('.session-item')"), { what: 'the list' });
    await app.session.execute("document.querySelector('.session-item').click()");
    await waitFor(() => app.session.execute("return !!document.querySelector('.assistant-bubble .content')"), {
      what: 'the reply',
    });
    console.log(`load average: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
    for (const name of names) {
      const [what, sizes, make] = SHAPES[name];
      for (const size of sizes) {
        const r = await app.run(measure(make), size);
        if (r.thrown) throw new Error(r.thrown);
        const per = r.elements ? `, ${((r.stall * 1000) / r.elements).toFixed(1)} µs per element` : '';
        console.log(
          `${size} ${what}: ${r.elements} elements, depth ${r.depth}, ${Math.round(r.bytes / 1024)} KB; ` +
            `cleaning ${r.clean} ms, style and layout ${r.layout} ms, stall ${r.stall} ms${per}`,
        );
      }
    }
    console.log(`load average: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  } finally {
    await app.stop();
    fs.rmSync(history, { recursive: true, force: true });
  }
});
