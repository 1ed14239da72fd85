// Long and hostile replies for the page's window tests and benchmarks. Each ends with a
// marker that only shows once the whole reply is on screen.
import fs from 'node:fs';
import path from 'node:path';

export const END = 'END-OF-REPLY';

function paragraphs(bytes) {
  let text = '';
  for (let i = 0; text.length < bytes; i++) {
    text += `Paragraph ${i} of a long answer that goes on, as local models do.\n\n`;
  }
  return text;
}

function repeat(count, piece) {
  return Array.from({ length: count }, (_, i) => piece(i)).join('');
}

// Name: [what it is, text].
export const LONG_REPLIES = {
  para40k: ['40 KB of paragraphs', paragraphs(40_000)],
  para256k: ['256 KB of paragraphs', paragraphs(256_000)],
  para1m: ['1 MB of paragraphs', paragraphs(1_000_000)],
  tiny: ['20,000 tiny paragraphs', repeat(20_000, (i) => `${i % 10}\n\n`)],
  tiny300k: ['300,000 tiny paragraphs', repeat(300_000, () => 'p\n\n')],
  list: ['100,000 list items', repeat(100_000, (i) => `- ${i % 10}\n`) + '\n'],
  line2m: ['2 MB on one line', 'word '.repeat(400_000) + '\n\n'],
  links: ['2 KB of "[a](" x500', '[a]('.repeat(500) + '\n\n'],
  stars: ['12 KB of "*a " x4,000', '*a '.repeat(4_000) + '\n\n'],
  quotes: ['5 KB of ">" x5,000 then " x"', '>'.repeat(5_000) + ' x\n\n'],
  // Blocks whose HTML WebKit could not lay out in a frame, or whose inline text is a slow case
  // of the parser.
  quotelist: ['100,000 list items in a quote', repeat(100_000, (i) => `> - ${i % 10}\n`) + '\n'],
  itemlist: ['100,000 items under one list item', '- a\n' + repeat(100_000, (i) => `  - ${i % 10}\n`) + '\n'],
  widetable: ['a table of 500 columns and 1,000 rows', table(500, 1_000)],
  longtable: ['a table of 10 columns and 45,000 rows', table(10, 45_000)],
  autolinks: ['50,000 unclosed autolinks "<http://a"', '<http://a'.repeat(50_000) + '\n\n'],
  strongs: ['"**a" x20,000', '**a'.repeat(20_000) + '\n\n'],
  deepquotes: ['"> " x10,000 then a word', '> '.repeat(10_000) + 'word\n\n'],
  deeplists: ['list items nested 900 deep', repeat(900, (i) => `${'  '.repeat(i)}- ${i % 10}\n`) + '\n'],
  line1m: ['1 MB on one line', 'word '.repeat(200_000) + '\n\n'],
  code1m: ['a code block of 1 MB', '```\n' + repeat(80_000, (i) => `let x${i % 10} = ${i % 10};\n`) + '```\n\n'],
};

// A table of `columns` one-character columns and `rows` rows.
function table(columns, rows) {
  const line = (cell) => `|${cell}`.repeat(columns) + '|\n';
  return line('h') + line('-') + repeat(rows, (i) => line(i % 10)) + '\n';
}

export function longReply(name) {
  return LONG_REPLIES[name][1] + END;
}

/** Page code: `eachPart(box, fn)` calls `fn` with each node of a reply's box in order. A long
 * reply's parts far from the view keep their blocks out of the page: each part is brought
 * into view, and its blocks waited for, first. */
export const EACH_PART = `
  const eachPart = async (box, fn) => {
    for (const node of [...box.childNodes]) {
      if (node.nodeName === 'DIV') {
        node.scrollIntoView({ block: 'start' });
        for (let i = 0; i < 300 && !node.firstChild; i++) await new Promise((r) => requestAnimationFrame(r));
      }
      fn(node);
    }
  };`;

// In the page: a heartbeat, and a wait for the reply to be whole on screen (no cursor, the
// marker in its last block) after `start` runs. Answers the time from `start` (or from the
// reply's last piece) and the longest gap between beats. (The page's policy allows no eval:
// the start is part of the script.)
const measureScript = (start) => `
  ${EACH_PART}
  const [limit, end, withText] = args;
  let last = performance.now();
  let longest = 0;
  const beat = setInterval(() => {
    const t = performance.now();
    longest = Math.max(longest, t - last);
    last = t;
  }, 20);
  let lastPiece = 0;
  const unlisten = await window.vellShell.listen('stream_token', () => (lastPiece = performance.now()));
  // What the replies on screen end with now: the reply waited for ends with new nodes.
  const ends = () => [...document.querySelectorAll('.assistant-bubble .content')].map((b) => b.lastChild);
  const old = new Set(ends());
  const t0 = performance.now();
  ${start}
  const shown = await new Promise((resolve) => {
    const poll = () => {
      const last = ends().at(-1);
      if (!document.querySelector('.cursor') && last && !old.has(last) && last.textContent.endsWith(end)) {
        resolve(performance.now());
      } else if (performance.now() - t0 > limit) resolve(null);
      else setTimeout(poll, 10);
    };
    poll();
  });
  // Its layout and paint come after it is in the page: two frames later, the stall of those
  // is seen too.
  for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));
  clearInterval(beat);
  // A stall that lasted until now has had no beat after it.
  longest = Math.max(longest, performance.now() - last);
  unlisten();
  const bubbles = document.querySelectorAll('.assistant-bubble .content');
  const reply = bubbles[bubbles.length - 1];
  let text = '';
  if (withText && reply) await eachPart(reply, (node) => (text += node.textContent));
  done({ ms: shown && Math.round(shown - (lastPiece || t0)), longest: Math.round(longest),
    length: reply?.textContent.length ?? 0, text: withText ? text : undefined });`;

/** Runs `start` (page code: see below) and waits for the reply to be whole on screen:
 * {ms, longest, length, text (when `withText`)} as above, ms null when not within `limitMs`. */
export async function measureReply(app, start, limitMs, withText = false) {
  const r = await app.run(measureScript(start), limitMs, END, withText);
  if (r.thrown) throw new Error(r.thrown);
  return r;
}

/** Page code: a click on the listed conversation titled `title`, from a new conversation
 * (so that no reply on screen is reused for it). */
export const openConversation = (title) => `
  document.querySelector('.sidebar-header [title="新規会話"]').click();
  while (document.querySelector('.message-wrap')) await new Promise((r) => setTimeout(r, 5));
  [...document.querySelectorAll('.session-item')].find((e) => e.textContent.includes(${JSON.stringify(title)})).click();`;

/** Page code: asks for the long reply `name` of the page chat server. */
export const askFor = (name) => `
  const box = document.querySelector('textarea');
  box.value = ${JSON.stringify(`long ${name}`)};
  box.dispatchEvent(new Event('input', { bubbles: true }));
  // The button takes the text on the page's next update.
  while (document.querySelector('.send-btn').disabled) await new Promise((r) => setTimeout(r, 5));
  document.querySelector('.send-btn').click();`;

/** A history file whose conversation, titled `name`, holds the long reply `name`. */
export function writeHistoryFile(dir, name, index = 0) {
  const id = `20260115_0930${String(index).padStart(2, '0')}`;
  const conversation = { id, title: name, summary: null,
    messages: [
      { role: 'user', content: `long ${name}`, created_at: '1768437005' },
      { role: 'assistant', content: longReply(name), created_at: '1768437006' },
    ],
    created_at: '1768437005', updated_at: '1768437006' }; // prettier-ignore
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${id}_${name}.json`), JSON.stringify(conversation));
}
