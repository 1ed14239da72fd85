// What one top-level block of a reply is shown as: the block itself, or parts of it that
// WebKit lays out within a frame each, or its text. The page inserts a block's HTML whole, and
// WebKit styles and lays out all of it before the next frame: a block whose HTML is more than
// a frame's work (too many elements, too deep, too many table cells, too many list items at
// any depth) is split here, where its tokens are known, or shown as its text.
import {
  Renderer,
  Tokenizer,
  type MarkedExtension,
  type Token as MarkedToken,
  type Tokens,
} from 'marked';

export type Token = MarkedToken;

/** One block as the page shows it. `key` tells its HTML apart from every other block's made
 * with the same link definitions. */
export interface Part {
  key: string;
  token: Token;
}

// The limits rest on what a block costs the page in the real window, measured by
// bench/page/layout.bench.mjs (WebKitGTK 2.50, 2 cores, load 3): WebKit's style, layout and
// paint take 35-45 µs an element (a paragraph, a list item, an inline span), 50 µs a table
// cell, and up to twice as much 100-400 levels deep; cleaning costs about as much again.
// Text on short lines costs 3.5 µs a byte (16 KB: 57 ms), as much as an element per 16
// bytes; words on long lines less.

// WebKit lays out a list in time that grows with the square of its items (4,000 items: 246
// ms in one list, 110 ms in lists of 500): a longer list, at any depth, is shown as
// consecutive lists of at most this many.
export const LIST_ITEMS = 250;
/** The most a part may cost, in elements (TEXT_BYTES bytes of text count as one, a table
 * cell as CELL_COST): some 20 ms of WebKit's work and as much of cleaning at load 3. A
 * streaming reply's last part is cleaned and laid out again each frame: with parts twice as
 * costly, a quote of 100,000 list items stalled the page 300-450 ms now and then, with these
 * under 200 ms. */
export const PART_COST = 500;
const TEXT_BYTES = 16;
const CELL_COST = 1.5;
/** Text shown as text goes in parts of at most this many bytes, cut at line ends. */
export const TEXT_PART = PART_COST * TEXT_BYTES;
/** A block whose elements nest deeper than this is shown as its text. Depth costs WebKit
 * at most twice as much an element (see above), but each level of a quote or a list
 * indents what it holds (11-40 px), so that at this depth a bubble has no width left to
 * show anything; and WebKit's parser puts elements past 512 levels beside each other
 * instead of inside. */
export const DEPTH = 64;
/** A block is shown as its text when it has more than one element per this many bytes of
 * its text beyond a part (a table of one-character cells, a list of empty items): as text
 * it costs far less, and the page's work for any reply stays within that of a list of
 * one-character items (1 MB of them: 250,000 items). */
export const BYTES_PER_ELEMENT = 4;

/** Inline text whose parse may cost more than this is parsed a line at a time. The parser
 * looks for the end of each mark (emphasis, strike, code, link text) in all the text after
 * it, and for the end of each link left open in all of it again: measured in the page's
 * worker, 4,000 "*a " on one 12 KB line took a second, 300 "[a](" on one 1.2 KB line 1.9 s
 * (100: 83 ms). The work of a text is its marks times its length, and the links it leaves
 * open, squared, times 16 times its length (~25 ns a unit in JavaScriptCore). */
export const INLINE_WORK = 1 << 20;
/** A line parsed on its own may have this many units of work per byte, as if it were 1 KB
 * long at least (a 1 MB paragraph then parses in a second or two); a line of more shows as
 * its text. */
export const LINE_WORK = 64;

function inlineWork(text: string): number {
  let marks = 0;
  let open = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    // * _ ~ ` [
    if (c === 42 || c === 95 || c === 126 || c === 96 || c === 91) marks++;
    // "](" opens a link's address, ")" may close one.
    else if (c === 40 && text.charCodeAt(i - 1) === 93) open++;
    else if (c === 41 && open > 0) open--;
  }
  return (marks + 16 * open * open) * text.length;
}

type Lexer = Tokenizer['lexer'];
// Set on a token that stands for what a quote or list nested past DEPTH holds.
const TOO_DEEP = 'tooDeep';
// Marks an item's piece after its first.
const MORE = 'more';
type ListItemPiece = Tokens.ListItem & { [MORE]?: true };

