// Work too long for one frame (a long reply going into the page) is done in slices, and all
// of it shares one budget per frame, so that many replies at once (a reopened conversation)
// do not stall the page either.

/** How long the page works on slices per frame. */
export const FRAME_BUDGET_MS = 10;

/** One slice of a piece of work, done by `deadline` (a performance.now() time); true while
 * more remains. */
export type Slice = (deadline: number) => boolean;

export function schedule(fn: () => void): number {
  return typeof requestAnimationFrame === 'function'
    ? requestAnimationFrame(fn)
    : (setTimeout(fn, 16) as unknown as number);
}

export function cancel(id: number): void {
  if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(id);
  else clearTimeout(id);
}

const waiting: Slice[] = [];
let frame = 0;

function run() {
  frame = 0;
  const deadline = performance.now() + FRAME_BUDGET_MS;
  // Each piece of work in turn, at least one slice per frame.
  for (let n = waiting.length; n > 0; n--) {
    const slice = waiting.shift()!;
    if (slice(deadline)) waiting.push(slice);
    if (performance.now() >= deadline) break;
  }
  if (waiting.length > 0) frame = schedule(run);
}

/** Does the work: its first slice at once (unless not `now`), the rest in later frames.
 * Answers a function that stops it. */
export function inSlices(slice: Slice, now = true): () => void {
  if (now && !slice(performance.now() + FRAME_BUDGET_MS)) return () => {};
  waiting.push(slice);
  frame ||= schedule(run);
  return () => {
    const at = waiting.indexOf(slice);
    if (at >= 0) waiting.splice(at, 1);
  };
}
