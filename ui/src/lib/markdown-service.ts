// What the Markdown worker does: converts the text of each message with that message's own
// state, and times each conversion on its own clock.
import { convert, newMessageState, type Conversion, type MessageState } from './markdown-convert';

/** To the worker: a conversion of a message's text, or `[key]` alone to forget the message. */
export type WorkerMessage = [key: number, content: string, streaming: boolean] | [key: number];

/** From the worker, for each conversion in the order asked: its result (null when the
 * renderer failed) and how long it took, in ms. */
export interface WorkerAnswer {
  conversion: Conversion | null;
  ms: number;
}

/** Answers one message to the worker; nothing for one that asks for no conversion. */
export function markdownService(
  now: () => number = () => performance.now(),
): (message: WorkerMessage) => WorkerAnswer | undefined {
  const states = new Map<number, MessageState>();
  return ([key, ...request]) => {
    if (request.length === 0) {
      states.delete(key);
      return undefined;
    }
    const [content, streaming] = request;
    let state = states.get(key);
    if (!state) states.set(key, (state = newMessageState()));
    const start = now();
    const conversion = convert(content, state, streaming);
    return { conversion, ms: now() - start };
  };
}