// The inline tokens of a text whose parse would cost too much: each line parsed on its own
// (emphasis cannot span lines then), a line over LINE_WORK as its text.
function linesOf(lexer: Lexer, text: string): Token[] {
  const tokens: Token[] = [];
  text.split('\n').forEach((line, i) => {
    if (i > 0) tokens.push({ type: 'br', raw: '\n' });
    if (line === '') return;
    const cheap = inlineWork(line) <= LINE_WORK * Math.max(line.length, 1024);
    tokens.push(
      cheap
        ? { type: 'text', raw: line, text: line, tokens: lexer.inline(line) }
        : { type: 'text', raw: line, text: line, escaped: false },
    );
  });
  return tokens;
}

// A block whose inline text would cost too much to parse keeps the tokens of linesOf; its
// text's own parse, queued by the default tokenizer, is taken back.
function boundInline<T extends { text: string; tokens: Token[] }>(lexer: Lexer, token?: T) {
  if (!token || inlineWork(token.text) <= INLINE_WORK) return token;
  const queue = (lexer as unknown as { inlineQueue: { tokens: Token[] }[] }).inlineQueue;
  if (queue.at(-1)?.tokens === token.tokens) queue.pop();
  token.tokens = linesOf(lexer, token.text);
  return token;
}

/**
 * What the Markdown lexer reads of a block that is shown as its text anyway: a quote or list
 * nested past DEPTH holds its rest as one token (read once, not once per level), and the
 * inline text of a block is bounded by INLINE_WORK. For the lexer whose blocks blockParts
 * is given.
 */
export function lexerBounds(): MarkedExtension {
  // The levels of elements the quotes and lists being read open.
  let levels = 0;
  const base = Tokenizer.prototype;
  function nested<T>(levelsOwn: number, rule: 'blockquote' | 'list', read: (src: string) => T) {
    return function (this: Tokenizer, src: string): T {
      if (levels + levelsOwn > DEPTH && this.rules.block[rule].exec(src)) {
        // What this level holds, unread: the block it is in shows as its text.
        const text = { type: 'text', raw: src, text: src, escaped: false };
        const token = { type: 'paragraph', raw: src, text: src, tokens: [text], [TOO_DEEP]: true };
        return token as unknown as T;
      }
      levels += levelsOwn;
      try {
        return read.call(this, src);
      } finally {
        levels -= levelsOwn;
      }
    };
  }
  return {
    tokenizer: {
      blockquote: nested(1, 'blockquote', base.blockquote),
      list: nested(2, 'list', base.list),
      paragraph(src) {
        return boundInline(this.lexer, base.paragraph.call(this, src));
      },
      text(src) {
        return boundInline(
          this.lexer,
          base.text.call(this, src) as Tokens.Text & { tokens: Token[] },
        );
      },
      heading(src) {
        return boundInline(this.lexer, base.heading.call(this, src));
      },
      lheading(src) {
        return boundInline(this.lexer, base.lheading.call(this, src));
      },
    },
    renderer: {
      // A piece of an item after its first goes on the same item: no marker of its own (the
      // presentational "none" of an item's type).
      listitem(item) {
        if (!(item as ListItemPiece)[MORE]) return false;
        return Renderer.prototype.listitem.call(this, item).replace(/^<li>/, '<li type="none">');
      },
    },
  };
}

// What a token costs: its elements (a table cell counts CELL_COST), its text laid out as
// text in bytes, how deep its elements nest and the most items of one of its lists.
interface Cost {
  elements: number;
  text: number;
  depth: number;
  items: number;
}

const costIn = (c: Cost) => c.elements + c.text / TEXT_BYTES;

type Anything = Token | Tokens.TableCell;

const VOID = /^(?:area|base|br|col|embed|hr|img|input|link|meta|source|track|wbr)$/i;
const TAG = /<(\/?)([a-z][a-z0-9-]*)[^>]*?(\/?)>?/gi;

// Raw HTML (cleaned later: this only counts its tags) from `at` levels deep: adds its
// elements and text, and answers how many of its elements it leaves open.
function addHtml(text: string, c: Cost, at: number): number {
  let open = 0;
  c.text += text.length;
  for (const [, close, name, selfClosed] of text.matchAll(TAG)) {
    if (close) open = Math.max(0, open - 1);
    else {
      c.elements++;
      c.depth = Math.max(c.depth, at + open + 1);
      if (!VOID.test(name) && !selfClosed) open++;
    }
  }
  return open;
}

// Elements a token adds itself, beside those of its children.
function ownElements(token: Anything): number {
  if (!('type' in token)) return CELL_COST;
  switch (token.type) {
    case 'space':
    case 'def':
    case 'escape':
    case 'text':
      return 0;
    case 'code':
      return 2;
    case 'list_item':
      return token.task ? 2 : 1;
    case 'table':
      // The table, its head and body, and a row each.
      return 4 + token.rows.length;
    default:
      return 1;
  }
}

