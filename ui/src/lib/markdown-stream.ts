// The converters of the page's messages: one worker converts the Markdown of all of them off
// the page's thread, each with its own state, while any is open. A conversion that runs over
// its budget, or that ends the worker, shows its message as text; the others go on in a new
// worker. Nothing is converted on the page's thread.
import type { Conversion } from './markdown-convert';
import type { WorkerAnswer, WorkerMessage } from './markdown-service';

/** How long one conversion may take before its message is shown as text instead: a slow
 * case of the parser, not a long reply on a slow machine, should end up there. */
export const CONVERT_BUDGET_MS = 2000;
const BUDGET_MS_PER_MB = 4000;

export function budget(text: string): number {
  return CONVERT_BUDGET_MS + Math.round((text.length / 1e6) * BUDGET_MS_PER_MB);
}

// A worker's answer may wait behind a long task of the page: a budget seen to run out this
// long after it was due is given this much more, for such an answer to come first.
const GRACE_MS = 100;

/** A conversion's result: null when its text is to be shown as it is; `late` when the text
 * and what grows from it are not to be converted again (it ran over its budget, ended the
 * worker, or no worker could start). */
export type Converted = (conversion: Conversion | null, late: boolean) => void;

export interface Converter {
  /** Converts a message's text; `done` gets the result on the page, in the order asked. */
  convert(content: string, streaming: boolean, done: Converted): void;
  /** Ends the converter: conversions under way are dropped. */
  close(): void;
}

/** The part of a Worker a pool uses. */
export interface WorkerPort {
  onmessage: ((e: MessageEvent<WorkerAnswer>) => void) | null;
  onerror: ((e: Event) => void) | null;
  onmessageerror: ((e: MessageEvent) => void) | null;
  postMessage(message: WorkerMessage): void;
  terminate(): void;
}

export interface PoolClock {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
}

interface Job {
  key: number;
  content: string;
  streaming: boolean;
  done: Converted;
}

function startModuleWorker(): WorkerPort | null {
  try {
    if (typeof Worker !== 'function') return null;
    // In this form, for the build to bundle the worker's script.
    const worker = new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module' }); // prettier-ignore
    return worker as unknown as WorkerPort;
  } catch {
    return null;
  }
}

const pageClock: PoolClock = {
  now: () => performance.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
};

/** Converters that share one worker, started when a conversion needs it and ended when the
 * last converter closes. */
export function converterPool(
  startWorker: () => WorkerPort | null = startModuleWorker,
  clock: PoolClock = pageClock,
): { open(): Converter } {
  let worker: WorkerPort | null = null;
  // Sent and not answered yet, in order: the worker answers in the order asked.
  const jobs: Job[] = [];
  let timer: unknown = undefined;
  let due = 0;
  let open = 0;
  let keys = 0;

  function stopTimer() {
    if (timer !== undefined) clock.clearTimer(timer);
    timer = undefined;
  }

  function arm(at: number) {
    stopTimer();
    due = at;
    timer = clock.setTimer(check, Math.max(0, at - clock.now()));
  }

  // The first job's time runs from when the worker is known to be free for it: its answer
  // tells the worker's own time, this only catches a worker that does not answer.
  function check() {
    timer = undefined;
    const now = clock.now();
    if (now > due + GRACE_MS) arm(now + GRACE_MS);
    else fail(`A Markdown conversion took over ${budget(jobs[0]?.content ?? '')} ms`);
  }

  function end() {
    stopTimer();
    if (!worker) return;
    worker.onmessage = worker.onerror = worker.onmessageerror = null;
    worker.terminate();
    worker = null;
  }

  // The first job ended the worker or ran over its budget: its message shows as text, and
  // a new worker takes the rest (from their whole texts, as their states went with it).
  function fail(why: string) {
    const job = jobs.shift();
    const rest = jobs.splice(0);
    end();
    console.warn(`${why}: its message is shown as plain text`);
    job?.done(null, true);
    for (const next of rest) send(next);
  }

  function answer(e: MessageEvent<WorkerAnswer>) {
    const job = jobs.shift();
    stopTimer();
    if (jobs.length > 0) arm(clock.now() + budget(jobs[0].content));
    if (!job) return;
    const { conversion, ms } = e.data;
    const limit = budget(job.content);
    if (ms <= limit) return job.done(conversion, false);
    console.warn(`A Markdown conversion took ${Math.round(ms)} ms, over ${limit} ms: its message is shown as plain text`); // prettier-ignore
    job.done(null, true);
  }

  function start(): WorkerPort | null {
    const w = startWorker();
    if (!w) return null;
    w.onmessage = answer;
    w.onerror = w.onmessageerror = () => fail('A Markdown conversion ended its worker');
    return w;
  }

  function send(job: Job) {
    worker ??= start();
    if (!worker) return job.done(null, true);
    jobs.push(job);
    worker.postMessage([job.key, job.content, job.streaming]);
    if (jobs.length === 1) arm(clock.now() + budget(job.content));
  }

  return {
    open() {
      const key = ++keys;
      let closed = false;
      open++;
      return {
        convert(content, streaming, done) {
          if (!closed) send({ key, content, streaming, done: (c, l) => closed || done(c, l) });
        },
        close() {
          if (closed) return;
          closed = true;
          if (--open > 0) return worker?.postMessage([key]);
          // The last one: the worker goes until a message needs it again.
          jobs.length = 0;
          end();
        },
      };
    },
  };
}

const pagePool = converterPool();

/** A converter of one message's text, in the page's shared worker. */
export function openConverter(): Converter {
  return pagePool.open();
}
