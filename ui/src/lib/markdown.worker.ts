// Converts one streaming reply's Markdown off the page's thread: lexing and rendering are
// most of what a frame of a growing reply costs in script, and most of its garbage.
import { convert, newLexState, type ConvertRequest } from './markdown-convert';

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<ConvertRequest>) => void) | null;
  postMessage(message: unknown): void;
};
const state = newLexState();

scope.onmessage = (e) => {
  const [content, streaming, have, known] = e.data;
  scope.postMessage(convert(content, state, streaming, have, known));
};