// How many levels deep a token's own elements go: a table's cells are three in.
function ownLevels(token: Anything, elements: number): number {
  const type = (token as Tokens.Generic).type;
  return type === 'table' ? 3 : type === 'code' ? 2 : elements > 0 ? 1 : 0;
}

// Adds the cost of `token`, whose elements start `at` levels deep, to `c`; stops going
// deeper past `room` levels. Answers the elements raw HTML in it leaves open.
function add(token: Anything, c: Cost, at: number, room: number): number {
  const t = token as Tokens.Generic;
  if (t.type === 'html') return addHtml(t.text, c, at);
  if (t[TOO_DEEP]) c.depth = Infinity;
  const elements = ownElements(token);
  const here = at + ownLevels(token, elements);
  c.elements += elements;
  if (here > c.depth) c.depth = here;
  if (here > room) return 0;
  if (t.type === 'list') {
    const items = (t as Tokens.List).items;
    if (items.length > c.items) c.items = items.length;
    for (const item of items) add(item, c, here, room);
  } else if (t.type === 'table') {
    const table = t as Tokens.Table;
    for (const cell of table.header) add(cell, c, here, room);
    for (const row of table.rows) for (const cell of row) add(cell, c, here, room);
  } else if (Array.isArray(t.tokens)) {
    // A loose item's text shows as a paragraph.
    const paragraphs = t.type === 'list_item' && t.loose;
    // Inline HTML tags are tokens of their own: what one leaves open holds what follows.
    let open = 0;
    for (const child of t.tokens as Token[]) {
      const wrap = paragraphs && child.type === 'text' ? 1 : 0;
      c.elements += wrap;
      c.depth = Math.max(c.depth, here + wrap);
      open += add(child, c, here + wrap + open, room);
    }
  } else if ('type' in token) {
    c.text += typeof t.text === 'string' ? t.text.length : t.raw.length;
  }
  return 0;
}

/** What the page pays for a token, measured no deeper than DEPTH levels below it (deeper is
 * too deep, whatever it holds). */
function costOf(token: Anything): Cost {
  const c = { elements: 0, text: 0, depth: 0, items: 0 };
  add(token, c, 0, DEPTH + 1);
  return c;
}

function fits(c: Cost): boolean {
  return costIn(c) <= PART_COST && c.items <= LIST_ITEMS && c.depth <= DEPTH;
}

// A part of a block: its token, what its HTML is made of (`sig`: the part's key) and what it
// costs. A signature names each thing the part holds with its length, so that no two
// different parts have the same one.
interface Piece {
  token: Token;
  sig: string;
  cost: Cost;
}

const sized = (tag: string, text: string) => `${tag}${text.length}:${text}`;

// A token kept whole inside a part: its type and text tell its HTML (as a whole block's text
// does; a list item's also whether its list is loose).
function whole(token: Token, cost: Cost): Piece {
  const loose = token.type === 'list_item' ? (token.loose ? 'l' : 't') : '';
  return { token, sig: sized(`w${token.type}${loose}`, token.raw), cost };
}

/** The text `text` as paragraphs of plain text of at most TEXT_PART bytes, cut after a line
 * end where there is one (else after a space). */
function textPieces(text: string): Piece[] {
  const pieces: Piece[] = [];
  const body = text.replace(/\n+$/, '');
  for (let at = 0; at < body.length;) {
    let end = Math.min(body.length, at + TEXT_PART);
    if (end < body.length) {
      const cut = body.lastIndexOf('\n', end - 1);
      const space = body.lastIndexOf(' ', end - 1);
      if (cut > at) end = cut + 1;
      else if (space > at) end = space + 1;
    }
    const chunk = body.slice(at, end).replace(/\n$/, '');
    at = end;
    const token = {
      type: 'paragraph',
      raw: chunk,
      text: chunk,
      tokens: [{ type: 'text', raw: chunk, text: chunk, escaped: false }],
    } as Tokens.Paragraph;
    const cost = { elements: 1, text: chunk.length, depth: 1, items: 0 };
    pieces.push({ token, sig: sized('x', chunk), cost });
  }
  return pieces;
}

