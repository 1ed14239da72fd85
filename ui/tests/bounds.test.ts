import { Marked, type Token } from 'marked';
import { describe, expect, it } from 'vitest';
import {
  DEPTH,
  LINE_WORK,
  LIST_ITEMS,
  PART_COST,
  TEXT_PART,
  blockParts,
  lexerBounds,
  type Part,
} from '../src/lib/markdown-bounds';

// As the page's converter lexes and renders.
const marked = new Marked({ gfm: true, breaks: true, async: false }, lexerBounds());
const lex = (text: string) => marked.lexer(text).filter((t) => t.type !== 'space');
// As the page's converter does, without the line breaks between tags.
const render = (token: Token) =>
  (marked.parser(Object.assign([structuredClone(token)], { links: {} })) as string)
    .replace(/>\n+</g, '><')
    .replace(/\n+$/, '');

function dom(html: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = html;
  return div;
}

// What WebKit would be given for a part: its elements, how deep they nest, its longest list.
function shape(html: string) {
  const box = dom(html);
  const elements = box.querySelectorAll('*');
  let depth = 0;
  for (const e of elements) {
    let d = 0;
    for (let p: Element | null = e; p && p !== box; p = p.parentElement) d++;
    depth = Math.max(depth, d);
  }
  const lists = [...box.querySelectorAll('ul, ol')].map((l) => l.children.length);
  return { elements: elements.length, depth, items: Math.max(0, ...lists), text: box.textContent! };
}

const rep = (n: number, line: (i: number) => string) =>
  Array.from({ length: n }, (_, i) => line(i)).join('');
const table = (columns: number, rows: number, cell: (i: number) => string) =>
  `|${' h |'.repeat(columns)}\n|${'---|'.repeat(columns)}\n` +
  rep(rows, (r) => `|${rep(columns, (c) => ` ${cell(r * columns + c)} |`)}\n`);

// Blocks beyond a part, and whether they show in parts of their own kind or as their text.
const LARGE: [string, string, 'split' | 'text'][] = [
  ['a long list in a quote', rep(3 * LIST_ITEMS + 7, (i) => `> - item ${i}\n`), 'split'],
  ['a long list under one item', '- a\n' + rep(3 * LIST_ITEMS, (i) => `  - item ${i}\n`), 'split'],
  ['long lists under several items', rep(3, (k) => `${k + 1}. head ${k}\n` + rep(LIST_ITEMS + 50, (i) => `   - ${k}.${i}\n`)), 'split'], // prettier-ignore
  [
    'a long loose task list',
    rep(2 * LIST_ITEMS, (i) => `- [${i % 2 ? 'x' : ' '}] task ${i}\n\n`),
    'split',
  ],
  ['a quote of many paragraphs', rep(2000, (i) => `> para ${i}\n>\n`), 'split'],
  ['a long table', table(8, 400, (i) => `cell ${i}`), 'split'],
  ['a paragraph of many lines', rep(3000, (i) => `line **${i}** [link](https://e.com/${i})\n`), 'split'], // prettier-ignore
  ['a paragraph of lines, one of them long', `a **b**\n${'word '.repeat(5000)}\nc *d*\n`.repeat(3), 'split'], // prettier-ignore
  ['a long code block', '```js\n' + rep(8000, (i) => `let x${i} = ${i};\n`) + '```\n', 'split'],
  ['a table of one-character cells', table(60, 60, (i) => String(i % 10)), 'text'],
  ['a table too wide for a part', table(800, 2, () => 'wide'), 'text'],
  ['many strong spans in one paragraph', '**a'.repeat(3000), 'text'],
  ['many unclosed autolinks', '<http://a'.repeat(3000), 'text'],
  ['a paragraph of 100 KB', 'word '.repeat(20_000), 'text'],
  ['quotes nested past the depth', '> '.repeat(DEPTH + 5) + 'deep', 'text'],
  ['quotes nested 10,000 deep', '> '.repeat(10_000) + 'deep', 'text'],
  ['lists nested past the depth', rep(DEPTH, (i) => `${'  '.repeat(i)}- ${i}\n`), 'text'],
  ['lists nested 300 deep', rep(300, (i) => `${'  '.repeat(i)}- ${i}\n`), 'text'],
  [
    'a quote of lists nested past the depth',
    rep(DEPTH, (i) => `> ${'  '.repeat(i)}- ${i}\n`),
    'text',
  ],
  ['emphasis nested past the depth', '*'.repeat(2 * DEPTH) + 'x' + '*'.repeat(2 * DEPTH), 'text'],
  ['raw HTML of many tags', '<div>\n' + '<b>x</b>'.repeat(3000) + '\n</div>', 'text'],
  ['raw HTML nested past the depth', '<div>\n' + '<i>'.repeat(DEPTH + 5) + 'x\n\n', 'text'],
];

