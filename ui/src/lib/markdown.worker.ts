// Converts the page's Markdown off the page's thread: lexing and rendering are most of what
// showing a reply costs in script, and a parser's slow case must not freeze the page.
import { markdownService, type WorkerMessage } from './markdown-service';

const scope = self as unknown as {
  onmessage: ((e: MessageEvent<WorkerMessage>) => void) | null;
  postMessage(message: unknown): void;
};
const answer = markdownService();

scope.onmessage = (e) => {
  const reply = answer(e.data);
  if (reply) scope.postMessage(reply);
};
