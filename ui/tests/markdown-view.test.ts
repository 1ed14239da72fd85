import { describe, expect, it, vi } from 'vitest';
import { FRAME_BUDGET_MS, createFrames } from '../src/lib/frames';
import { renderMarkdown } from '../src/lib/markdown';
import { convert, newMessageState, type MessageState } from '../src/lib/markdown-convert';
import type { Converted, Converter } from '../src/lib/markdown-stream';
import { shownHtml } from './markdown-worker';
import { MarkdownView, type ViewDeps } from '../src/lib/markdown-view';

// Frames on a clock of the test's: time moves only when a test (or a slice) moves it, and a
// frame comes only when the test draws one.
function fakeFrames() {
  const clock = { time: 0 };
  const queued = new Map<number, () => void>();
  let ids = 0;
  const frames = createFrames({
    now: () => clock.time,
    request: (fn) => (queued.set(++ids, fn), ids),
    cancel: (id) => void queued.delete(id),
  });
  const draw = () => {
    const due = [...queued.values()];
    queued.clear();
    for (const fn of due) fn();
  };
  return { clock, frames, draw, pending: () => queued.size };
}

describe('the frames', () => {
  // Works whose every slice takes `ms` of the clock and notes its deadline.
  function works(clock: { time: number }, names: string[], ms: number) {
    const log: [string, number][] = [];
    const slices = names.map((name) => (deadline: number) => {
      log.push([name, deadline]);
      clock.time += ms;
      return true;
    });
    return { log, slices };
  }

  it('give the slices of one frame one budget, and start none once it has run out', () => {
    const { clock, frames, draw } = fakeFrames();
    const { log, slices } = works(clock, ['a', 'b', 'c', 'd'], 4);
    for (const slice of slices) frames.inSlices(slice, false);
    expect(log).toEqual([]);
    draw();
    // 4 ms each: the third starts at 8 ms, before the 10 ms budget has run out, and ends
    // after it; the fourth waits for the next frame, and goes first there.
    expect(log).toEqual([
      ['a', FRAME_BUDGET_MS],
      ['b', FRAME_BUDGET_MS],
      ['c', FRAME_BUDGET_MS],
    ]);
    clock.time = 100;
    draw();
    expect(log.slice(3)).toEqual([
      ['d', 100 + FRAME_BUDGET_MS],
      ['a', 100 + FRAME_BUDGET_MS],
      ['b', 100 + FRAME_BUDGET_MS],
    ]);
  });

  it('run at least one slice per frame, however long it takes', () => {
    const { clock, frames, draw } = fakeFrames();
    const { log, slices } = works(clock, ['long', 'next'], 50);
    for (const slice of slices) frames.inSlices(slice, false);
    draw();
    draw();
    expect(log.map(([name]) => name)).toEqual(['long', 'next']);
  });

  it('run the first slice at once when asked, and stop a work on request', () => {
    const { clock, frames, draw, pending } = fakeFrames();
    const { log, slices } = works(clock, ['now', 'stopped'], 1);
    frames.inSlices(slices[0]);
    expect(log).toEqual([['now', FRAME_BUDGET_MS]]);
    const stop = frames.inSlices(slices[1], false);
    stop();
    draw();
    expect(log.map(([name]) => name)).toEqual(['now', 'now']);
  });
});

// A converter whose answers the test gives, made by the real conversion.
function fakeConverter() {
  type Asked = { content: string; streaming: boolean; done: Converted; state: MessageState };
  const asked: Asked[] = [];
  let closed = 0;
  // Each converter with its own state, as in the worker.
  const open = (): Converter => {
    const state = newMessageState();
    return {
      convert: (content, streaming, done) => void asked.push({ content, streaming, done, state }),
      close: () => void closed++,
    };
  };
  // Answers the oldest question not answered yet.
  const answer = (late = false) => {
    const { content, streaming, done, state } = asked.shift()!;
    done(late ? null : convert(content, state, streaming), late);
  };
  return { open, asked, answer, closed: () => closed };
}

function setUp(sliceHtml?: number, chunk?: number, more: Partial<ViewDeps> = {}) {
  const box = document.createElement('div');
  const frames = fakeFrames();
  const converter = fakeConverter();
  const view = new MarkdownView(box, {
    open: converter.open,
    frames: frames.frames,
    sliceHtml,
    chunk,
    ...more,
  });
  return { box, view, ...frames, ...converter };
}

