// Markdown text to the raw HTML of its top-level blocks. No DOM: this runs in a worker for a
// streaming reply, and on the page for everything else. The HTML is not safe to show until
// the page has cleaned it.
import { Marked } from 'marked';
import { blockParts, type Token } from './markdown-bounds';

const marked = new Marked({ gfm: true, breaks: true, async: false });

// JavaScriptCore's regex interpreter, which runs the rules its compiler cannot take, tries an
// anchored rule at every later position too before it gives up: each block then cost a scan
// of all the text after it, and a long reply its length times its blocks (tens of seconds
// for 256 KB). Sticky, a rule is tried only where it starts; `^` without the multiline flag
// matches only there anyway, so every answer stays the same.
class Anchored extends RegExp {
  exec(text: string): RegExpExecArray | null {
    this.lastIndex = 0;
    return super.exec(text);
  }
}

// Whether every top-level alternative of a pattern starts with `^`.
function anchoredSource(source: string): boolean {
  let depth = 0;
  let inClass = false;
  let start = true;
  for (let i = 0; i < source.length; i++) {
    const c = source[i];
    if (start && c !== '^') return false;
    start = false;
    if (c === '\\') i++;
    else if (inClass) inClass = c !== ']';
    else if (c === '[') inClass = true;
    else if (c === '(') depth++;
    else if (c === ')') depth--;
    else if (c === '|' && depth === 0) start = true;
  }
  return !start;
}

export function anchor<T>(rule: T): T {
  if (!(rule instanceof RegExp) || /[gmy]/.test(rule.flags) || !anchoredSource(rule.source)) {
    return rule;
  }
  return new Anchored(rule.source, rule.flags + 'y') as T;
}

function anchorRules() {
  // The rule sets a lexer is given are shared by every lexer.
  type Rules = Record<'block' | 'inline' | 'other', Record<string, unknown>>;
  const lexer = new marked.Lexer(marked.defaults) as unknown as { tokenizer: { rules: Rules } };
  const rules = lexer.tokenizer.rules;
  for (const set of [rules.block, rules.inline]) {
    for (const [name, rule] of Object.entries(set)) set[name] = anchor(rule);
  }
  // The list rules are made per list, and run over all the list's text.
  for (const [name, make] of Object.entries(rules.other)) {
    if (typeof make === 'function') {
      rules.other[name] = (...args: unknown[]) => anchor(make(...args));
    }
  }
}
anchorRules();

type Tokens = ReturnType<typeof marked.lexer>;

/** The link definitions of a text that defines none. */
export const NO_LINKS = JSON.stringify(marked.lexer('').links);

/** What a growing text keeps between conversions: its leading blocks that later text can no
 * longer change, the text they cover, whether a growing text was converted at all, and the
 * HTML of the blocks of its last conversion by key, made with the link definitions `links`. */
export interface LexState {
  settledText: string;
  settled: Token[];
  growing: boolean;
  html: Map<string, string>;
  links: string;
}

export function newLexState(): LexState {
  return { settledText: '', settled: [], growing: false, html: new Map(), links: '' };
}

/** A conversion of the blocks from `from` on. The blocks before `settled` stay as they are
 * while the text grows; `links` tells which link definitions the HTML was made with. */
export interface Conversion {
  settled: number;
  from: number;
  links: string;
  // Per block: its key (its source text; see partKey) and its raw HTML.
  tail: [string, string][];
}

// Blocks followed by this many more are settled: text appended at the end only ever
// changes the last blocks (a paragraph becoming a heading or a table, a list going on).
const OPEN_BLOCKS = 3;

/** The top-level blocks, and how many leading ones are settled blocks read before. Only the
 * text after the settled blocks is read again; the final text of a reply is read whole only
 * when it defines links, as those reach back. */
function lex(content: string, state: LexState, streaming: boolean): [Token[], number] {
  if (!content.startsWith(state.settledText)) {
    state.settledText = '';
    state.settled = [];
  }
  const rest = marked.lexer(content.slice(state.settledText.length));
  let tokens = [...state.settled, ...rest];
  if (!streaming) {
    let kept = state.settled.length;
    if (state.settledText !== '' && tokens.some((t) => t.type === 'def')) {
      tokens = marked.lexer(content);
      kept = 0;
    }
    state.settledText = '';
    state.settled = [];
    return [tokens, kept];
  }
  // Only the blocks that settle or unsettle now are looked at: each conversion of a long
  // reply costs what its end costs.
  const count = Math.max(0, tokens.length - OPEN_BLOCKS);
  const settled = state.settled;
  if (count > settled.length) {
    const more = rest.slice(0, count - settled.length);
    const from = state.settledText.length;
    const text = more.map((t) => t.raw).join('');
    // Only when the blocks cover the text exactly (the lexer may normalise line ends).
    if (content.startsWith(text, from)) {
      settled.push(...more);
      state.settledText = content.slice(0, from + text.length);
    }
  } else if (count < settled.length) {
    const gone = settled.splice(count).reduce((n, t) => n + t.raw.length, 0);
    state.settledText = state.settledText.slice(0, state.settledText.length - gone);
  }
  return [tokens, settled.length];
}

function render(token: Token, links: Tokens['links']): string {
  const one = Object.assign([token], { links }) as Tokens;
  // The bubble keeps white space (pre-wrap): drop the line breaks the renderer puts between
  // tags so that they do not show as empty lines. Code keeps its own, escaped, text.
  return (marked.parser(one) as string).replace(/>\n+</g, '><').replace(/\n+$/, '');
}

/**
 * Converts `content`: the blocks from `have` on, or from the last settled block when fewer
 * have settled; all of them when the text does not go on from the last conversion's or the
 * link definitions are no longer `known`. While `streaming`, link definitions read later
 * apply only from the final conversion on. Null when the renderer fails.
 */
export function convert(
  content: string,
  state: LexState,
  streaming: boolean,
  have: number,
  known: string,
): Conversion | null {
  try {
    // Blocks in hand are of this text only when it goes on from the last conversion's.
    const continued = state.growing && content.startsWith(state.settledText);
    const [tokens, settled] = lex(content, state, streaming);
    state.growing = streaming;
    const links = marked.lexer('').links;
    for (const t of tokens) {
      if (t.type === 'def') links[t.tag] ??= { href: t.href, title: t.title };
    }
    const signature = JSON.stringify(links);
    // A long list goes as one block per part, growing or not: the page keeps the parts it
    // has and cleans only the changed ones, or inserts them in slices. Blocks are counted
    // in parts.
    const blocks: [string, Token][] = [];
    let settledBlocks = 0;
    tokens.forEach((token, i) => {
      for (const { key, token: part } of blockParts(token)) blocks.push([key, part]);
      if (i < settled) settledBlocks = blocks.length;
    });
    const from = continued && signature === known ? Math.min(have, settledBlocks) : 0;
    // A block is rendered once while its text grows: the page takes a long reply's blocks
    // frame by frame, and until it has them each conversion sends them all again.
    const made = state.links === signature ? state.html : new Map<string, string>();
    const html = new Map<string, string>();
    const tail = blocks.slice(from).map(([key, part]): [string, string] => {
      const text = made.get(key) ?? html.get(key) ?? render(part, links);
      html.set(key, text);
      return [key, text];
    });
    state.html = streaming ? html : new Map();
    state.links = signature;
    return { settled: settledBlocks, from, links: signature, tail };
  } catch {
    Object.assign(state, newLexState());
    return null;
  }
}

/** A conversion asked of a worker: the arguments of convert after its state. */
export type ConvertRequest = [content: string, streaming: boolean, have: number, known: string];