// The text content of parts or of a block, without the heads a split table repeats and
// without white space (which the split moves between parts).
const content = (htmls: string[]) =>
  htmls
    .map((html) => {
      const box = dom(html);
      box.querySelectorAll('th').forEach((th) => th.remove());
      return box.textContent!;
    })
    .join('')
    .replace(/\s+/g, '');

describe('blockParts', () => {
  it.each([
    ['a paragraph', 'Some **bold** text.'],
    ['a list', rep(LIST_ITEMS, (i) => `- ${i}\n`)],
    ['a table', table(5, 20, (i) => String(i))],
    ['a quote', '> quoted\n> - a\n> - b'],
    ['a code block', '```\ncode\n```'],
    ['a nested list', '- a\n  - b\n    - c'],
  ])('keeps %s within a part whole, keyed by its text', (_, text) => {
    const [token] = lex(text);
    expect(blockParts(token)).toEqual([{ key: token.raw, token }]);
  });

  it('keys a whole block whose text starts with NUL apart from every part', () => {
    const [token] = lex('\0x5:hello');
    expect(blockParts(token)).toEqual([{ key: '\0\0x5:hello', token }]);
  });

  it.each(LARGE)('shows %s in parts within the limits, losing nothing', (_, text, kind) => {
    const [token] = lex(text);
    const parts = blockParts(token);
    const htmls = parts.map((p) => render(p.token));
    for (const html of htmls) {
      const s = shape(html);
      expect(s.elements).toBeLessThanOrEqual(PART_COST);
      expect(s.depth).toBeLessThanOrEqual(DEPTH);
      expect(s.items).toBeLessThanOrEqual(LIST_ITEMS);
      expect(s.text.length).toBeLessThanOrEqual(TEXT_PART);
    }
    if (kind === 'text') {
      // Paragraphs of its text, escaped: nothing of it is markup.
      expect(htmls.every((html) => dom(html).querySelector(':not(p)') === null)).toBe(true);
      expect(content(htmls)).toBe(token.raw.replace(/\s+/g, ''));
    } else {
      expect(parts.length).toBeGreaterThan(1);
      expect(parts.every((p) => p.token.type === token.type)).toBe(true);
      expect(content(htmls)).toBe(content([render(token)]));
    }
  });

  it('repeats a split table head over each part and numbers split lists on', () => {
    const [tokens] = lex(table(8, 400, (i) => `cell ${i}`));
    const heads = blockParts(tokens).map((p) => dom(render(p.token)).querySelectorAll('th').length);
    expect(heads.every((n) => n === 8)).toBe(true);
    const [list] = lex(rep(2 * LIST_ITEMS + 3, (i) => `${i + 4}. item\n`));
    const starts = blockParts(list).map((p) => dom(render(p.token)).querySelector('ol')!.start);
    expect(starts).toEqual([4, 4 + LIST_ITEMS, 4 + 2 * LIST_ITEMS]);
  });

  it('keeps the box and the marker of a split item on its first part only', () => {
    const [token] = lex('- [x] done\n' + rep(3 * LIST_ITEMS, (i) => `  - ${i}\n`) + '- [ ] open\n');
    const boxes = blockParts(token).map((p) =>
      [...dom(render(p.token)).querySelectorAll('input')].map((box) => box.checked),
    );
    expect(boxes).toEqual([[true], [], [false]]);
    // Its later parts go on the same item: no marker of their own; the next item has one.
    const items = blockParts(token).map((p) =>
      [...dom(render(p.token)).querySelectorAll(':scope > ul > li')].map((li) =>
        li.getAttribute('type'),
      ),
    );
    expect(items).toEqual([[null], ['none'], ['none', null]]);
  });

  // Every part of every block below and of each of its beginnings (as a streamed reply
  // grows): one key, one HTML.
  it('gives one key to one HTML only, and keeps the earlier parts of a growing block', () => {
    const blocks = [
      ...LARGE.map(([, text]) => text),
      rep(LIST_ITEMS + 20, (i) => `- item ${i % 7}\n`),
      rep(LIST_ITEMS + 20, (i) => `- item ${i % 7}\n\n`),
      rep(LIST_ITEMS + 20, (i) => `${i + 1}. item ${i % 7}\n`),
      rep(LIST_ITEMS + 20, (i) => `${i + 2}. item ${i % 7}\n`),
      rep(LIST_ITEMS + 20, (i) => `- [${i % 3 ? ' ' : 'x'}] item ${i % 7}\n`),
      rep(LIST_ITEMS + 20, (i) => `> - item ${i % 7}\n`),
      rep(LIST_ITEMS + 20, (i) => `> 1. item ${i % 7}\n`),
      table(8, 400, (i) => `cell ${i % 7}`),
      table(8, 400, (i) => `cell ${i % 7}`).replace('---|', ':--:|'),
      '```py\n' + rep(8000, (i) => `x = ${i % 7}\n`) + '```\n',
      'word '.repeat(20_000),
      rep(3000, (i) => `line **${i % 7}**\n`),
      rep(3000, (i) => `line **${i % 7}**  \n`),
      '```\n' + 'word '.repeat(20_000) + '\n```\n',
    ];
    const seen = new Map<string, string>();
    for (const text of blocks) {
      const final = blockParts(lex(text)[0]);
      const all = [...final];
      for (let end = text.length / 4; end < text.length; end += text.length / 4) {
        const parts = blockParts(lex(text.slice(0, end))[0]);
        all.push(...parts);
        // All but its last part (still growing) are the whole block's too, once its first
        // part is (not so where the block changes how it is shown as it grows: a table
        // into text once its cells pass one per few bytes, a paragraph parsed a line at a
        // time once its marks would cost too much).
        if (parts.length > 1 && parts[0].key === final[0].key) {
          expect(parts.slice(0, -1).map((p) => p.key)).toEqual(
            final.slice(0, parts.length - 1).map((p) => p.key),
          );
        }
      }
      for (const part of all) {
        const html = render(part.token);
        expect(seen.get(part.key) ?? html).toBe(html);
        seen.set(part.key, html);
      }
    }
  });

  it.each([
    ['emphasis', '*a '.repeat(2 * LINE_WORK)],
    ['links left open', '[a]('.repeat(30)],
    ['images left open', '![a]('.repeat(30)],
  ])('parses inline text a line at a time where its parse would cost too much: %s', (_, heavy) => {
    // Each line with its marks; the line whose marks alone would cost too much, as text.
    const lines = rep(2000, (i) => `line **${i}** and *more* [a](https://e.com/${i})\n`);
    const text = `${lines}${heavy}\nlast **one**`;
    const box = dom(
      blockParts(lex(text)[0])
        .map((p) => render(p.token))
        .join(''),
    );
    expect(box.querySelectorAll('strong')).toHaveLength(2001);
    expect(box.querySelectorAll('em')).toHaveLength(2000);
    expect(box.querySelectorAll('a')).toHaveLength(2000);
    const shown = rep(2000, (i) => `line ${i} and more a\n`) + heavy + '\nlast one';
    expect(box.textContent!.replace(/\s+/g, '')).toBe(shown.replace(/\s+/g, ''));
  });

  it('parses a paragraph whole while its marks cost little', () => {
    // Emphasis across a line break, and a link whose address comes later, as one text.
    const [token] = lex('some *emphasis\nover lines* and [a](\nhttps://e.com)');
    const box = dom(render(token));
    expect(box.querySelector('em')!.innerHTML).toBe('emphasis<br>over lines');
    expect(box.querySelector('a')!.getAttribute('href')).toBe('https://e.com');
  });

  // A part's HTML may change with the definitions only where its text has a bracket.
  it('keeps a reference in the text of the part that shows it', () => {
    const cases = [
      rep(2 * LIST_ITEMS, (i) =>
        i === (7 * LIST_ITEMS) / 5 ? '> - see [foo]\n' : `> - item ${i}\n`,
      ),
      table(8, 400, (i) => (i === 2000 ? '[foo]' : `cell ${i}`)),
      '- a\n' +
        rep(2 * LIST_ITEMS, (i) => (i === (9 * LIST_ITEMS) / 5 ? '  - [foo][]\n' : `  - ${i}\n`)),
    ];
    for (const text of cases) {
      const bare: Part[] = blockParts(lex(text)[0]);
      const defined = blockParts(lex(`${text}\n[foo]: https://example.com/foo\n`)[0]);
      expect(defined.map((p) => p.key)).toEqual(bare.map((p) => p.key));
      const referring = defined.filter((p, i) => render(p.token) !== render(bare[i].token));
      expect(referring).toHaveLength(1);
      expect(referring[0].token.raw).toContain('[');
    }
  });
});
