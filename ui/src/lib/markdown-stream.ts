// The converter of one streaming reply: a worker of its own, or the page itself where no
// worker can start (or one fails).
import { convert, newLexState, type Conversion, type ConvertRequest } from './markdown-convert';

export type Converted = (conversion: Conversion | null) => void;

export interface Converter {
  /** Converts as convert() does; `done` gets the result on the page, in the order asked. */
  convert(request: ConvertRequest, done: Converted): void;
  /** Ends the converter: conversions under way are dropped. */
  close(): void;
}

function onThePage(): Converter {
  const state = newLexState();
  return {
    convert: ([content, streaming, have, known], done) =>
      done(convert(content, state, streaming, have, known)),
    close: () => {},
  };
}

export function openConverter(): Converter {
  let worker: Worker | null = null;
  try {
    if (typeof Worker === 'function') {
      worker = new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module' });
    }
  } catch {
    worker = null;
  }
  if (!worker) return onThePage();
  let fallback: Converter | null = null;
  let closed = false;
  const waiting: [ConvertRequest, Converted][] = [];
  const fail = () => {
    // Its state went with it: the page starts afresh, from the whole text.
    worker!.terminate();
    fallback ??= onThePage();
    for (const [request, done] of waiting.splice(0)) fallback.convert(request, done);
  };
  worker.onmessage = (e: MessageEvent<Conversion | null>) => waiting.shift()?.[1](e.data);
  worker.onerror = fail;
  worker.onmessageerror = fail;
  return {
    convert(request, done) {
      if (closed) return;
      if (fallback) return fallback.convert(request, done);
      waiting.push([request, done]);
      worker!.postMessage(request);
    },
    close() {
      closed = true;
      waiting.length = 0;
      worker!.terminate();
    },
  };
}