describe('a message view', () => {
  const paragraphs = (n: number, text = (i: number) => `paragraph ${i}`) =>
    Array.from({ length: n }, (_, i) => text(i)).join('\n\n');

  it.each([
    ['new blocks', paragraphs(60)],
    ['repeats of one block', paragraphs(60, () => 'the same paragraph')],
  ])('puts at most about sliceHtml on screen per frame: %s', (_, doc) => {
    const { box, view, draw, answer } = setUp(200);
    view.update(doc, false);
    answer();
    const counts: number[] = [];
    for (let frame = 0; frame < 100 && box.innerHTML !== renderMarkdown(doc); frame++) {
      draw();
      counts.push(box.childNodes.length);
    }
    expect(box.innerHTML).toBe(renderMarkdown(doc));
    const added = counts.map((n, i) => n - (counts[i - 1] ?? 0));
    const one = '<p>paragraph 10</p>'.length;
    // Over 200 bytes of HTML only with the block that passes it.
    expect(Math.max(...added)).toBeLessThanOrEqual(Math.ceil(200 / one) + 1);
    expect(added.length).toBeGreaterThan(4);
  });

  it("stops a frame's work once its deadline has passed, one block at least", () => {
    const { box, view, clock, frames, draw, answer } = setUp();
    view.update(paragraphs(40), false);
    answer();
    // Every look at the clock finds 3 ms gone: a 10 ms budget takes a few blocks.
    const now = frames.now;
    frames.now = () => (clock.time += 3);
    const counts: number[] = [];
    while (counts.length < 100 && box.childNodes.length < 40) {
      draw();
      counts.push(box.childNodes.length);
    }
    frames.now = now;
    const added = counts.map((n, i) => n - (counts[i - 1] ?? 0));
    expect(Math.min(...added)).toBeGreaterThanOrEqual(1);
    expect(Math.max(...added)).toBeLessThanOrEqual(4);
    expect(box.innerHTML).toBe(renderMarkdown(paragraphs(40)));
  });

  it('puts the blocks after the first box into boxes laid out only near the view', () => {
    // Boxes of 10 blocks stand for the page's boxes of a thousand.
    const { box, view, draw, answer } = setUp(1e9, 10);
    const doc = paragraphs(25, (i) => `${i % 7}`);
    view.update(doc, true);
    answer();
    draw();
    const tags = () => [...box.children].slice(9).map((e) => e.tagName);
    expect(tags()).toEqual(['P', 'DIV', 'DIV']);
    const chunks = [...box.querySelectorAll(':scope > div')] as HTMLElement[];
    expect(
      chunks.map((c) => [
        c.firstElementChild!.childElementCount,
        c.style.getPropertyValue('content-visibility'),
        c.style.getPropertyValue('contain-intrinsic-size'),
      ]),
    ).toEqual([
      [10, 'auto', 'auto 14lh'],
      [5, 'auto', 'auto 7lh'],
    ]);
    expect(shownHtml(box)).toBe(renderMarkdown(doc));
    // Fewer blocks: the boxes no longer needed go.
    view.update(
      paragraphs(15, (i) => `${i % 7}`),
      false,
    );
    answer();
    draw();
    expect(tags()).toEqual(['P', 'DIV']);
    expect(box.querySelector(':scope > div')!.firstElementChild!.childElementCount).toBe(5);
  });

  it('ends a box at about chunkHtml of HTML, whatever the number of its blocks', () => {
    const { box, view, draw, answer } = setUp(1e9, 1000, { chunkHtml: 100 });
    const doc = paragraphs(30, (i) => `paragraph ${i % 10}`);
    view.update(doc, false);
    answer();
    while (shownHtml(box) !== renderMarkdown(doc) && draw());
    expect(shownHtml(box)).toBe(renderMarkdown(doc));
    // "<p>paragraph 0</p>": two tags, as much as 32 bytes; a box ends once it holds 100.
    const counts = [box, ...box.querySelectorAll(':scope > div > div')].map(
      (b) => b.querySelectorAll(':scope > p').length,
    );
    expect(counts).toEqual([4, 4, 4, 4, 4, 4, 4, 2]);
    // A block growing in place counts in its own box.
    view.update(doc + ' and more', false);
    answer();
    draw();
    expect(shownHtml(box)).toBe(renderMarkdown(doc + ' and more'));
  });

  it('puts the blocks of boxes out of the page with no more than the frame deadline', () => {
    const { box, view, draw, answer } = setUp(100, 10, { parks: true });
    const doc = paragraphs(300, (i) => `${i % 7}`);
    view.update(doc, false);
    answer();
    const frames: number[] = [];
    while (box.querySelectorAll(':scope > div').length < 29 && frames.length < 100) {
      draw();
      frames.push(box.querySelectorAll(':scope > p').length);
    }
    // The first ten, in the page, a few a frame (about 100 bytes' worth); the 290 others with
    // the last of them.
    expect(frames).toEqual([4, 8, 10]);
  });

  it('keeps the blocks of a box far from the view out of the page, and puts them back near it', () => {
    // The page reports a box's height after a layout (jsdom lays nothing out).
    let resized = (_box: Element, _height: number) => {};
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(report: (entries: unknown[]) => void) {
          resized = (target, height) =>
            report([{ target, borderBoxSize: [{ blockSize: height }], contentRect: { height } }]);
        }
        observe() {}
        unobserve() {}
        disconnect() {}
      },
    );
    const { box, view, draw, answer } = setUp(1e9, 10, { parks: true });
    const doc = paragraphs(30, (i) => `${i % 7}`);
    view.update(doc, false);
    answer();
    draw();
    const chunks = [...box.querySelectorAll(':scope > div')] as HTMLElement[];
    // Out of the page until the page says a box is near the view.
    expect(chunks.map((c) => c.childElementCount)).toEqual([0, 0]);
    const state = (chunk: Element, skipped: boolean) =>
      chunk.dispatchEvent(
        Object.assign(new Event('contentvisibilityautostatechange'), { skipped }),
      );
    state(chunks[1], false);
    expect(chunks.map((c) => c.childElementCount)).toEqual([0, 1]);
    expect(chunks[1].textContent).toBe('6012345601');
    // A block changed while its box is out of the page is there when it comes back. Never
    // reported laid out, the box keeps its height from its blocks.
    state(chunks[1], true);
    expect(chunks[1].childElementCount).toBe(0);
    expect(chunks[1].style.getPropertyValue('min-height')).toMatch(/^[1-9]\d*lh$/);
    const changed = doc.replace(/6$/, 'the end');
    view.update(changed, false);
    answer();
    // Near the view while blocks are still being put on screen: back once they are all there
    // (a view that follows a growing reply passes every box on the way).
    state(chunks[0], false);
    state(chunks[1], false);
    expect(chunks.map((c) => c.childElementCount)).toEqual([0, 0]);
    // One a frame.
    draw();
    expect(chunks.map((c) => c.childElementCount)).toEqual([1, 0]);
    draw();
    expect(chunks.map((c) => c.childElementCount)).toEqual([1, 1]);
    expect(shownHtml(box)).toBe(renderMarkdown(changed));
    // Out of the page, a box keeps the height the page last reported for it.
    expect(chunks[1].style.getPropertyValue('min-height')).toBe('');
    resized(chunks[1], 123);
    state(chunks[1], true);
    expect(chunks[1].style.getPropertyValue('min-height')).toBe('123px');
    // A report while its blocks are out (its height is kept by hand then) counts for nothing.
    resized(chunks[1], 0);
    state(chunks[1], false);
    expect(chunks[1].style.getPropertyValue('min-height')).toBe('');
    state(chunks[1], true);
    expect(chunks[1].style.getPropertyValue('min-height')).toBe('123px');
    // An event from a box inside (a long list laid out near the view) is not the box's.
    chunks[0].firstElementChild!.firstElementChild!.dispatchEvent(
      Object.assign(new Event('contentvisibilityautostatechange', { bubbles: true }), {
        skipped: true,
      }),
    );
    expect(chunks[0].childElementCount).toBe(1);
  });

  it('shows a long text as it is in parts cut at line ends, keeping those shown as it grows', () => {
    const { box, view, draw, answer } = setUp();
    const line = (i: number) => `line ${i} `.repeat(20) + '\n';
    let text = Array.from({ length: 200 }, (_, i) => line(i)).join('');
    view.update(text, true);
    answer(true);
    // A part a frame.
    for (let n = 0; n < 5; n++) draw();
    // Those after the first 16 KB in boxes of their own.
    const parts = () =>
      [...box.childNodes].flatMap((n) =>
        n.nodeName === 'DIV' ? [...n.firstChild!.childNodes] : [n],
      ) as Text[];
    expect(parts().length).toBeGreaterThan(2);
    expect(parts().every((n) => n.data.length <= 16 * 1024 && n.data.endsWith('\n'))).toBe(true);
    const first = parts()[0];
    text += 'more\n'.repeat(5000);
    view.update(text, true);
    for (let n = 0; n < 10; n++) draw();
    expect(parts()[0]).toBe(first);
    expect(box.textContent).toBe(text);
  });

  it('converts a long text in parts twice as long each time, cut at line ends, showing each', () => {
    // A few blocks a frame: cleaning all of them here would take the test long.
    const { box, view, draw, asked, answer } = setUp(100);
    const doc = paragraphs(20_000, (i) => `paragraph ${i}`);
    view.update(doc, false);
    const parts: [number, boolean][] = [];
    for (let n = 0; n < 10 && asked.length > 0; n++) {
      const { content, streaming } = asked[0];
      parts.push([content.length, streaming]);
      expect(doc.startsWith(content) && (content === doc || content.endsWith('\n'))).toBe(true);
      answer();
      draw();
      // The blocks of the part converted are on screen before the next part is.
      if (content !== doc) expect(box.childNodes.length).toBeGreaterThan(0);
    }
    const k = 64 * 1024;
    expect(parts.map(([length]) => Math.ceil(length / k))).toEqual([
      1,
      2,
      4,
      Math.ceil(doc.length / k),
    ]);
    expect(parts.map(([, streaming]) => streaming)).toEqual([true, true, true, false]);
  });

  it('replaces only the blocks that changed, in place', () => {
    const { box, view, draw, answer } = setUp();
    view.update('# a\n\nb\n\nc', true);
    answer();
    draw();
    const [heading, b] = [...box.children];
    view.update('# a\n\nb\n\nc d\n\ne', true);
    draw();
    answer();
    draw();
    expect(box.innerHTML).toBe(renderMarkdown('# a\n\nb\n\nc d\n\ne'));
    expect(box.children[0]).toBe(heading);
    expect(box.children[1]).toBe(b);
  });

  it('asks for a growing text at most once per frame and while no answer is awaited', () => {
    const { view, draw, asked, answer, closed } = setUp();
    view.update('a', true);
    expect(asked.map((a) => a.content)).toEqual(['a']);
    view.update('ab', true);
    view.update('abc', true);
    draw();
    expect(asked).toHaveLength(1);
    answer();
    expect(asked).toHaveLength(0);
    draw();
    expect(asked.map((a) => [a.content, a.streaming])).toEqual([['abc', true]]);
    // The final text is asked for as soon as the answer under way is in.
    view.update('abcd', false);
    expect(asked).toHaveLength(1);
    answer();
    expect(asked.map((a) => [a.content, a.streaming])).toEqual([['abcd', false]]);
    answer();
    expect(closed()).toBe(1);
  });

  it('shows a text whose conversion ran late, and every text grown from it, as it is', () => {
    const { box, view, draw, asked, answer, closed } = setUp();
    view.update('# a\n\n**slow', true);
    answer(true);
    draw();
    expect(box.innerHTML).toBe('# a\n\n**slow');
    for (const [text, streaming] of [
      ['# a\n\n**slow** more', true],
      ['# a\n\n**slow** more\n\n# b', true],
      ['# a\n\n**slow** more\n\n# b', false],
    ] as const) {
      view.update(text, streaming);
      // The text as it is too goes at most once per frame while it grows.
      draw();
      draw();
      expect(asked).toEqual([]);
      expect(box.textContent).toBe(text);
      expect(box.children).toHaveLength(0);
    }
    expect(closed()).toBe(1);
    // Another text altogether is converted.
    view.update('# c', false);
    answer();
    draw();
    expect(box.innerHTML).toBe('<h1>c</h1>');
  });
});
