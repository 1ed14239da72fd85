// What a message's box shows of its Markdown, and when. The text is converted off the page's
// thread (see markdown-stream); a streaming reply is converted at most once per frame, as
// pieces arrive far faster than the screen shows them. The worker sends only the blocks that
// changed, by position; the page makes each a new entry, cleans it, and puts the entries that
// differ from what the box shows at their position into the box in slices that share the
// frame's budget with the other messages: each frame's work is what it adds.
import type { Frames } from './frames';
import { cleanBlocks, copyOf, textBlock, type Block } from './markdown';
import type { Conversion } from './markdown-convert';
import type { Converter } from './markdown-stream';

/** With a deadline, at most about this much HTML (by weight: see weightOf) is put on screen per
 * slice: WebKit styles and lays out what is inserted after the slice and outside its
 * deadline, some 20 µs per element (100,000 list items take it seconds). Copies of a
 * repeated block count as much. */
export const SLICE_HTML = 16 * 1024;
// Cleaned this many blocks at a time: one call costs far more than the few nodes of a block.
const CLEAN_SLICE = 8;
// A text shown as it is goes in parts of at most this many characters, cut at line ends:
// WebKit lays out a text node whole, some 2.5 µs per byte.
const TEXT_PART = 16 * 1024;
// A text longer than this converted whole at once goes to the worker in parts.
const FIRST_PART = 64 * 1024;
// Blocks already in place are passed over this many at a time between looks at the clock.
const PASS_OVER = 4096;
// After the first box (the message's own), blocks go into boxes of at most CHUNK blocks and
// about CHUNK_HTML of HTML, laid out only while near the view: WebKit lays out all of a box's
// children again when one is added (300,000 paragraphs in one box took it over 20 s, in boxes
// 5 s). A box far from the view also keeps its blocks out of the page: WebKit builds its
// render tree for every block in the page, laid out or not (300,000 paragraphs: 15 s and
// 1.4 GB in the page; 2.5 s and 60 MB out of it). A box comes back near the view whole, one
// a frame, so it holds about what a slice puts on screen.
const CHUNK = 1000;
const CHUNK_HTML = SLICE_HTML;

// A box of blocks: the message's box itself, or one of the boxes after it.
interface Chunk {
  // The position of its first block.
  start: number;
  // The weight of its blocks (see weightOf).
  weight: number;
  // In the message's box, laid out only near the view; null for the message's box.
  outer: HTMLElement | null;
  // Holds the blocks; out of the page while the box is far from the view.
  inner: Element;
  // Its height when last laid out, kept while its blocks are out of the page.
  height: string | null;
  // Its height until first laid out: its blocks on a line or so each.
  lines: number;
}

// The height a box keeps while its blocks are out of the page.
const heightOf = (chunk: Chunk) => chunk.height ?? `${chunk.lines}lh`;

// Whether a box's blocks are in the page (the message's box always is).
const inPage = (chunk: Chunk) => !chunk.outer || chunk.inner.parentNode === chunk.outer;

// One block position's content: `html` until it is cleaned into `block` (null for a text
// shown as it is). A changed block is a new entry.
interface Entry {
  html: string | null;
  // What it costs the page, in bytes of HTML (see weightOf).
  weight: number;
  block: Block | null;
}

// What a block's HTML costs the page to put on screen, in bytes of HTML: its length, or for
// HTML dense with elements (short list items), some 16 bytes per tag, as an element costs
// WebKit as much as that much text (35 µs against 2.5 µs a byte).
function weightOf(html: string): number {
  let tags = 0;
  for (let at = html.indexOf('<'); at >= 0; at = html.indexOf('<', at + 1)) tags++;
  return Math.max(html.length, tags * 16);
}

export interface ViewDeps {
  open(): Converter;
  frames: Frames;
  // The most HTML put on screen per slice.
  sliceHtml?: number;
  // The blocks a box holds (CHUNK) and about the most HTML (CHUNK_HTML).
  chunk?: number;
  chunkHtml?: number;
  // Whether a box far from the view takes its blocks out of the page: where the page is told
  // when a box comes near the view or goes far from it.
  parks?: boolean;
}

