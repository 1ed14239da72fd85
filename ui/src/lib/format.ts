const pad2 = (n: number) => String(n).padStart(2, '0');

function idAt(t: Date): string {
  return (
    `${String(t.getFullYear()).padStart(4, '0')}${pad2(t.getMonth() + 1)}${pad2(t.getDate())}` +
    `_${pad2(t.getHours())}${pad2(t.getMinutes())}${pad2(t.getSeconds())}`
  );
}

/** A new session id from the local time: YYYYMMDD_HHMMSS. An id in `taken` (two
 * conversations begun in the same second) moves on to the next free second. */
export function makeSessionId(
  now: Date = new Date(),
  taken: ReadonlySet<string> = new Set(),
): string {
  const t = new Date(now.getTime());
  let id = idAt(t);
  while (taken.has(id)) {
    t.setSeconds(t.getSeconds() + 1);
    id = idAt(t);
  }
  return id;
}

/** 20260115_093005 -> 2026/01/15 09:30; shorter ids are shown as they are. */
export function formatSessionId(id: string): string {
  if (id.length < 15) return id;
  return `${id.slice(0, 4)}/${id.slice(4, 6)}/${id.slice(6, 8)} ${id.slice(9, 11)}:${id.slice(11, 13)}`;
}

const timeFormat = new Intl.DateTimeFormat('ja-JP', { hour: '2-digit', minute: '2-digit' });

/** Local hour and minute of a message time: decimal Unix seconds or an ISO date-time text. */
export function formatMessageTime(createdAt: string): string {
  if (!createdAt) return '';
  const ms = /^[0-9]+$/.test(createdAt) ? Number(createdAt) * 1000 : Date.parse(createdAt);
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return '';
  return timeFormat.format(date);
}

/** The extension filter as typed -> the list sent to ingest, or null for every kind. */
export function parseExtensions(text: string): string[] | null {
  if (text.trim() === '') return null;
  return text.split(',').map((piece) => piece.trim().replace(/^\./, ''));
}

/** Width of a source type's bar in whole percent, halves rounded up. */
export function barPercent(count: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.round((count / total) * 100);
}
