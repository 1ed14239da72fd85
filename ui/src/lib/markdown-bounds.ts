// What one top-level block of a reply is shown as: the block itself, or parts of it that
// WebKit lays out within a frame each.
import type { Token as MarkedToken } from 'marked';

export type Token = MarkedToken;

/** One block as the page shows it. `key` tells its HTML apart from every other block's made
 * with the same link definitions. */
export interface Part {
  key: string;
  token: Token;
}

// WebKit lays out a list in time that grows with the square of its items (16,000 items take
// a second): a longer list is shown as consecutive lists of at most this many.
export const LIST_ITEMS = 500;

// The consecutive lists of at most LIST_ITEMS a list is shown as, numbered on.
function listParts(token: Token): Token[] {
  if (token.type !== 'list' || token.items.length <= LIST_ITEMS) return [token];
  const parts: Token[] = [];
  const first = token.start === '' ? 1 : Number(token.start);
  for (let k = 0; k < token.items.length; k += LIST_ITEMS) {
    const items = token.items.slice(k, k + LIST_ITEMS);
    const raw = items.map((item: { raw: string }) => item.raw).join('');
    parts.push({ ...token, raw, start: token.ordered ? first + k : token.start, items });
  }
  return parts;
}

// A block's key tells its HTML apart from every other block's. A part of a list shows what
// the whole list's items make of it too (loose or tight, numbered from where), and no key of
// a whole block starts as one of a part: a text's NUL at the start is doubled.
function plainKey(raw: string): string {
  return raw.startsWith('\0') ? '\0' + raw : raw;
}

type ListPart = Token & { loose: boolean; start: number | '' };

function partKey(part: ListPart): string {
  return `\0${part.loose ? 'l' : 't'}${part.start}\n${part.raw}`;
}

/** The parts a top-level token is shown as, in order. */
export function blockParts(token: Token): Part[] {
  const parts = listParts(token);
  if (parts.length === 1) return [{ key: plainKey(token.raw), token }];
  return parts.map((part) => ({ key: partKey(part as ListPart), token: part }));
}
