import { Lexer, Marked } from 'marked';
import { describe, expect, it } from 'vitest';
import {
  assembleBlocks,
  finishBlocks,
  newBlockCache,
  renderMarkdown,
  renderBlocks,
  renderMarkdownBlocks,
  SLICE_HTML,
  type Block,
} from '../src/lib/markdown';
import { anchor, convert, newLexState } from '../src/lib/markdown-convert';
import { LIST_ITEMS } from '../src/lib/markdown-bounds';

function dom(html: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = html;
  return div;
}

describe('renderMarkdown', () => {
  it('gives nothing for empty content', () => {
    expect(renderMarkdown('')).toBe('');
  });

  it.each([
    ['**bold** and ~~gone~~', 'p > strong', 'bold'],
    ['**bold** and ~~gone~~', 'p > del', 'gone'],
    ['line one\nline two', 'p > br', ''],
    ['# Head', 'h1', 'Head'],
    ['```js\nlet a = 1 < 2;\n```', 'pre > code.language-js', 'let a = 1 < 2;\n'],
    ['| a | b |\n|:-|-:|\n| 1 | 2 |', 'table > tbody > tr > td[align="right"]', '2'],
    ['- [x] done\n- [ ] todo', 'li > input[type="checkbox"][checked][disabled]', ''],
    ['see https://example.com/x now', 'a[href="https://example.com/x"]', 'https://example.com/x'],
    ['[mail](mailto:a@b.c)', 'a[href="mailto:a@b.c"]', 'mail'],
    ['[rel](docs/a.md)', 'a[href="docs/a.md"]', 'rel'],
    ['![pic](https://e.com/p.png "t")', 'img[src="https://e.com/p.png"][alt="pic"][title="t"]', ''],
    ['> quoted', 'blockquote > p', 'quoted'],
    ['1. one\n2. two', 'ol > li', 'one'],
    ['3. three', 'ol[start="3"] > li', 'three'],
    ['日本語の**強調**です', 'p > strong', '強調'],
  ])('%j renders %s', (md, selector, text) => {
    const el = dom(renderMarkdown(md)).querySelector(selector);
    expect(el).not.toBeNull();
    expect(el!.textContent).toBe(text);
  });

  it('leaves no line breaks between tags to show in a pre-wrap box', () => {
    expect(renderMarkdown('a\n\n- x\n- y\n\nb')).toBe(
      '<p>a</p><ul><li>x</li><li>y</li></ul><p>b</p>',
    );
  });

  // Every case must leave no script, no handler, no foreign namespace and no unsafe URL.
  const XSS = [
    '<script>window.__x = 1</script>',
    '<img src=x onerror="window.__x = 1">',
    '<img src="javascript:alert(1)">',
    '[click](javascript:alert(1))',
    '[click](JaVaScRiPt:alert(1))',
    '[click](  javascript:alert(1))',
    '[click](java\tscript:alert(1))',
    '[click](&#106;avascript:alert(1))',
    '[data](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)',
    '[vb](vbscript:msgbox(1))',
    '<a href="javascript:alert(1)">x</a>',
    '<a href="https://ok.example" onclick="window.__x=1">x</a>',
    '<svg><script>window.__x=1</script></svg>',
    '<svg onload="window.__x=1"><circle r="1"/></svg>',
    '<svg><a xlink:href="javascript:alert(1)"><text>x</text></a></svg>',
    '<svg><animate attributeName="href" values="javascript:alert(1)"/></svg>',
    '<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></mglyph></table></mtext></math>',
    '<math href="javascript:alert(1)">x</math>',
    '<math><maction actiontype="statusline" xlink:href="javascript:alert(1)">x</maction></math>',
    '<iframe src="https://evil.example"></iframe>',
    '<iframe srcdoc="<script>alert(1)</script>"></iframe>',
    '<object data="javascript:alert(1)"></object>',
    '<embed src="javascript:alert(1)">',
    '<form action="javascript:alert(1)"><button>go</button></form>',
    '<input autofocus onfocus="alert(1)">',
    '<input type="text" value="x">',
    '<style>body{display:none}</style>',
    '<div style="position:fixed;inset:0">x</div>',
    '<p class="error-banner">fake</p>',
    '<link rel="stylesheet" href="https://evil.example/x.css">',
    '<meta http-equiv="refresh" content="0;url=https://evil.example">',
    '<base href="https://evil.example/">',
    '<details open ontoggle="alert(1)">x</details>',
    '<noscript><p title="</noscript><img src=x onerror=alert(1)>"></noscript>',
    '<template><script>alert(1)</script></template>',
    '<a href="https://ok.example" target="_blank" rel="opener">x</a>',
    '<video src="x" onerror="alert(1)"></video>',
    '<img srcset="javascript:alert(1) 1x">',
    '```\n<script>alert(1)</script>\n```',
  ];

  it.each(XSS)('neutralises %j', (md) => {
    const html = renderMarkdown(md);
    const root = dom(html);
    const all = [...root.querySelectorAll('*')];
    for (const el of all) {
      expect(['SCRIPT', 'STYLE', 'IFRAME', 'OBJECT', 'EMBED', 'FORM', 'LINK', 'META', 'BASE', 'SVG', 'MATH', 'TEMPLATE', 'DETAILS', 'VIDEO', 'NOSCRIPT', 'DIV']).not.toContain(el.tagName.toUpperCase()); // prettier-ignore
      for (const attr of el.getAttributeNames()) {
        expect(attr).not.toMatch(/^on|^style$|^srcset$|^target$|^xlink|^action$|^srcdoc$/);
        if (attr === 'class') expect(el.getAttribute(attr)).toMatch(/^language-/);
      }
      for (const name of ['href', 'src']) {
        const value = el.getAttribute(name);
        if (value !== null) expect(value).not.toMatch(/^\s*(javascript|data|vbscript):/i);
      }
      if (el.tagName === 'INPUT') {
        expect(el.getAttribute('type')).toBe('checkbox');
        expect(el.hasAttribute('disabled')).toBe(true);
      }
    }
  });

  it('cleans many blocks in one pass exactly as one by one', () => {
    // Stray closing tags must not let one block's markup reach into the next.
    const doc = [...XSS, '</blockquote></blockquote>**after**', 'para', 'para'].join('\n\n');
    const oneByOne = newBlockCache();
    let blocks: string[] = [];
    // A deadline already past converts one block per call.
    do blocks = renderMarkdownBlocks(doc, oneByOne, true, -Infinity);
    while (oneByOne.pending);
    expect(renderMarkdownBlocks(doc, newBlockCache(), true)).toEqual(blocks);
    expect(blocks.slice(-3)).toEqual(['**after**', '<p>para</p>', '<p>para</p>']);
  });

  it('keeps every node of a block that cleans to several', () => {
    expect(renderMarkdown('<div>one</div><div>two</div><em>three</em>')).toBe(
      'onetwo<em>three</em>',
    );
  });

  it('keeps code that looks like HTML as text', () => {
    const code = dom(renderMarkdown('```\n<script>alert(1)</script>\n```')).querySelector('code');
    expect(code!.textContent).toBe('<script>alert(1)</script>\n');
  });
});

