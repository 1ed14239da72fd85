// Replies and questions are Markdown; the HTML is sanitised with an allow-list of what the
// renderer produces before it reaches the page.
import DOMPurify from 'dompurify';
import { convert, newLexState, type Conversion, type LexState } from './markdown-convert';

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

let root: HTMLElement | null = null;

const PURIFY_CONFIG = {
  ALLOWED_TAGS: TAGS,
  ALLOWED_ATTR: ATTRS,
  ALLOWED_URI_REGEXP: URI,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  IN_PLACE: true,
};

/** One top-level block of a document as sanitised nodes of the page's document. A block the
 * page shows keeps its nodes there; later renders that still have the block give the same
 * object back, so its nodes are never parsed or touched again. */
export interface Block {
  readonly nodes: readonly Node[];
}

// Each HTML is parsed into its own holder element of one inert document (no scripts run,
// nothing loads); the holders are cleaned in place by one sanitiser call, and their nodes
// are moved into the page's document as they are: no second parse. One call for many
// blocks: a call costs far more than the few nodes of a block. The holders must be allowed
// elements themselves; their tag does not change how content is parsed.
function sanitizeAll(htmls: string[]): Block[] {
  if (htmls.length === 0) return [];
  root ??= document.implementation.createHTMLDocument('').createElement('blockquote');
  const doc = root.ownerDocument;
  for (const html of htmls) {
    const holder = doc.createElement('blockquote');
    holder.innerHTML = html;
    root.append(holder);
  }
  sanitizer().sanitize(root, PURIFY_CONFIG);
  const holders = Array.from(root.children);
  root.textContent = '';
  // The holders carry nothing the sanitiser removes; should one go all the same, the
  // blocks could no longer be told apart: clean them one by one.
  if (holders.length !== htmls.length) {
    return htmls.length === 1 ? [{ nodes: [] }] : htmls.map((html) => sanitizeAll([html])[0]);
  }
  return holders.map((holder) => ({
    // A copy of the live child list first: each adoption takes a node out of it.
    nodes: [...holder.childNodes].map((node) => layOutNear(document.adoptNode(node))),
  }));
}

// WebKit keeps the layout of every list item shown, some 5 KB each (100,000 items take
// 550 MB): a long list (a part of a longer one too) is laid out only while near the view,
// and until then is as high as its items on one line each.
const NEAR_ITEMS = 100;

function layOutNear(node: Node): Node {
  if (node instanceof HTMLElement && /^[OU]L$/.test(node.nodeName)) {
    const items = node.childElementCount;
    if (items >= NEAR_ITEMS) {
      node.style.setProperty('content-visibility', 'auto');
      node.style.setProperty('contain-intrinsic-size', `auto ${items}lh`);
    }
  }
  return node;
}

function copyOf(block: Block): Block {
  return { nodes: block.nodes.map((node) => node.cloneNode(true)) };
}

// The blocks of one block text, one per time the text occurs: the first `settled` of them
// belong to settled blocks, and `taken` more to the rest of the render under way (`stamp`
// tells which render counted `taken`).
interface Occurrences {
  blocks: Block[];
  settled: number;
  stamp: number;
  taken: number;
}

/** What a bubble keeps between renders of a growing reply: the blocks by their source text,
 * the leading blocks that later text can no longer change, and what those show. */
export interface BlockCache {
  links: string;
  blocks: Map<string, Occurrences>;
  stamp: number;
  // For conversions on the page itself.
  lexer: LexState;
  // One per settled block already rendered, in order: its text's occurrences, its block and
  // the length of its text; the text they cover is the start of `text`, the last rendered.
  prefix: [Occurrences, Block, number][];
  prefixLength: number;
  text: string;
  // The blocks of `prefix` that show anything, and how many texts it has.
  prefixShown: Block[];
  prefixTexts: number;
  pending: boolean;
}

export function newBlockCache(): BlockCache {
  return {
    links: '',
    blocks: new Map(),
    stamp: 0,
    lexer: newLexState(),
    prefix: [],
    prefixLength: 0,
    text: '',
    prefixShown: [],
    prefixTexts: 0,
    pending: false,
  };
}

function forget(cache: BlockCache) {
  cache.blocks.clear();
  cache.prefix = [];
  cache.prefixLength = 0;
  cache.prefixShown = [];
  cache.prefixTexts = 0;
}

// Cleaned in slices of this many blocks, so that a deadline can end the work between them.
const CLEAN_SLICE = 8;
/** With a deadline, at most about this much HTML is put on screen per call: WebKit styles and
 * lays out what is inserted after the call and outside its deadline, some 20 µs per element
 * (100,000 list items take it seconds). */
export const SLICE_HTML = 16 * 1024;

/**
 * The blocks of a conversion of `content` (made with `cache.prefix.length` blocks in hand and
 * `cache.links` known), as sanitised blocks, one per top-level Markdown block that shows
 * anything, in order. A failed conversion (null) gives the escaped text. With a `deadline`
 * (a performance.now() time), cleaning stops there and only the blocks cleaned so far are
 * returned; `cache.pending` then tells that more remain.
 */
