// Work too long for one frame (a long reply going into the page) is done in slices, and all
// of it shares one budget per frame, so that many replies at once (a reopened conversation)
// do not stall the page either.

/** How long the page works on slices per frame. */
export const FRAME_BUDGET_MS = 10;

/** One slice of a piece of work, done by `deadline` (a time of the frames' clock); true while
 * more remains. */
export type Slice = (deadline: number) => boolean;

export interface FrameClock {
  now(): number;
  /** Calls `fn` before the next frame is drawn. */
  request(fn: () => void): number;
  cancel(id: number): void;
}

export interface Frames {
  /** Calls `fn` before the next frame. */
  schedule(fn: () => void): number;
  cancel(id: number): void;
  /** Does the work in slices: the first at once when `now`, the rest in later frames, each
   * frame's slices within one budget. Answers a function that stops it. */
  inSlices(slice: Slice, now?: boolean): () => void;
  now(): number;
}

export function createFrames(clock: FrameClock): Frames {
  const waiting: Slice[] = [];
  let frame = 0;

  function run() {
    frame = 0;
    const deadline = clock.now() + FRAME_BUDGET_MS;
    // Each piece of work in turn, at least one slice per frame.
    for (let n = waiting.length; n > 0; n--) {
      const slice = waiting.shift();
      if (!slice) break;
      if (slice(deadline)) waiting.push(slice);
      if (clock.now() >= deadline) break;
    }
    if (waiting.length > 0) frame = clock.request(run);
  }

  return {
    schedule: (fn) => clock.request(fn),
    cancel: (id) => clock.cancel(id),
    now: () => clock.now(),
    inSlices(slice, now = true) {
      if (now && !slice(clock.now() + FRAME_BUDGET_MS)) return () => {};
      waiting.push(slice);
      frame ||= clock.request(run);
      return () => {
        const at = waiting.indexOf(slice);
        if (at >= 0) waiting.splice(at, 1);
        if (waiting.length === 0 && frame) {
          clock.cancel(frame);
          frame = 0;
        }
      };
    },
  };
}

/** The page's frames: the animation frames where there are any. */
export const pageFrames = createFrames({
  now: () => performance.now(),
  request: (fn) =>
    typeof requestAnimationFrame === 'function'
      ? requestAnimationFrame(fn)
      : (setTimeout(fn, 16) as unknown as number),
  cancel: (id) => {
    if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(id);
    else clearTimeout(id);
  },
});
