// Converts the page's Markdown off the page's thread, each reply with its own state: lexing
// and rendering are most of what showing a reply costs in script, and a parser's slow case
// must not freeze the page.
import { convert, newLexState, type LexState } from './markdown-convert';
import type { WorkerMessage } from './markdown-stream';

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<WorkerMessage>) => void) | null;
  postMessage(message: unknown): void;
};
const states = new Map<number, LexState>();

scope.onmessage = (e) => {
  const [key, ...request] = e.data;
  if (request.length === 0) {
    states.delete(key);
    return;
  }
  const [content, streaming, have, known] = request;
  let state = states.get(key);
  if (!state) states.set(key, (state = newLexState()));
  scope.postMessage(convert(content, state, streaming, have, known));
};