export class MarkdownView {
  private content = '';
  private streaming = false;
  private converter: Converter | null = null;
  private busy = false;
  private frame = 0;
  // The frame that puts the next box near the view back into the page.
  private backFrame = 0;
  // A text whose conversion ran over its budget: it and what grows from it show as text.
  private plain: string | null = null;
  // The part of a long text converted last.
  private fed = '';
  // The blocks of the worker's last answer, by position.
  private list: Entry[] = [];
  // Shown instead of the list: the text as it is, or nothing.
  private instead: Entry[] | null = [];
  // What the box shows, by position, and how many leading positions are known to be in place.
  private shown: Entry[] = [];
  private done = 0;
  private stopSync: (() => void) | null = null;
  // A cleaned block by its HTML: a repeated block is copied rather than cleaned again.
  private cleaned = new Map<string, Block>();
  // The boxes of the blocks, in order: the message's box first.
  private chunks: Chunk[];
  // The boxes after the first that are near the view.
  private near = new Set<Chunk>();
  // Whether a box far from the view keeps its blocks out of the page (see ViewDeps).
  private readonly parks: boolean;
  // The heights of the boxes after the first, and those boxes by their element.
  private sizes: ResizeObserver | null = null;
  private byBox = new Map<Element, Chunk>();
  // The blocks a slice adds at the end of a box, until the slice ends.
  private appended: { chunk: number; nodes: DocumentFragment } | null = null;

  constructor(
    private readonly box: Element,
    private readonly deps: ViewDeps,
  ) {
    this.chunks = [{ start: 0, weight: 0, outer: null, inner: box, height: null, lines: 0 }];
    this.parks = deps.parks ?? typeof ContentVisibilityAutoStateChangeEvent === 'function';
    // A box's height is taken as the page reports it after a layout: read when the box goes
    // far from the view, it would lay the page out again for each box going.
    if (this.parks && typeof ResizeObserver === 'function') {
      this.sizes = new ResizeObserver((reports) => {
        for (const report of reports) {
          const chunk = this.byBox.get(report.target);
          if (chunk && inPage(chunk)) {
            const height = report.borderBoxSize?.[0]?.blockSize ?? report.contentRect.height;
            chunk.height = `${height}px`;
          }
        }
      });
    }
  }

  /** Shows `content`, a message's Markdown, which goes on growing while `streaming`. */
  update(content: string, streaming: boolean): void {
    this.content = content;
    this.streaming = streaming;
    // The first piece of a reply converts at once; a text shown as it is, like a conversion,
    // at most once per frame while it grows.
    if (streaming && !this.converter && !this.busy && !this.frame) this.request();
    else this.next();
  }

  /** Ends the conversions and slices under way (the box is going away). */
  destroy(): void {
    if (this.frame) this.deps.frames.cancel(this.frame);
    if (this.backFrame) this.deps.frames.cancel(this.backFrame);
    this.frame = this.backFrame = 0;
    this.stopSync?.();
    this.stopSync = null;
    this.sizes?.disconnect();
    this.stop();
  }

  private asText(content: string): boolean {
    return content === '' || (this.plain !== null && content.startsWith(this.plain));
  }

  private showText(content: string) {
    this.instead = this.textParts(content);
    this.done = 0;
    if (!this.streaming) this.stop();
    this.sync();
  }

  // A growing render waits for the next frame; the final render goes as soon as no
  // conversion is under way (the answer of one asks again).
  private next() {
    if (this.busy) return;
    if (this.streaming) {
      this.frame ||= this.deps.frames.schedule(() => this.request());
      return;
    }
    if (this.frame) this.deps.frames.cancel(this.frame);
    this.request();
  }

  private request() {
    this.frame = 0;
    if (this.asText(this.content)) return this.showText(this.content);
    const text = this.part(this.content);
    const growing = this.streaming || text !== this.content;
    this.converter ??= this.deps.open();
    this.busy = true;
    this.converter.convert(text, growing, (conversion, late) =>
      this.answered(text, growing, conversion, late),
    );
  }

  // A long text converted whole at once shows nothing until all of it is converted: it is
  // converted as if it streamed in, in parts twice as long each time, cut at line ends, so
  // that the page shows its first blocks while the worker converts the rest.
  private part(content: string): string {
    if (this.streaming || content.length <= FIRST_PART) return content;
    const want = Math.max(FIRST_PART, this.fed.length * 2);
    const more = want < content.length && content.startsWith(this.fed);
    const cut = more ? content.lastIndexOf('\n', want) : -1;
    this.fed = cut > this.fed.length ? content.slice(0, cut + 1) : content;
    return this.fed;
  }

  private answered(text: string, growing: boolean, conversion: Conversion | null, late: boolean) {
    this.busy = false;
    if (late) this.plain = text;
    if (conversion) this.take(conversion);
    else {
      this.instead = this.textParts(text);
      this.done = 0;
    }
    this.sync();
    if (text !== this.content || growing !== this.streaming) this.next();
    // The final render is in hand: the worker's state of this message is of no more use.
    else if (!growing) this.stop();
  }

