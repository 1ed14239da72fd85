// Replies and questions are Markdown; the HTML is sanitised with an allow-list of what the
// renderer produces before it reaches the page.
import DOMPurify from 'dompurify';
import { convert, newMessageState } from './markdown-convert';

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

/** One top-level block of a document as sanitised nodes of the page's document, at least
 * one (an empty text node for a block that shows nothing), so that a block always has a
 * place in the page. A block the page shows keeps its nodes there. */
export interface Block {
  readonly nodes: readonly Node[];
}

// Each HTML is parsed into its own holder element of one inert document (no scripts run,
// nothing loads); the holders are cleaned in place by one sanitiser call, and their nodes
// are moved into the page's document as they are: no second parse. One call for many
// blocks: a call costs far more than the few nodes of a block. The holders must be allowed
// elements themselves; their tag does not change how content is parsed.
/** The raw HTML of blocks as sanitised blocks, in order. */
export function cleanBlocks(htmls: readonly string[]): Block[] {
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
    return htmls.length === 1 ? [textBlock('')] : htmls.map((html) => cleanBlocks([html])[0]);
  }
  return holders.map((holder) =>
    holder.firstChild
      ? // A copy of the live child list first: each adoption takes a node out of it.
        { nodes: [...holder.childNodes].map((node) => layOutNear(document.adoptNode(node))) }
      : textBlock(''),
  );
}

// WebKit keeps the layout of every list item shown, some 5 KB each (100,000 items take
// 550 MB): a block of many list items (a long list or a part of one, in a quote or an item
// too) is laid out only while near the view, and until then is as high as its items on one
// line each.
const NEAR_ITEMS = 100;

function layOutNear(node: Node): Node {
  if (node instanceof HTMLElement && /^(?:[OU]L|BLOCKQUOTE)$/.test(node.nodeName)) {
    const items = node.getElementsByTagName('li').length;
    if (items >= NEAR_ITEMS) {
      node.style.setProperty('content-visibility', 'auto');
      node.style.setProperty('contain-intrinsic-size', `auto ${items}lh`);
    }
  }
  return node;
}

/** A new copy of a block: the same text again (a repeated paragraph) needs its own nodes. */
export function copyOf(block: Block): Block {
  return { nodes: block.nodes.map((node) => node.cloneNode(true)) };
}

/** A text shown as it is: escaped, its line breaks kept for a pre-wrap box to show. */
export function textBlock(text: string): Block {
  return { nodes: [document.createTextNode(text)] };
}

/** The whole render of a text on the calling thread, as HTML: what a message shows once its
 * final render is on screen (the page itself converts in its worker). */
export function renderMarkdown(content: string): string {
  const conversion = content ? convert(content, newMessageState(), false) : null;
  if (!conversion) return content ? escapeText(content) : '';
  const blocks = cleanBlocks(conversion.changes.map(([, html]) => html));
  const box = document.createElement('div');
  for (const block of blocks) box.append(...block.nodes);
  return box.innerHTML;
}

function escapeText(text: string): string {
  const box = document.createElement('div');
  box.append(textBlock(text).nodes[0]);
  return box.innerHTML;
}