describe('renderMarkdownBlocks while a reply grows', () => {
  const DOCS = [
    '# Title\n\nSome **bold** text\nwith a break.\n\n- one\n- two\n\n  still two\n- three\n\nafter the list\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```js\nlet x = 1;\n\n\nlet y = 2;\n```\n\nSetext\n===\n\n> quote\ncontinued lazily\n\n1. first\n2. second\n\nend',
    'para one\n\npara two\n---\n\n<script>alert(1)</script>\n\n[link][r] and [r]\n\n[r]: https://example.com/r\n\nlast',
    '日本語の段落。\n\n* 項目\n\n    コード\n\n終わり',
  ];

  it.each(DOCS.map((d, i) => [i, d]))(
    'doc %i: every step shows a sound render and the last one the whole',
    (_, doc) => {
      const cache = newBlockCache();
      for (let end = 1; end <= doc.length; end += 3) {
        const text = doc.slice(0, end);
        const growing = renderMarkdownBlocks(text, cache, true).join('');
        // Without link definitions read late, a growing render equals a whole one.
        if (!/\[r\]:/.test(text)) expect(growing).toBe(renderMarkdown(text));
      }
      expect(renderMarkdownBlocks(doc, cache, false).join('')).toBe(renderMarkdown(doc));
    },
  );
  it.each(DOCS.map((d, i) => [i, d]))(
    'doc %i: the final render from the blocks in hand, one block per slice, equals a whole one',
    (_, doc) => {
      // As a worker converts: growing conversions, then the final one from the same state.
      const cache = newBlockCache();
      const state = newLexState();
      const ask = (text: string, streaming: boolean) =>
        convert(text, state, streaming, cache.prefix.length, cache.links);
      for (let end = 1; end <= doc.length; end += 7) {
        const text = doc.slice(0, end);
        assembleBlocks(text, ask(text, true), cache);
      }
      const html = (blocks: Block[]) => {
        const box = document.createElement('div');
        box.append(...blocks.flatMap((b) => b.nodes.map((n) => n.cloneNode(true))));
        return box.innerHTML;
      };
      const finish = (text: string) => {
        let rest = ask(text, false);
        for (let slice = 0; slice < 100; slice++) {
          const [blocks, left] = finishBlocks(text, rest, cache, -Infinity);
          if (left === 'ask') rest = ask(text, false);
          else if (left) rest = left;
          else return html(blocks);
        }
        throw new Error('the final render never ends');
      };
      expect(finish(doc)).toBe(renderMarkdown(doc));
      // Another text: never the blocks in hand of this one.
      expect(finish('other text')).toBe(renderMarkdown('other text'));
    },
  );

  it('shows a text that does not go on from the last one whole, never the old blocks', () => {
    const cache = newBlockCache();
    const first = Array.from({ length: 8 }, (_, i) => `first ${i}`).join('\n\n');
    const second = Array.from({ length: 8 }, (_, i) => `second ${i}`).join('\n\n');
    renderMarkdownBlocks(first, cache, true);
    expect(renderMarkdownBlocks(second, cache, true).join('')).toBe(renderMarkdown(second));
    // Also after a final render, when the same cache starts growing again.
    renderMarkdownBlocks(first, cache, true);
    renderMarkdownBlocks(first, cache, false);
    expect(renderMarkdownBlocks(second, cache, true).join('')).toBe(renderMarkdown(second));
  });
});

