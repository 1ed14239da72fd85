import { Lexer, Marked } from 'marked';
import { describe, expect, it } from 'vitest';
import { cleanBlocks, renderMarkdown, type Block } from '../src/lib/markdown';
import { anchor, convert, newMessageState } from '../src/lib/markdown-convert';
import { LIST_ITEMS } from '../src/lib/markdown-bounds';
import { applyConversion } from './markdown-worker';

function dom(html: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = html;
  return div;
}

function nodesHtml(nodes: readonly Node[]): string {
  const div = document.createElement('div');
  div.append(...nodes.map((n) => n.cloneNode(true)));
  return div.innerHTML;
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
    const htmls = convert(doc, newMessageState(), false)!.changes.map(([, html]) => html);
    const html = (blocks: Block[]) => blocks.map((b) => nodesHtml(b.nodes));
    const oneByOne = html(htmls.flatMap((h) => cleanBlocks([h])));
    expect(html(cleanBlocks(htmls))).toEqual(oneByOne);
    expect(oneByOne.slice(-3)).toEqual(['**after**', '<p>para</p>', '<p>para</p>']);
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

// The raw HTML of a whole conversion of a text: the same raw HTML cleans the same way.
function whole(text: string): string {
  return convert(text, newMessageState(), false)!
    .changes.map(([, html]) => html)
    .join('');
}

// What a message shows after each conversion of a growing text, as the page keeps it (the
// blocks that changed replace those at their positions), before it is cleaned.
function streamed(doc: string, step: number, check: (text: string, html: string) => void) {
  const state = newMessageState();
  const blocks: string[] = [];
  const shown = (text: string, streaming: boolean) =>
    check(text, applyConversion(blocks, convert(text, state, streaming)!).join(''));
  for (let end = 1; end < doc.length; end += step) shown(doc.slice(0, end), true);
  shown(doc, true);
  shown(doc, false);
  return blocks;
}

describe('a growing text', () => {
  const DOCS = [
    '# Title\n\nSome **bold** text\nwith a break.\n\n- one\n- two\n\n  still two\n- three\n\nafter the list\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```js\nlet x = 1;\n\n\nlet y = 2;\n```\n\nSetext\n===\n\n> quote\ncontinued lazily\n\n1. first\n2. second\n\nend',
    'para one\n\npara two\n---\n\n<script>alert(1)</script>\n\n[link][r] and [r]\n\n[r]: https://example.com/r\n\nlast',
    '日本語の段落。\n\n* 項目\n\n    コード\n\n終わり',
    // Definitions before their use, several blocks apart, and one a title is added to later.
    '[foo]: http://example.com/foo\n\none\n\ntwo\n\nthree\n\nfour\n\nsee [foo] here, and [Bar][]\n\n[bar]: /bar\n"the title"\n\nfive\n\nsix\n\nseven\n\n[bar] again',
    // Definitions after their use, a duplicate (the first counts), one in a quote.
    'see [foo] and [q] here\n\n- an item with [foo]\n\n> quoted [foo]\n\na\n\nb\n\nc\n\nd\n\n[foo]: http://example.com/foo\n\n[FOO]: http://example.com/other\n\n> [q]: /q\n\ne\n\nf\n\ng',
  ];

  it.each(DOCS.map((d, i) => [i, d]))(
    'doc %i: every step, streamed in small pieces, shows what a whole render shows',
    (_, doc) => {
      for (const step of [1, 3, 7]) {
        const blocks = streamed(doc, step, (text, html) => expect(html).toBe(whole(text)));
        expect(nodesHtml(cleanBlocks(blocks).flatMap((b) => b.nodes))).toBe(renderMarkdown(doc));
      }
    },
  );

  it('resolves a reference streamed after its definition settled, and one defined later', () => {
    const doc = '[foo]: http://example.com/foo\n\n' + 'para\n\n'.repeat(6) + 'see [foo] here\n\n' + 'para\n\n'.repeat(6) + 'and [late]\n\n' + 'para\n\n'.repeat(6) + '[late]: /late'; // prettier-ignore
    const blocks = streamed(doc, 4, () => {});
    const box = dom(nodesHtml(cleanBlocks(blocks).flatMap((b) => b.nodes)));
    expect([...box.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual([
      'http://example.com/foo',
      '/late',
    ]);
    expect(box.textContent).not.toContain('[');
  });

  it('sends only the blocks that changed, and those a new definition changes', () => {
    const state = newMessageState();
    const paras = Array.from({ length: 20 }, (_, i) => `para ${i}`).join('\n\n');
    expect(convert(paras, state, true)!.changes).toHaveLength(20);
    const more = convert(paras + ' more', state, true)!;
    expect(more.changes.map(([at]) => at)).toEqual([19]);
    const used = `${paras}\n\nsee [x]\n\n[y] too\n\nend`;
    expect(convert(used, state, true)!.changes.map(([at]) => at)).toEqual([19, 20, 21, 22]);
    // The definition changes the block that uses it, and no other.
    const defined = convert(`${used}\n\n[x]: /x`, state, true)!;
    expect(defined.changes.map(([at]) => at)).toEqual([20, 23]);
    expect(defined.changes[0][1]).toBe('<p>see <a href="/x">x</a></p>');
    expect(convert(`${used}\n\n[x]: /x`, state, false)!.changes).toEqual([]);
  });

  it('shows a text that does not go on from the last one whole, never the old blocks', () => {
    const first = Array.from({ length: 8 }, (_, i) => `first ${i}`).join('\n\n');
    const second = Array.from({ length: 8 }, (_, i) => `second ${i}`).join('\n\n');
    const state = newMessageState();
    const blocks: string[] = [];
    const show = (text: string, streaming: boolean) =>
      nodesHtml(cleanBlocks(applyConversion(blocks, convert(text, state, streaming)!)).flatMap((b) => b.nodes)); // prettier-ignore
    show(first, true);
    expect(show(second, true)).toBe(renderMarkdown(second));
    // Also after a final render, when the same state starts growing again.
    show(first, true);
    show(first, false);
    expect(show(second, true)).toBe(renderMarkdown(second));
    expect(show(first.slice(0, 20), false)).toBe(renderMarkdown(first.slice(0, 20)));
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
      const blocks = convert(doc, newMessageState(), streaming)!.changes.map(([, html]) => [
        (html.match(/<ul>/g) ?? []).length,
        (html.match(/<li>/g) ?? []).length,
      ]);
      expect(blocks).toEqual([
        [1, LIST_ITEMS],
        [1, LIST_ITEMS],
        [1, LIST_ITEMS],
      ]);
    }
  });

  it.each([
    ['turning loose at its end', (i: number) => `- item ${i}\n`, '\n- last\n'],
    ['numbered from 3', (i: number) => `${i + 3}. item ${i}\n`, `${2 * LIST_ITEMS + 53}. last\n`],
  ])('%s: streamed, keeps its earlier parts and shows as a whole render', (_, item, end) => {
    const list = Array.from({ length: 2 * LIST_ITEMS + 50 }, (_, i) => item(i)).join('');
    const state = newMessageState();
    const blocks: string[] = [];
    const show = (text: string, streaming: boolean) => {
      const conversion = convert(text, state, streaming)!;
      expect(applyConversion(blocks, conversion).join('')).toBe(whole(text));
      return conversion.changes.map(([at]) => at);
    };
    let done = false;
    for (let n = 1; n < list.length + 997; n += 997) {
      const changed = show(list.slice(0, n), true);
      // A part once whole is kept as it is while the list grows on.
      if (done) expect(changed).not.toContain(0);
      done ||= blocks.length > 1;
    }
    expect(done).toBe(true);
    // An item that changes what all the items show (loose) or the end: never a stale part.
    show(list + end, true);
    show(list + end, false);
  });

  it('tells apart parts of equal text that show differently, and from other blocks', () => {
    // The same items in a second part, numbered from elsewhere; then loose.
    const items = (first: string) =>
      first + Array.from({ length: LIST_ITEMS + 10 }, () => '1. a\n').join('');
    const doc = `${items('1. a\n')}\npara\n\n${items('7. a\n')}\npara\n\n${items('1. a\n\n')}`;
    const box = dom(renderMarkdown(doc));
    const lists = [...box.querySelectorAll(':scope > ol')];
    // Loose items (a paragraph each) go fewer to a part.
    const loose = lists[4].children.length;
    expect(lists.map((l) => [l.getAttribute('start') ?? '1', !!l.querySelector('li > p')])).toEqual(
      [
        ['1', false],
        [`${1 + LIST_ITEMS}`, false],
        ['7', false],
        [`${7 + LIST_ITEMS}`, false],
        ['1', true],
        [`${1 + loose}`, true],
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
      [...dom(renderMarkdown(doc)).children].map((e) => e as HTMLElement)
        .filter((n) => n.nodeType === Node.ELEMENT_NODE)
        .map((e) => [e.tagName, e.style.getPropertyValue('content-visibility'), e.style.getPropertyValue('contain-intrinsic-size')]); // prettier-ignore
    expect(shown(list(99))).toEqual([['UL', '', '']]);
    expect(shown(list(100, (i) => `${i + 1}. x\n`))).toEqual([['OL', 'auto', 'auto 100lh']]);
    expect(shown(list(LIST_ITEMS + 100) + '\npara')).toEqual([
      ['UL', 'auto', `auto ${LIST_ITEMS}lh`],
      ['UL', 'auto', 'auto 100lh'],
      ['P', '', ''],
    ]);
    // A list inside a quote or an item: the block that holds it.
    const nested = shown('> ' + list(150).replace(/\n/g, '\n> ') + '\n\n- a\n' + list(150, (i) => `  - ${i}\n`)); // prettier-ignore
    expect(nested).toEqual([
      ['BLOCKQUOTE', 'auto', 'auto 150lh'],
      ['UL', 'auto', 'auto 151lh'],
    ]);
    expect(shown('> ' + list(99).replace(/\n/g, '\n> '))).toEqual([['BLOCKQUOTE', '', '']]);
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
      const sizes = lists.map((l) => l.children.length);
      // Loose task items (a paragraph and a box each) go fewer to a part.
      if (doc.includes('[x]')) expect(Math.max(...sizes)).toBeLessThan(LIST_ITEMS);
      else expect(sizes).toEqual([LIST_ITEMS, LIST_ITEMS, 5]);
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