// What a container costs with `children` in it: its own elements, `levels` deep.
function around(children: Piece[], elements: number, levels: number, items = 0): Cost {
  const c = { elements, text: 0, depth: 0, items };
  for (const { cost } of children) {
    c.elements += cost.elements;
    c.text += cost.text;
    c.depth = Math.max(c.depth, cost.depth);
    c.items = Math.max(c.items, cost.items);
  }
  c.depth += levels;
  return c;
}

// Greedy groups of pieces whose costs stay within a part, in order; a group closes early
// only where the next piece would not fit. Growing text only adds to the last groups.
function group<T extends Piece>(pieces: T[], limitItems = Infinity): T[][] {
  const groups: T[][] = [];
  let current: T[] = [];
  let total = 0;
  for (const piece of pieces) {
    const c = costIn(piece.cost);
    if (current.length > 0 && (total + c > PART_COST || current.length >= limitItems)) {
      groups.push(current);
      current = [];
      total = 0;
    }
    current.push(piece);
    total += c;
  }
  if (current.length > 0) groups.push(current);
  return groups;
}

// A token as pieces within a part's limits: whole where it fits, else split, else as its
// text.
function piecesOf(token: Token, cost = costOf(token)): Piece[] {
  if (fits(cost)) return [whole(token, cost)];
  return split(token) ?? textPieces(token.raw);
}

const rawOf = (pieces: Piece[]) => pieces.map((p) => p.token.raw).join('');
const sigOf = (pieces: Piece[]) => pieces.map((p) => p.sig).join('');

function splitList(list: Tokens.List): Piece[] {
  const first = list.start === '' ? 1 : Number(list.start);
  const kind = `L${list.ordered ? 'o' : 'u'}${list.loose ? 'l' : 't'}`;
  const parts: Piece[] = [];
  let items: Piece[] = [];
  let total = 0;
  let from = 0;
  const flush = () => {
    const start = list.ordered ? first + from : list.start;
    const token: Tokens.List = {
      ...list,
      raw: rawOf(items),
      start,
      items: items.map((p) => p.token as Tokens.ListItem),
    };
    const sig = sized(`${kind}${start}`, sigOf(items));
    parts.push({ token, sig, cost: around(items, 1, 1, items.length) });
    items = [];
    total = 0;
  };
  // Items that do not fit alone are split into pieces, each shown as an item of its own.
  list.items.forEach((item, at) => {
    const cost = costOf(item);
    for (const piece of fits(cost) ? [whole(item, cost)] : splitItem(item)) {
      const c = costIn(piece.cost);
      if (items.length > 0 && (total + c > PART_COST || items.length >= LIST_ITEMS)) flush();
      if (items.length === 0) from = at;
      items.push(piece);
      total += c;
    }
  });
  if (items.length > 0) flush();
  return parts;
}

// An item's content in pieces, each in an item of its own; only the first keeps the item's
// box and marker. A list inside one shows as several, as at the top.
function splitItem(item: Tokens.ListItem): Piece[] {
  return group(item.tokens.flatMap((t) => piecesOf(t))).map((g, i) => {
    const task = i === 0 && item.task;
    const checked = task ? item.checked : undefined;
    const tokens = g.map((p) => p.token);
    const token: ListItemPiece = { ...item, raw: rawOf(g), task, checked, tokens };
    if (i > 0) token[MORE] = true;
    const kind = `I${i > 0 ? '+' : ''}${task ? (checked ? 'x' : 'o') : '-'}${item.loose ? 'l' : 't'}`;
    return { token, sig: sized(kind, sigOf(g)), cost: around(g, task ? 2 : 1, 1) };
  });
}

function splitQuote(quote: Tokens.Blockquote): Piece[] {
  return group(quote.tokens.flatMap((t) => piecesOf(t))).map((g) => {
    const raw = rawOf(g);
    const tokens = g.map((p) => p.token);
    const token: Tokens.Blockquote = { ...quote, raw, text: raw, tokens };
    return { token, sig: sized('Q', sigOf(g)), cost: around(g, 1, 1) };
  });
}