describe('renderMarkdownBlocks with a deadline', () => {
  // The HTML each call puts on screen after the blocks it shares with the call before.
  function added(calls: string[][]): number[] {
    return calls.map((blocks, i) => {
      const before = calls[i - 1] ?? [];
      let same = 0;
      while (same < blocks.length && blocks[same] === before[same]) same++;
      return blocks.slice(same).join('').length;
    });
  }
  const paragraph = 'the same paragraph again';
  const repeated = Array.from({ length: 2000 }, () => paragraph).join('\n\n');
  const HTML_OF_ONE = `<p>${paragraph}</p>`.length;

  it('puts at most about SLICE_HTML of HTML on screen per slice of a final render, repeats too', () => {
    const cache = newBlockCache();
    let rest = convert(repeated, newLexState(), false, 0, '');
    const slices: number[] = [];
    while (rest && slices.length < 100) {
      const [blocks, left] = finishBlocks(repeated, rest, cache, performance.now() + 1e9);
      slices.push(blocks.length);
      rest = left === 'ask' ? null : left;
    }
    const steps = slices.map((n, i) => (n - (slices[i - 1] ?? 0)) * HTML_OF_ONE);
    expect(Math.max(...steps)).toBeLessThanOrEqual(SLICE_HTML + HTML_OF_ONE);
    expect(slices.length).toBe(Math.ceil((2000 * HTML_OF_ONE) / (SLICE_HTML + HTML_OF_ONE)));
    expect(slices.at(-1)).toBe(2000);
  });

  // Each new copy of a repeated block costs WebKit as much as the first: 62 copies of a
  // part of a long list inserted at once stalled the page 325 ms.
  it.each([
    [
      'new blocks',
      Array.from({ length: 2000 }, (_, i) => `paragraph number ${i} goes on`).join('\n\n'),
    ],
    ['repeats of one block', repeated],
  ])('a growing render puts at most about SLICE_HTML on screen per call: %s', (_, doc) => {
    const cache = newBlockCache();
    const calls: string[][] = [];
    do calls.push(renderMarkdownBlocks(doc, cache, true, performance.now() + 1e9));
    while (cache.pending && calls.length < 100);
    const steps = added(calls);
    expect(steps.length).toBeGreaterThan(2);
    expect(Math.max(...steps)).toBeLessThanOrEqual(SLICE_HTML + 64);
    expect(calls.at(-1)!.join('').length).toBeGreaterThan(60 * 1024);
    expect(renderMarkdownBlocks(doc, cache, false).join('')).toBe(renderMarkdown(doc));
  });

  it('converts at least one new block per call and finishes over later calls', () => {
    const doc = Array.from({ length: 6 }, (_, i) => `para **${i}**`).join('\n\n');
    const cache = newBlockCache();
    const seen: number[] = [];
    for (let call = 0; call < 20; call++) {
      const blocks = renderMarkdownBlocks(doc, cache, true, -Infinity);
      seen.push(blocks.length);
      if (!cache.pending) break;
    }
    // One block per call; the blank lines between the paragraphs share one conversion.
    expect(seen).toEqual([1, 1, 2, 3, 4, 5, 6]);
    expect(renderMarkdownBlocks(doc, cache, false).join('')).toBe(renderMarkdown(doc));
  });
});