export function assembleBlocks(
  content: string,
  conversion: Conversion | null,
  cache: BlockCache,
  deadline = Infinity,
): Block[] {
  cache.pending = false;
  if (!content) return [];
  if (!conversion) {
    forget(cache);
    return [{ nodes: [document.createTextNode(content)] }];
  }
  if (conversion.links !== cache.links) {
    cache.links = conversion.links;
    forget(cache);
  }
  // Settled blocks already rendered are not looked at again, unless fewer have settled now.
  const prefix = cache.prefix;
  while (prefix.length > conversion.from) {
    const [seen, block, length] = prefix.pop()!;
    cache.prefixLength -= length;
    if (--seen.settled === 0) cache.prefixTexts--;
    if (block.nodes.length > 0) cache.prefixShown.pop();
  }
  cache.text = content;
  const start = prefix.length;
  // Made for more blocks in hand than there are now: it lacks some, ask again.
  if (start < conversion.from) {
    cache.pending = true;
    return cache.prefixShown.slice();
  }
  const stamp = ++cache.stamp;
  let texts = 0;
  // Per block after the prefix: its block text's occurrences and which one it is.
  const picks: [Occurrences, number, number][] = [];
  // The raw HTML of blocks not seen before, and whose first block each becomes.
  const fresh: string[] = [];
  const firsts: Occurrences[] = [];
  let cleaned = 0;
  // The HTML this call puts on screen: every block not shown before, a new copy of a repeated
  // one too. What WebKit pays for an insertion (style above all) grows with its elements.
  let weight = 0;
  const clean = () => {
    sanitizeAll(fresh.slice(cleaned)).forEach(
      (block, i) => (firsts[cleaned + i].blocks[0] = block),
    );
    cleaned = fresh.length;
  };
  for (let i = start - conversion.from; i < conversion.tail.length; i++) {
    const [key, html] = conversion.tail[i];
    if (picks.length > 0 && deadline !== Infinity && weight > SLICE_HTML) {
      cache.pending = true;
      break;
    }
    let seen = cache.blocks.get(key);
    if (seen && seen.stamp !== stamp) {
      seen.stamp = stamp;
      seen.taken = 0;
      texts++;
    }
    if (!seen?.blocks.length && !seen?.taken) {
      if (fresh.length - cleaned >= CLEAN_SLICE) clean();
      // At least one block per call, so that a slow machine still gets on.
      if (fresh.length > 0 && performance.now() > deadline) {
        cache.pending = true;
        break;
      }
      if (!seen) {
        seen = { blocks: [], settled: 0, stamp, taken: 0 };
        cache.blocks.set(key, seen);
        texts++;
      }
      fresh.push(html);
      firsts.push(seen);
    }
    const k = seen.settled + seen.taken++;
    if (!seen.blocks[k]) weight += html.length;
    picks.push([seen, k, key.length]);
  }
  clean();
  const blocks = cache.prefixShown.slice();
  picks.forEach(([seen, k, length], i) => {
    // The same text again (a repeated paragraph): its own nodes, kept between renders.
    const block = (seen.blocks[k] ??= copyOf(seen.blocks[0]));
    if (block.nodes.length > 0) blocks.push(block);
    // Settled now: later renders take it as it is.
    if (start + i < conversion.settled) {
      prefix.push([seen, block, length]);
      cache.prefixLength += length;
      if (seen.settled++ === 0) cache.prefixTexts++;
      if (block.nodes.length > 0) cache.prefixShown.push(block);
    }
  });
  // Forget the blocks of texts gone (the growing ends of earlier renders) now and then.
  if (!cache.pending && cache.blocks.size > 2 * (texts + cache.prefixTexts) + 64) {
    for (const [key, seen] of cache.blocks) {
      if (seen.stamp !== stamp && seen.settled === 0) cache.blocks.delete(key);
    }
  }
  return blocks;
}

/**
 * One slice of a final render: the blocks of `conversion`, all of them final, cleaned by
 * `deadline` after those in hand. Answers the blocks to show and what is left: the
 * conversion of the blocks still to clean (for the next slice), null when all are shown, or
 * 'ask' when the conversion was made for more blocks in hand than there are.
 */
export function finishBlocks(
  content: string,
  conversion: Conversion | null,
  cache: BlockCache,
  deadline = Infinity,
): [Block[], Conversion | null | 'ask'] {
  const all = conversion && { ...conversion, settled: conversion.from + conversion.tail.length };
  const blocks = assembleBlocks(content, all, cache, deadline);
  if (!all || !cache.pending) return [blocks, null];
  const have = cache.prefix.length;
  if (have < all.from) return [blocks, 'ask'];
  return [blocks, { ...all, from: have, tail: all.tail.slice(have - all.from) }];
}

/**
 * The content as sanitised blocks, converted on the page: see assembleBlocks. While
 * `streaming`, link definitions read later apply only from the final render on.
 */
export function renderBlocks(
  content: string,
  cache = newBlockCache(),
  streaming = false,
  deadline = Infinity,
): Block[] {
  cache.pending = false;
  if (!content) return [];
  const conversion = convert(content, cache.lexer, streaming, cache.prefix.length, cache.links);
  return assembleBlocks(content, conversion, cache, deadline);
}

/** Shows `next` in `box`, which shows `shown`: the leading blocks both have stay as they are;
 * the nodes of the others are taken out and the new ones appended. */
export function showBlocks(box: Element, shown: readonly Block[], next: readonly Block[]): void {
  let same = 0;
  while (same < shown.length && same < next.length && shown[same] === next[same]) same++;
  for (const block of shown.slice(same)) {
    for (const node of block.nodes) if (node.parentNode === box) box.removeChild(node);
  }
  for (const block of next.slice(same)) box.append(...block.nodes);
}

function htmlOf(blocks: Block[]): string[] {
  const box = document.createElement('div');
  return blocks.map((block) => {
    box.replaceChildren(...block.nodes.map((node) => node.cloneNode(true)));
    return box.innerHTML;
  });
}

/** As renderBlocks, as HTML: one string per block. */
export function renderMarkdownBlocks(
  content: string,
  cache = newBlockCache(),
  streaming = false,
  deadline = Infinity,
): string[] {
  return htmlOf(renderBlocks(content, cache, streaming, deadline));
}

export function renderMarkdown(content: string): string {
  return renderMarkdownBlocks(content).join('');
}