// A table as tables of some of its rows, each under its head; none when the head and a row
// do not fit in a part.
function splitTable(table: Tokens.Table): Piece[] | null {
  const cells = (row: Tokens.TableCell[]) =>
    row.reduce((c, cell) => {
      const one = costOf(cell);
      c.elements += one.elements;
      c.text += one.text;
      c.depth = Math.max(c.depth, one.depth + 3);
      return c;
    }, { elements: 1, text: 0, depth: 0, items: 0 }); // prettier-ignore
  const head = cells(table.header);
  head.elements += 3;
  const rows = table.rows.map((row) => ({ row, cost: cells(row) }));
  if (rows.some((r) => costIn(head) + costIn(r.cost) > PART_COST)) return null;
  const groups: { rows: Tokens.TableCell[][]; cost: Cost }[] = [];
  for (const { row, cost } of rows) {
    let last = groups.at(-1);
    if (!last || costIn(last.cost) + costIn(cost) > PART_COST) {
      groups.push((last = { rows: [], cost: { ...head } }));
    }
    last.rows.push(row);
    last.cost.elements += cost.elements;
    last.cost.text += cost.text;
    last.cost.depth = Math.max(last.cost.depth, cost.depth);
  }
  const line = (row: Tokens.TableCell[]) => row.map((cell) => cell.text).join('|');
  const headSig = JSON.stringify(table.align) + line(table.header);
  return groups.map(({ rows, cost }) => {
    // Its text is its cells' (what a reference in it may name), a row a line.
    const raw = rows.map(line).join('\n');
    const body = JSON.stringify(rows.map((row) => row.map((cell) => cell.text)));
    const token: Tokens.Table = { ...table, raw, rows };
    return { token, sig: sized('T', headSig) + sized('', body), cost };
  });
}

// A paragraph of many lines as consecutive paragraphs of some of its lines, cut at its line
// breaks; a line too long for a part as its text.
function splitParagraph(paragraph: Tokens.Paragraph): Piece[] {
  const pieces: Piece[] = [];
  let run: Token[] = [];
  let total = 0;
  const flush = () => {
    // The break between two paragraphs shows as the line break.
    if (run.at(-1)?.type === 'br') run.pop();
    if (run.length > 0) {
      const raw = run.map((t) => t.raw).join('');
      const token: Tokens.Paragraph = { ...paragraph, raw, text: raw, tokens: run };
      // Its inline tokens tell its HTML, whatever state the lexer read them in.
      pieces.push({ token, sig: sized('P', JSON.stringify(run)), cost: costOf(token) });
    }
    run = [];
    total = 0;
  };
  const addLine = (line: Token[]) => {
    const c = { elements: 0, text: 0, depth: 0, items: 0 };
    for (const t of line) add(t, c, 1, DEPTH + 1);
    if (costIn(c) > PART_COST) {
      flush();
      pieces.push(...textPieces(line.map((t) => t.raw).join('')));
      return;
    }
    if (total + costIn(c) > PART_COST) flush();
    run.push(...line);
    total += costIn(c);
  };
  let line: Token[] = [];
  for (const t of paragraph.tokens) {
    line.push(t);
    if (t.type === 'br') {
      addLine(line);
      line = [];
    }
  }
  if (line.length > 0) addLine(line);
  flush();
  return pieces;
}

// A code block as consecutive code blocks of at most TEXT_PART bytes of its lines.
function splitCode(code: Tokens.Code): Piece[] {
  return textPieces(code.text).map(({ token: piece, cost }) => {
    const text = (piece as Tokens.Paragraph).text;
    const token: Tokens.Code = { ...code, raw: text, text };
    return { token, sig: sized(`C${code.lang ?? ''}\n`, text), cost: { ...cost, depth: 2 } };
  });
}

// A token too large for one part as parts, where Markdown allows it; null where not.
function split(token: Token): Piece[] | null {
  switch (token.type) {
    case 'list':
      return splitList(token as Tokens.List);
    case 'list_item':
      return splitItem(token as Tokens.ListItem);
    case 'blockquote':
      return splitQuote(token as Tokens.Blockquote);
    case 'table':
      return splitTable(token as Tokens.Table);
    case 'code':
      return splitCode(token as Tokens.Code);
    case 'paragraph':
      return splitParagraph(token as Tokens.Paragraph);
    default:
      return null;
  }
}

// A whole block's key is its text. No key of a whole block starts as one of a part: a text's
// NUL at the start is doubled.
function plainKey(raw: string): string {
  return raw.startsWith('\0') ? '\0' + raw : raw;
}

/** The parts a top-level token is shown as, in order. */
export function blockParts(token: Token): Part[] {
  const cost = costOf(token);
  if (fits(cost)) return [{ key: plainKey(token.raw), token }];
  const dense = cost.elements > PART_COST + token.raw.length / BYTES_PER_ELEMENT;
  const pieces = (!dense && cost.depth <= DEPTH && split(token)) || textPieces(token.raw);
  return pieces.map((piece) => ({ key: `\0${piece.sig}`, token: piece.token }));
}
