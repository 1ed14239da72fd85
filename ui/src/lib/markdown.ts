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

export function renderMarkdown(content: string): string {
  if (!content) return '';
  let html: string;
  try {
    // The bubble keeps white space (pre-wrap): drop the line breaks the renderer puts between
    // tags so that they do not show as empty lines. Code keeps its own, escaped, text.
    html = (marked.parse(content) as string).replace(/>\n+</g, '><').replace(/\n+$/, '');
  } catch {
    return escapeHtml(content);
  }
  return sanitizer().sanitize(html, {
    ALLOWED_TAGS: TAGS,
    ALLOWED_ATTR: ATTRS,
    ALLOWED_URI_REGEXP: URI,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
  });
}
