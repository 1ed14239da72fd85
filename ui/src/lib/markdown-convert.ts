// Markdown text to the raw HTML of its top-level blocks. No DOM: this runs in the Markdown
// worker. The HTML is not safe to show until the page has cleaned it.
import { Marked, type Links } from 'marked';
import { blockParts, lexerBounds, type Part, type Token } from './markdown-bounds';

const marked = new Marked({ gfm: true, breaks: true, async: false }, lexerBounds());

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

// One block of the last conversion: its part, what its HTML depends on, and that HTML.
interface Position {
  part: Part;
  identity: string;
  html: string;
}

/** What a growing text keeps between conversions. */
export interface MessageState {
  // Its leading blocks that later text can no longer change, and the text they cover.
  settledText: string;
  settled: Token[];
  // The definitions the settled blocks make.
  links: Links;
  // The definitions of the last conversion (every settled block was lexed with them), and a
  // number that changes with them.
  signature: string;
  version: number;
  // The blocks of the last conversion, and where the settled blocks' parts end among them.
  positions: Position[];
  settledEnds: number[];
  // The HTML of recent blocks by identity, and the parts of each top-level block.
  html: Map<string, string>;
  parts: WeakMap<Token, Part[]>;
}

export function newMessageState(): MessageState {
  return {
    settledText: '',
    settled: [],
    links: Object.create(null),
    signature: '',
    version: 0,
    positions: [],
    settledEnds: [],
    html: new Map(),
    parts: new WeakMap(),
  };
}

/** The blocks of a conversion that differ from the last conversion's of the same message, by
 * position, with their raw HTML; `length` blocks in all. */
export interface Conversion {
  length: number;
  changes: [index: number, html: string][];
}

// Blocks followed by this many more are settled: text appended at the end only ever
// changes the last blocks (a paragraph becoming a heading or a table, a list going on).
const OPEN_BLOCKS = 3;

// A reference is resolved as its block is lexed, with the definitions known by then: the text
// after the settled blocks is lexed knowing theirs.
function lexWith(text: string, links: Links): Tokens {
  const lexer = new marked.Lexer(marked.defaults);
  Object.assign(lexer.tokens.links, links);
  return lexer.lex(text);
}

// The definitions a block makes, nested ones (in a quote, a list item) too.
function addDefinitions(tokens: readonly Token[], links: Links): boolean {
  let any = false;
  for (const t of tokens) {
    if (t.type === 'def') {
      links[t.tag] ??= { href: t.href, title: t.title };
      any = true;
    } else if (t.type === 'blockquote' || t.type === 'list_item') {
      any = addDefinitions(t.tokens ?? [], links) || any;
    } else if (t.type === 'list') any = addDefinitions(t.items, links) || any;
  }
  return any;
}

function forgetSettled(state: MessageState) {
  state.settledText = '';
  state.settled = [];
  state.links = Object.create(null);
  state.settledEnds = [];
}

/** A text's top-level blocks, each lexed with the definitions of the whole text (`links`),
 * `kept` leading ones the same as in the last conversion, whose parts end at `start`. */
interface Lexed {
  tokens: Token[];
  links: Links;
  kept: number;
  start: number;
}

// Only the text after the settled blocks is read again, unless the definitions changed since
// the settled blocks were lexed.
function lex(content: string, state: MessageState, streaming: boolean): Lexed {
  if (!content.startsWith(state.settledText)) forgetSettled(state);
  let kept = state.settled.length;
  let rest = lexWith(content.slice(state.settledText.length), state.links);
  let signature = JSON.stringify(rest.links);
  if (kept > 0 && signature !== state.signature) {
    forgetSettled(state);
    kept = 0;
    rest = lexWith(content, state.links);
    signature = JSON.stringify(rest.links);
  }
  if (signature !== state.signature) {
    state.signature = signature;
    state.version++;
    kept = 0;
  }
  const tokens = state.settled.concat(rest);
  const settled = state.settled;
  // Only the blocks that settle or unsettle now are looked at: each conversion of a long
  // reply costs what its end costs.
  const count = streaming ? Math.max(0, tokens.length - OPEN_BLOCKS) : settled.length;
  if (count > settled.length) {
    const more = rest.slice(0, count - settled.length);
    const from = state.settledText.length;
    const text = more.map((t) => t.raw).join('');
    // Only when the blocks cover the text exactly (the lexer may normalise line ends).
    if (content.startsWith(text, from)) {
      for (const t of more) settled.push(t);
      addDefinitions(more, state.links);
      state.settledText = content.slice(0, from + text.length);
    }
  } else if (count < settled.length) {
    const gone = settled.splice(count);
    kept = Math.min(kept, count);
    const length = gone.reduce((n, t) => n + t.raw.length, 0);
    state.settledText = state.settledText.slice(0, state.settledText.length - length);
    if (addDefinitions(gone, Object.create(null))) {
      state.links = Object.create(null);
      addDefinitions(settled, state.links);
    }
  }
  const start = kept > 0 ? state.settledEnds[kept - 1] : 0;
  state.settledEnds.length = kept;
  // The final text: nothing is kept for a next conversion.
  if (!streaming) forgetSettled(state);
  return { tokens, links: rest.links, kept, start };
}

function render(token: Token, links: Links): string {
  const one = Object.assign([token], { links }) as Tokens;
  // The bubble keeps white space (pre-wrap): drop the line breaks the renderer puts between
  // tags so that they do not show as empty lines. Code keeps its own, escaped, text.
  return (marked.parser(one) as string).replace(/>\n+</g, '><').replace(/\n+$/, '');
}

// Blank lines show nothing: they take no position.
const NONE: Part[] = [];

function partsOf(state: MessageState, token: Token): Part[] {
  if (token.type === 'space') return NONE;
  let parts = state.parts.get(token);
  if (!parts) state.parts.set(token, (parts = blockParts(token)));
  return parts;
}

/**
 * Converts `content`, a message's text, as the blocks that changed since the last conversion
 * of the same `state`: a block whose text and the definitions it may refer to are the same
 * is neither rendered nor sent again. While `streaming`, the text is expected to grow. Null
 * when the renderer fails; the next conversion then sends every block.
 */
export function convert(
  content: string,
  state: MessageState,
  streaming: boolean,
): Conversion | null {
  try {
    const { tokens, links, kept, start } = lex(content, state, streaming);
    const positions = state.positions;
    const changes: [number, string][] = [];
    const made = state.html;
    let at = start;
    for (let t = kept; t < tokens.length; t++) {
      for (const part of partsOf(state, tokens[t])) {
        // Only a block with a bracket can refer to a definition.
        const identity = part.token.raw.includes('[') ? `${part.key}\0${state.version}` : part.key;
        let html = made.get(identity);
        if (html === undefined) made.set(identity, (html = render(part.token, links)));
        if (positions[at]?.html !== html) changes.push([at, html]);
        positions[at++] = { part, identity, html };
      }
      if (t < state.settled.length) state.settledEnds.push(at);
    }
    positions.length = at;
    // Forget the HTML of blocks gone (the growing ends of earlier conversions) now and then.
    if (made.size > 2 * at + 64) {
      state.html = new Map(positions.map((p) => [p.identity, p.html]));
    }
    return { length: at, changes };
  } catch {
    Object.assign(state, newMessageState());
    return null;
  }
}