  // The entries of a text shown as it is; those of the parts shown already stay as they are.
  private textParts(content: string): Entry[] {
    const old = this.instead ?? [];
    const parts: Entry[] = [];
    for (let from = 0; from < content.length;) {
      let to = Math.min(content.length, from + TEXT_PART);
      if (to < content.length) {
        const line = content.lastIndexOf('\n', to - 1);
        if (line >= from) to = line + 1;
        // Never between the two halves of a character.
        else if (/[\uD800-\uDBFF]/.test(content[to - 1])) to--;
      }
      const text = content.slice(from, to);
      const before = old[parts.length];
      const same = before?.html === null && (before.block!.nodes[0] as Text).data === text;
      parts.push(same ? before : { html: null, weight: text.length, block: textBlock(text) });
      from = to;
    }
    return parts;
  }

  private take({ length, changes }: Conversion) {
    const list = this.list;
    list.length = length;
    let first = length;
    for (const [at, html] of changes) {
      list[at] = { html, weight: weightOf(html), block: null };
      first = Math.min(first, at);
    }
    if (this.instead) {
      this.instead = null;
      this.done = 0;
    } else this.done = Math.min(this.done, first);
  }

  private sync() {
    this.stopSync ??= this.deps.frames.inSlices((deadline) => {
      const more = this.slice(deadline);
      if (!more) {
        this.stopSync = null;
        if (!this.backFrame) this.putBack();
      }
      return more;
    }, false);
  }

  // Puts the blocks of the target that differ from the box's, position by position, into the
  // box by `deadline`: at least one, and about `sliceHtml` of HTML at most.
  private slice(deadline: number): boolean {
    const more = this.place(deadline);
    this.flush();
    if (more) return true;
    const { shown, chunks } = this;
    while (shown.length > (this.instead ?? this.list).length) {
      const entry = shown.pop()!;
      this.remove(entry);
      chunks.at(-1)!.weight -= entry.weight;
      if (chunks.length > 1 && chunks.at(-1)!.start === shown.length) {
        const chunk = chunks.pop()!;
        chunk.outer!.remove();
        this.near.delete(chunk);
        this.byBox.delete(chunk.outer!);
        this.sizes?.unobserve(chunk.outer!);
      }
    }
    if (this.cleaned.size > 2 * this.list.length + 64) this.forgetCleaned();
    return false;
  }

  // Places the blocks that differ from the box's, in order: true when more remain.
  private place(deadline: number): boolean {
    const target = this.instead ?? this.list;
    const end = target.length;
    const most = this.deps.sliceHtml ?? SLICE_HTML;
    const { shown } = this;
    let weight = 0;
    let placed = 0;
    let passed = 0;
    while (this.done < end) {
      const at = this.done;
      const entry = target[at];
      if (shown[at] === entry) {
        this.done++;
        if (++passed % PASS_OVER === 0 && this.deps.frames.now() > deadline) return true;
        continue;
      }
      if (placed > 0 && (weight > most || this.deps.frames.now() > deadline)) return true;
      if (!entry.block) this.clean(target, at, end, most - weight);
      // Blocks going into a box out of the page cost WebKit nothing yet.
      if (this.put(at, entry)) weight += entry.weight;
      placed++;
      this.done++;
    }
    return false;
  }

  // Cleans the blocks from `at` on that the next slices put on screen, a few at a time.
  private clean(target: Entry[], at: number, end: number, room: number) {
    const fresh: Entry[] = [];
    let weight = 0;
    for (let i = at; i < end && fresh.length < CLEAN_SLICE && (i === at || weight <= room); i++) {
      const entry = target[i];
      if (entry.block || entry.html === null || this.shown[i] === entry) continue;
      weight += entry.weight;
      const same = this.cleaned.get(entry.html);
      if (same) entry.block = copyOf(same);
      else if (!fresh.some((e) => e.html === entry.html)) fresh.push(entry);
    }
    cleanBlocks(fresh.map((e) => e.html!)).forEach((block, i) => {
      fresh[i].block = block;
      this.cleaned.set(fresh[i].html!, block);
    });
    // A repeat of a block cleaned just now.
    for (let i = at; i < end && i < at + CLEAN_SLICE; i++) {
      const entry = target[i];
      if (!entry.block && entry.html !== null) {
        const same = this.cleaned.get(entry.html);
        if (same) entry.block = copyOf(same);
      }
    }
  }