describe('the lexer rules tried only where they start', () => {
  it.each([
    // rule, whether it is made sticky, a text to try it on
    [/^ {0,3}(?:-[\t ]*){3,}(?:\n+|$)/, true, 'text\n---\n'],
    [/^(a)|^b/, true, 'ba'],
    [/^[|(]x/, true, '(x'],
    [/^\\|x/, false, 'x\\'],
    [/^a\|b/, true, 'a|b'],
    [/^a|b/, false, 'cab'],
    [/x^/, false, 'x'],
    [/^a/m, false, 'b\na'],
    [/^a/g, false, 'a'],
  ])('%s: sticky %s, same answers on %j', (rule, sticky, text) => {
    const anchored = anchor(rule);
    expect(anchored.sticky).toBe(sticky);
    if (!sticky) return expect(anchored).toBe(rule);
    for (let from = 0; from <= text.length; from++) {
      // Twice: a sticky rule must not go on from where its last match ended.
      expect(anchored.exec(text.slice(from))?.[0]).toBe(rule.exec(text.slice(from))?.[0]);
      expect(anchored.test(text.slice(from))).toBe(rule.test(text.slice(from)));
    }
  });

  it('leave every kind of block and inline lexed exactly as before', async () => {
    const doc = [
      '# Title\n\nSome **bold** text\nwith a break.\n\n- one\n- two\n\n  still two\n- three',
      '***\n\n___\n\n- - -\n\n* a\n* b\n  * c\n\n3) x\n4) y\n\n<div>\nhtml\n</div>\n\n<!-- c -->',
      'Setext\n---\n\n> > nested\n> back\nlazy\n\n    code\n\n~~~\nfenced\n~~~\n\n| a |\n|---|\n| b |',
      '**a** _b_ ~~c~~ `d` <https://e.com> www.f.com g@h.com ![i](j.png "t") \\* [k][l]',
      '[l]: /m\n\nline  \nbreak\\\nhard <b>tag</b> <script>x</script>\n\n1. [ ] task\n2. [x] done',
    ].join('\n\n');
    const anchored = new Marked({ gfm: true, breaks: true, async: false }).lexer(doc);
    // A second copy of marked (loaded from its file under another name), whose rules were
    // never touched.
    const file = '/node_modules/marked/lib/marked.esm.js?untouched';
    const fresh = (await import(/* @vite-ignore */ file)) as typeof import('marked');
    const plain = new fresh.Marked({ gfm: true, breaks: true, async: false }).lexer(doc);
    expect([Lexer.rules.block.gfm.hr.sticky, fresh.Lexer.rules.block.gfm.hr.sticky]).toEqual([true, false]); // prettier-ignore
    expect(anchored).toEqual(plain);
    expect(anchored.length).toBeGreaterThan(20);
  });
});

describe('a long list', () => {
  it('goes as one block per part, growing or not', () => {
    const doc = Array.from({ length: 3 * LIST_ITEMS }, (_, i) => `- ${i}\n`).join('');
    for (const streaming of [true, false]) {
      const blocks = convert(doc, newLexState(), streaming, 0, '')!.tail.map(([key, html]) => [
        key.slice(key.indexOf('\n') + 1).length,
        (html.match(/<ul>/g) ?? []).length,
      ]);
      expect(blocks.map(([, lists]) => lists)).toEqual([1, 1, 1]);
      // The parts cover the list (its last line end aside, as marked's own raw text).
      expect(blocks.reduce((n, [length]) => n + length, 0)).toBe(doc.trimEnd().length);
    }
  });

  it.each([
    ['turning loose at its end', (i: number) => `- item ${i}\n`, '\n- last\n'],
    ['numbered from 3', (i: number) => `${i + 3}. item ${i}\n`, `${2 * LIST_ITEMS + 53}. last\n`],
  ])('%s: streamed, keeps its earlier parts and shows as a whole render', (_, item, end) => {
    const html = (blocks: Block[]) => {
      const box = document.createElement('div');
      box.append(...blocks.flatMap((b) => b.nodes.map((n) => n.cloneNode(true))));
      return box.innerHTML;
    };
    const list = Array.from({ length: 2 * LIST_ITEMS + 50 }, (_, i) => item(i)).join('');
    const cache = newBlockCache();
    let first: Block | undefined;
    for (let n = 1; n < list.length + 997; n += 997) {
      const text = list.slice(0, n);
      const blocks = renderBlocks(text, cache, true);
      expect(html(blocks)).toBe(renderMarkdown(text));
      // A part once whole is kept as it is while the list grows on.
      if (first) expect(blocks[0]).toBe(first);
      if (blocks.length > 1) first = blocks[0];
    }
    expect(first).toBeDefined();
    // An item that changes what all the items show (loose) or the end: never a stale part.
    for (const streaming of [true, false]) {
      expect(html(renderBlocks(list + end, cache, streaming))).toBe(renderMarkdown(list + end));
    }
  });

  it('tells apart parts of equal text that show differently, and from other blocks', () => {
    // The same items in a second part, numbered from elsewhere; then loose.
    const items = (first: string) =>
      first + Array.from({ length: LIST_ITEMS + 10 }, () => '1. a\n').join('');
    const doc = `${items('1. a\n')}\npara\n\n${items('7. a\n')}\npara\n\n${items('1. a\n\n')}`;
    const box = dom(renderMarkdown(doc));
    const lists = [...box.querySelectorAll(':scope > ol')];
    expect(lists.map((l) => [l.getAttribute('start') ?? '1', !!l.querySelector('li > p')])).toEqual(
      [
        ['1', false],
        [`${1 + LIST_ITEMS}`, false],
        ['7', false],
        [`${7 + LIST_ITEMS}`, false],
        ['1', true],
        [`${1 + LIST_ITEMS}`, true],
      ],
    );
    // A paragraph whose text is what a part would be known by (a "2." does not start a list
    // inside a paragraph) stays a paragraph.
    const part = '2. a\n'.repeat(LIST_ITEMS);
    const list = '1. a\n' + '2. a\n'.repeat(LIST_ITEMS - 1) + part + '2. a\n';
    const last = dom(renderMarkdown(`${list}\npara\n\n\0t${1 + LIST_ITEMS}\n${part}`));
    expect([...last.children].map((e) => e.tagName)).toEqual(['OL', 'OL', 'OL', 'P', 'P']);
  });

  it('is laid out only near the view, as high as its items, from 100 items on', () => {
    const list = (n: number, item = (i: number) => `- ${i}\n`) =>
      Array.from({ length: n }, (_, i) => item(i)).join('');
    const shown = (doc: string) =>
      renderBlocks(doc).flatMap((b) => b.nodes as HTMLElement[])
        .filter((n) => n.nodeType === Node.ELEMENT_NODE)
        .map((e) => [e.tagName, e.style.getPropertyValue('content-visibility'), e.style.getPropertyValue('contain-intrinsic-size')]); // prettier-ignore
    expect(shown(list(99))).toEqual([['UL', '', '']]);
    expect(shown(list(100, (i) => `${i + 1}. x\n`))).toEqual([['OL', 'auto', 'auto 100lh']]);
    expect(shown(list(LIST_ITEMS + 100) + '\npara')).toEqual([
      ['UL', 'auto', `auto ${LIST_ITEMS}lh`],
      ['UL', 'auto', 'auto 100lh'],
      ['P', '', ''],
    ]);
    // Only a block's own list: one inside a quote or an item is laid out with it.
    const nested = shown('> ' + list(150).replace(/\n/g, '\n> ') + '\n\n- a\n' + list(150, (i) => `  - ${i}\n`)); // prettier-ignore
    expect(nested).toEqual([
      ['BLOCKQUOTE', '', ''],
      ['UL', '', ''],
    ]);
  });

  it.each([
    ['tight, bulleted', (i: number) => `- item ${i}\n`, 'ul', null],
    ['ordered from 3', (i: number) => `${i + 3}. item ${i}\n`, 'ol', 3],
    ['loose, tasks', (i: number) => `- [${i % 2 ? 'x' : ' '}] item ${i}\n\n`, 'ul', null],
  ])(
    '%s: shows as consecutive lists of at most LIST_ITEMS, their items as one list',
    (_, item, tag, start) => {
      const count = 2 * LIST_ITEMS + 5;
      const doc = Array.from({ length: count }, (_, i) => item(i)).join('') + '\nafter';
      const box = dom(renderMarkdown(doc));
      const lists = [...box.children].filter((e) => e.tagName === tag.toUpperCase());
      expect(lists.map((l) => l.children.length)).toEqual([LIST_ITEMS, LIST_ITEMS, 5]);
      const items = [...box.querySelectorAll('li')];
      expect(items.map((li) => li.textContent!.trim())).toEqual(
        Array.from({ length: count }, (_, i) => `item ${i}`),
      );
      // Numbered on from list to list; the look of the items as in one list.
      if (start)
        expect(lists.map((l) => Number(l.getAttribute('start')))).toEqual([
          3,
          3 + LIST_ITEMS,
          3 + 2 * LIST_ITEMS,
        ]);
      const shapes = new Set(items.map((li) => li.innerHTML.replace(/item \d+/, '')));
      expect(shapes.size).toBe(doc.includes('[x]') ? 2 : 1);
      expect(box.lastElementChild!.textContent).toBe('after');
    },
  );
});
