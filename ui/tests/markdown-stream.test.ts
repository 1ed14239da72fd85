import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Conversion } from '../src/lib/markdown-convert';
import type { WorkerAnswer, WorkerMessage } from '../src/lib/markdown-service';
import {
  CONVERT_BUDGET_MS,
  converterPool,
  type PoolClock,
  type WorkerPort,
} from '../src/lib/markdown-stream';

class FakePort implements WorkerPort {
  onmessage: ((e: MessageEvent<WorkerAnswer>) => void) | null = null;
  onerror: ((e: Event) => void) | null = null;
  onmessageerror: ((e: MessageEvent) => void) | null = null;
  posted: WorkerMessage[] = [];
  ended = false;
  postMessage(message: WorkerMessage) {
    this.posted.push(message);
  }
  terminate() {
    this.ended = true;
  }
  // The page takes an answer the worker sent.
  answer(ms = 5) {
    this.onmessage!(new MessageEvent('message', { data: { conversion: ANSWER, ms } }));
  }
}

const ANSWER: Conversion = { length: 1, changes: [[0, '<p>a</p>']] };

// A pool on the test's clock, with fake workers; `start` false when none can start.
function setUp(start = true) {
  let time = 0;
  const timers = new Map<number, [number, () => void]>();
  let ids = 0;
  const clock: PoolClock = {
    now: () => time,
    setTimer: (fn, ms) => (timers.set(++ids, [time + ms, fn]), ids),
    clearTimer: (id) => void timers.delete(id as number),
  };
  // Moves the clock to `to`, the page busy all along: the timers due run then, in order.
  const busyUntil = (to: number) => {
    time = to;
    for (;;) {
      const due = [...timers].filter(([, [at]]) => at <= time).sort((a, b) => a[1][0] - b[1][0]);
      if (due.length === 0) return;
      timers.delete(due[0][0]);
      due[0][1][1]();
    }
  };
  // Moves the clock on with the page idle: each timer runs when due.
  const idleUntil = (to: number) => {
    for (;;) {
      const next = [...timers.values()].map(([at]) => at).filter((at) => at <= to);
      if (next.length === 0) break;
      busyUntil(Math.max(time, Math.min(...next)));
    }
    time = to;
  };
  const workers: FakePort[] = [];
  const pool = converterPool(
    () => (start ? workers[workers.push(new FakePort()) - 1] : null),
    clock,
  );
  const results: [string, Conversion | null, boolean][] = [];
  const ask = (converter: ReturnType<typeof pool.open>, name: string, text = name) =>
    converter.convert(text, true, (c, late) => results.push([name, c, late]));
  return { pool, workers, results, ask, busyUntil, idleUntil };
}

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => warn.mockRestore());

describe('the converters of the page', () => {
  it('share one worker, each message known by its own key, and end it with the last', () => {
    const { pool, workers, ask } = setUp();
    const [a, b] = [pool.open(), pool.open()];
    ask(a, 'one');
    ask(b, 'two');
    expect(workers).toHaveLength(1);
    a.close();
    b.close();
    expect(workers[0].posted).toEqual([[1, 'one', true], [2, 'two', true], [1]]);
    expect(workers[0].ended).toBe(true);
    expect(workers[0].onmessage).toBeNull();
  });

  it('take an answer that waited behind a long task of the page, however late the budget ran out', () => {
    const { pool, workers, results, ask, busyUntil, idleUntil } = setUp();
    const c = pool.open();
    ask(c, 'a');
    ask(c, 'b');
    // The worker answered at once, but the page was busy for 5 s: the budget's timer runs
    // before the answer is taken.
    busyUntil(5000);
    workers[0].answer();
    idleUntil(5050);
    workers[0].answer();
    expect(results).toEqual([
      ['a', ANSWER, false],
      ['b', ANSWER, false],
    ]);
    expect(workers[0].ended).toBe(false);
    // The budget counts from when the worker is free for a job, on its own clock.
    ask(c, 'c');
    idleUntil(5050 + CONVERT_BUDGET_MS - 1);
    workers[0].answer(CONVERT_BUDGET_MS - 1);
    expect(results.at(-1)).toEqual(['c', ANSWER, false]);
    expect(warn).not.toHaveBeenCalled();
  });

  it('show a message whose worker does not answer within its budget as text; the others go on in a new worker', () => {
    const { pool, workers, results, ask, idleUntil } = setUp();
    const [a, b] = [pool.open(), pool.open()];
    ask(a, 'hangs');
    ask(b, 'waits');
    idleUntil(CONVERT_BUDGET_MS - 1);
    expect(results).toEqual([]);
    idleUntil(CONVERT_BUDGET_MS);
    expect(results).toEqual([['hangs', null, true]]);
    expect(workers[0].ended).toBe(true);
    expect([workers[0].onmessage, workers[0].onerror, workers[0].onmessageerror]).toEqual([null, null, null]); // prettier-ignore
    expect(workers[1].posted).toEqual([[2, 'waits', true]]);
    workers[1].answer();
    expect(results.at(-1)).toEqual(['waits', ANSWER, false]);
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it('show a message as text whose conversion took the worker longer than its budget', () => {
    const { pool, workers, results, ask } = setUp();
    const c = pool.open();
    ask(c, 'slow');
    ask(c, 'next');
    workers[0].answer(CONVERT_BUDGET_MS + 1);
    workers[0].answer();
    expect(results).toEqual([
      ['slow', null, true],
      ['next', ANSWER, false],
    ]);
    expect(workers[0].ended).toBe(false);
  });

  it('give a long text 4 s more per MB', () => {
    const { pool, results, ask, idleUntil } = setUp();
    ask(pool.open(), 'long', 'x'.repeat(500_000));
    idleUntil(CONVERT_BUDGET_MS + 1999);
    expect(results).toEqual([]);
    idleUntil(CONVERT_BUDGET_MS + 2000);
    expect(results).toEqual([['long', null, true]]);
  });

  it.each(['onerror', 'onmessageerror'] as const)(
    'show the message whose conversion ended the worker (%s) as text, never converting it again; the others go on in a new worker',
    (handler) => {
      const { pool, workers, results, ask } = setUp();
      const [a, b] = [pool.open(), pool.open()];
      ask(a, 'fails');
      ask(b, 'waits');
      workers[0][handler]!(new MessageEvent('error'));
      expect(results).toEqual([['fails', null, true]]);
      expect(workers[0].ended).toBe(true);
      expect(workers[0].onmessage).toBeNull();
      expect(workers.slice(1).flatMap((w) => w.posted)).toEqual([[2, 'waits', true]]);
    },
  );

  it('show every message as text when no worker can start', () => {
    const { pool, results, ask } = setUp(false);
    ask(pool.open(), 'a');
    expect(results).toEqual([['a', null, true]]);
  });

  it('drop the answers of a closed converter', () => {
    const { pool, workers, results, ask } = setUp();
    const [a, b] = [pool.open(), pool.open()];
    ask(a, 'gone');
    ask(b, 'kept');
    a.close();
    workers[0].answer();
    workers[0].answer();
    expect(results.map(([name]) => name)).toEqual(['kept']);
  });
});
