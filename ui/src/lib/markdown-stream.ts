// The converters of the page's messages: one worker converts the Markdown of all of them off
// the page's thread, each with its own state, while any is open. A conversion that runs over
// its budget ends the worker: that message is shown as text, the others go on in a new one.
// The page converts by itself only where no worker can start (or one fails).
import { convert, newLexState, type Conversion, type ConvertRequest } from './markdown-convert';

/** How long one conversion may take before its message is shown as text instead: a slow
 * case of the parser, not a long reply on a slow machine, should end up there. */
export const CONVERT_BUDGET_MS = 2000;
const BUDGET_MS_PER_MB = 4000;

function budget(text: string): number {
  return CONVERT_BUDGET_MS + Math.round((text.length / 1e6) * BUDGET_MS_PER_MB);
}

/** A conversion's result: null when it failed; `late` when it ran over its budget. */
export type Converted = (conversion: Conversion | null, late: boolean) => void;

export interface Converter {
  /** Converts as convert() does; `done` gets the result on the page, in the order asked. */
  convert(request: ConvertRequest, done: Converted): void;
  /** Ends the converter: conversions under way are dropped. */
  close(): void;
}

/** To the worker: a conversion for the message `key`, or `[key]` alone to forget its state. */
export type WorkerMessage = [key: number, ...request: ConvertRequest] | [key: number];

function onThePage(): Converter {
  const state = newLexState();
  return {
    convert: ([content, streaming, have, known], done) =>
      done(convert(content, state, streaming, have, known), false),
    close: () => {},
  };
}

interface Job {
  key: number;
  request: ConvertRequest;
  done: Converted;
}

interface Pool {
  worker: Worker;
  // Sent and not answered yet, in order: the worker answers in the order asked.
  jobs: Job[];
  timer: ReturnType<typeof setTimeout> | undefined;
  open: number;
  // Once a worker failed: the page's own converters, by message.
  fallback: Map<number, Converter> | null;
}

let pool: Pool | null = null;
let keys = 0;

function startWorker(): Worker | null {
  try {
    if (typeof Worker !== 'function') return null;
    return new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
}

// The first job's time runs from when the worker is known to be on it.
function arm(p: Pool) {
  clearTimeout(p.timer);
  p.timer = undefined;
  if (p.jobs.length === 0) return;
  const ms = budget(p.jobs[0].request[0]);
  p.timer = setTimeout(() => late(p, ms), ms);
}

function send(p: Pool, job: Job) {
  if (p.fallback) {
    let page = p.fallback.get(job.key);
    if (!page) p.fallback.set(job.key, (page = onThePage()));
    return page.convert(job.request, job.done);
  }
  p.jobs.push(job);
  p.worker.postMessage([job.key, ...job.request] satisfies WorkerMessage);
  if (p.jobs.length === 1) arm(p);
}

function listen(p: Pool) {
  p.worker.onmessage = (e: MessageEvent<Conversion | null>) => {
    const job = p.jobs.shift();
    arm(p);
    job?.done(e.data, false);
  };
  const fail = () => {
    // Its states went with it: the page starts afresh, from the whole texts.
    p.worker.terminate();
    clearTimeout(p.timer);
    p.fallback = new Map();
    for (const job of p.jobs.splice(0)) send(p, job);
  };
  p.worker.onerror = fail;
  p.worker.onmessageerror = fail;
}

// The first job ran over its budget: the worker is ended with it, and a new one takes the
// rest (from their whole texts, as their states are gone).
function late(p: Pool, ms: number) {
  const job = p.jobs.shift();
  p.worker.terminate();
  const worker = startWorker();
  const rest = p.jobs.splice(0);
  if (worker) {
    p.worker = worker;
    listen(p);
  } else p.fallback = new Map();
  for (const next of rest) send(p, next);
  console.warn(`A Markdown conversion took over ${ms} ms: its message is shown as plain text`); // prettier-ignore
  job?.done(null, true);
}

export function openConverter(): Converter {
  if (!pool) {
    const worker = startWorker();
    if (!worker) return onThePage();
    pool = { worker, jobs: [], timer: undefined, open: 0, fallback: null };
    listen(pool);
  }
  const p = pool;
  const key = ++keys;
  let closed = false;
  p.open++;
  return {
    convert(request, done) {
      if (!closed) send(p, { key, request, done: (c, l) => closed || done(c, l) });
    },
    close() {
      if (closed) return;
      closed = true;
      p.fallback?.delete(key);
      if (--p.open > 0) {
        if (!p.fallback) p.worker.postMessage([key] satisfies WorkerMessage);
        return;
      }
      // The last one: the worker goes until a message needs it again.
      clearTimeout(p.timer);
      p.worker.terminate();
      if (pool === p) pool = null;
    },
  };
}
