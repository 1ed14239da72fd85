// Replies and questions are Markdown; the HTML is sanitised with an allow-list of what the
// renderer produces before it reaches the page.
import DOMPurify from 'dompurify';
import { Marked } from 'marked';

const marked = new Marked({ gfm: true, breaks: true, async: false });

const TAGS = [
  'a', 'blockquote', 'br', 'code', 'del', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr',
  'img', 'input', 'li', 'ol', 'p', 'pre', 'strong', 'table', 'tbody', 'td', 'th', 'thead',
  'tr', 'ul',
]; // prettier-ignore
const ATTRS = [
  'href',
  'title',
  'src',
  'alt',
  'align',
  'start',
  'type',
  'checked',
  'disabled',
  'class',
];
// http, https and mailto; a value without a scheme (a relative link) is kept.
const URI = /^(?:(?:https?|mailto):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;

let purifier: ReturnType<typeof DOMPurify> | null = null;

function sanitizer(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  p.addHook('uponSanitizeAttribute', (node, data) => {
    // Only a fenced block's language class on code; nothing that could borrow page styles.
    if (data.attrName === 'class') {
      data.keepAttr = node.nodeName === 'CODE' && /^language-[\w+#.-]+$/.test(data.attrValue);
    }
  });
  p.addHook('afterSanitizeAttributes', (node) => {
    // Task-list boxes only, and never editable.
    if (node.nodeName === 'INPUT') {
      if (node.getAttribute('type') !== 'checkbox') node.remove();
      else node.setAttribute('disabled', '');
    }
  });
  purifier = p;
  return p;
}

function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

let root: HTMLElement | null = null;

const PURIFY_CONFIG = {
  ALLOWED_TAGS: TAGS,
  ALLOWED_ATTR: ATTRS,
  ALLOWED_URI_REGEXP: URI,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  IN_PLACE: true,
};

// Each HTML is parsed into its own holder element of one inert document (no scripts run,
// nothing loads); the holders are cleaned in place by one sanitiser call and read back. One
// call for many blocks: a call costs far more than the few nodes of a block. The holders
// must be allowed elements themselves; their tag does not change how content is parsed.
function sanitizeAll(htmls: string[]): string[] {
  if (htmls.length === 0) return [];
  root ??= document.implementation.createHTMLDocument('').createElement('blockquote');
  const doc = root.ownerDocument;
  for (const html of htmls) {
    const holder = doc.createElement('blockquote');
    holder.innerHTML = html;
    root.append(holder);
  }
  sanitizer().sanitize(root, PURIFY_CONFIG);
  const clean = Array.from(root.children, (holder) => holder.innerHTML);
  root.textContent = '';
  // The holders carry nothing the sanitiser removes; should one go all the same, the
  // blocks could no longer be told apart: clean them one by one.
  if (clean.length !== htmls.length) return htmls.map((html) => sanitizeAll([html])[0] ?? '');
  return clean;
}

type Tokens = ReturnType<typeof marked.lexer>;
type Token = Tokens[number];

/** What a bubble keeps between renders of a growing reply: the HTML of each top-level block
 * by its source text, and the leading blocks that later text can no longer change. */
export interface BlockCache {
  links: string;
  blocks: Map<string, string>;
  settledText: string;
  settled: Token[];
  pending: boolean;
}

export function newBlockCache(): BlockCache {
  return { links: '', blocks: new Map(), settledText: '', settled: [], pending: false };
}

// Blocks followed by this many more are settled: text appended at the end only ever
// changes the last blocks (a paragraph becoming a heading or a table, a list going on).
const OPEN_BLOCKS = 3;

/** The top-level blocks. Only the text after the settled blocks is read again; the final
 * text of a reply is read whole only when it defines links, as those reach back. */
function lex(content: string, cache: BlockCache, streaming: boolean): Token[] {
  if (!content.startsWith(cache.settledText)) {
    cache.settledText = '';
    cache.settled = [];
  }
  const rest = marked.lexer(content.slice(cache.settledText.length));
  let tokens = [...cache.settled, ...rest];
  if (!streaming) {
    if (cache.settledText !== '' && tokens.some((t) => t.type === 'def')) {
      tokens = marked.lexer(content);
    }
    cache.settledText = '';
    cache.settled = [];
    return tokens;
  }
  if (tokens.length > OPEN_BLOCKS) {
    const settled = tokens.slice(0, tokens.length - OPEN_BLOCKS);
    const text = settled.map((t) => t.raw).join('');
    // Only when the blocks cover the text exactly (the lexer may normalise line ends).
    if (content.startsWith(text)) {
      cache.settled = settled;
      cache.settledText = text;
    }
  }
  return tokens;
}

/**
 * The content as sanitised HTML, one string per top-level Markdown block (their
 * concatenation is the whole document). When the renderer fails: the escaped text.
 * While `streaming`, link definitions read later apply only from the final render on.
 * With a `deadline` (a performance.now() time), conversion stops there and only the
 * blocks converted so far are returned; `cache.pending` then tells that more remain.
 */
export function renderMarkdownBlocks(
  content: string,
  cache = newBlockCache(),
  streaming = false,
  deadline = Infinity,
): string[] {
  cache.pending = false;
  if (!content) return [];
  try {
    const tokens = lex(content, cache, streaming);
    const links = marked.lexer('').links;
    for (const t of tokens) {
      if (t.type === 'def') links[t.tag] ??= { href: t.href, title: t.title };
    }
    const signature = JSON.stringify(links);
    if (signature !== cache.links) {
      cache.links = signature;
      cache.blocks.clear();
    }
    // Each block's HTML by its text, or the index of its raw HTML in `fresh` until the
    // sanitiser has cleaned that.
    const used = new Map<string, string | number>();
    const fresh: string[] = [];
    let shown = 0;
    for (const token of tokens) {
      // A block's HTML depends only on its own text and the link definitions.
      const key = token.raw;
      if (used.has(key)) {
        shown++;
        continue;
      }
      let html: string | number | undefined = cache.blocks.get(key);
      // At least one block per call, so that a slow machine still gets on.
      if (html === undefined && fresh.length > 0 && performance.now() > deadline) {
        cache.pending = true;
        for (const [k, v] of cache.blocks) if (!used.has(k)) used.set(k, v);
        break;
      }
      if (html === undefined) {
        const one = Object.assign([token], { links }) as Tokens;
        // The bubble keeps white space (pre-wrap): drop the line breaks the renderer puts
        // between tags so that they do not show as empty lines. Code keeps its own, escaped,
        // text.
        fresh.push((marked.parser(one) as string).replace(/>\n+</g, '><').replace(/\n+$/, ''));
        html = fresh.length - 1;
      }
      used.set(key, html);
      shown++;
    }
    const clean = sanitizeAll(fresh);
    const blocks: string[] = [];
    for (const token of tokens.slice(0, shown)) {
      let html = used.get(token.raw) as string | number;
      if (typeof html === 'number') used.set(token.raw, (html = clean[html]));
      if (html !== '') blocks.push(html);
    }
    cache.blocks = used as Map<string, string>;
    return blocks;
  } catch {
    return [escapeHtml(content)];
  }
}

export function renderMarkdown(content: string): string {
  return renderMarkdownBlocks(content).join('');
}