  // Puts a block at its position: whether it went into the page.
  private put(at: number, entry: Entry): boolean {
    const nodes = entry.block!.nodes;
    const before = this.shown[at];
    let chunk: Chunk;
    if (before) {
      const anchor = before.block!.nodes[0];
      for (const node of nodes) anchor.parentNode!.insertBefore(node, anchor);
      this.remove(before);
      chunk = this.chunkOf(at);
      chunk.weight += entry.weight - before.weight;
    } else {
      let k = this.chunks.length - 1;
      const last = this.chunks[k];
      const full =
        at - last.start >= (this.deps.chunk ?? CHUNK) ||
        last.weight >= (this.deps.chunkHtml ?? CHUNK_HTML);
      if (full && at > last.start) {
        // The blocks of the box before go in before the new box does.
        this.flush();
        k = this.addChunk(at);
      }
      if (this.appended?.chunk !== k) {
        this.flush();
        this.appended = { chunk: k, nodes: document.createDocumentFragment() };
      }
      this.appended.nodes.append(...nodes);
      chunk = this.chunks[k];
      chunk.weight += entry.weight;
    }
    this.shown[at] = entry;
    return inPage(chunk);
  }

  // New blocks at the end of a box go in at once: one insertion costs WebKit far less than
  // many.
  private flush() {
    if (!this.appended) return;
    const chunk = this.chunks[this.appended.chunk];
    chunk.inner.append(this.appended.nodes);
    this.appended = null;
    // Until it is first laid out, a box is as high as its blocks on a line or so each.
    const blocks = this.shown.length - chunk.start;
    chunk.lines = Math.ceil(blocks * 1.2 + chunk.weight / 160);
    const { outer } = chunk;
    if (!outer) return;
    outer.style.setProperty('contain-intrinsic-size', `auto ${chunk.lines}lh`);
    // Out of the page, it keeps that height even near the view (where it is not laid out as
    // if it held nothing): what comes after it stays in place.
    if (!inPage(chunk)) outer.style.setProperty('min-height', heightOf(chunk));
  }

  // The box that holds the block at `at`.
  private chunkOf(at: number): Chunk {
    const { chunks } = this;
    let low = 0;
    let high = chunks.length - 1;
    while (low < high) {
      const mid = (low + high + 1) >> 1;
      if (chunks[mid].start <= at) low = mid;
      else high = mid - 1;
    }
    return chunks[low];
  }

  // A new box for the blocks from `start` on, at the end: its index.
  private addChunk(start: number): number {
    const outer = document.createElement('div');
    outer.style.setProperty('content-visibility', 'auto');
    const inner = document.createElement('div');
    const chunk: Chunk = { start, weight: 0, outer, inner, height: null, lines: 0 };
    if (this.parks) {
      // Out of the page until it is near the view. While it is far, it keeps the height it
      // had when last laid out; put back, it takes its blocks' own.
      outer.addEventListener('contentvisibilityautostatechange', (event) => {
        if (event.target !== outer) return;
        if ((event as ContentVisibilityAutoStateChangeEvent).skipped) {
          this.near.delete(chunk);
          if (!inPage(chunk)) return;
          outer.style.setProperty('min-height', heightOf(chunk));
          inner.remove();
        } else {
          this.near.add(chunk);
          if (!this.stopSync && !this.backFrame) this.putBack();
        }
      });
      this.byBox.set(outer, chunk);
      this.sizes?.observe(outer);
    } else outer.append(inner);
    this.chunks.push(chunk);
    this.box.append(outer);
    return this.chunks.length - 1;
  }

  // Puts the boxes near the view back into the page, one a frame (WebKit builds what comes
  // back before the next). Not while blocks are being put on screen: the view follows the
  // end of a growing reply, and every box would come near it on the way, to be laid out
  // once for nothing.
  private putBack() {
    let back = false;
    for (const chunk of this.near) {
      if (inPage(chunk)) continue;
      if (back) {
        this.backFrame = this.deps.frames.schedule(() => {
          this.backFrame = 0;
          if (!this.stopSync) this.putBack();
        });
        return;
      }
      chunk.outer!.append(chunk.inner);
      chunk.outer!.style.removeProperty('min-height');
      back = true;
    }
  }

  private remove(entry: Entry) {
    for (const node of entry.block!.nodes) node.parentNode?.removeChild(node);
  }

  // Keeps the cleaned blocks of the blocks in hand only.
  private forgetCleaned() {
    this.cleaned = new Map();
    for (const entry of this.list) {
      if (entry.block && entry.html !== null) this.cleaned.set(entry.html, entry.block);
    }
  }

  // Ends the converter (the final render is in hand, or the box is gone).
  private stop() {
    this.converter?.close();
    this.converter = null;
  }
}
