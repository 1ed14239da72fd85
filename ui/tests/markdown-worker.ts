import { vi } from 'vitest';
import type { Conversion } from '../src/lib/markdown-convert';
import { markdownService, type WorkerMessage } from '../src/lib/markdown-service';

export interface WorkerSeen {
  messages: number;
  finals: number;
  texts: string[];
  closed: boolean;
}

export interface WorkerFaults {
  // The message (counted from 1) at which the worker fails.
  failAt?: number;
  // How long an answer takes to come, in the page's timers.
  delay?: number;
  // A text with this in it is never answered, nor is anything after it.
  hangOn?: string;
  // A text with this in it is answered as taking this long.
  slowOn?: [string, number];
}

/** Stands in for the browser's Worker running the Markdown worker's script: the real service
 * in this thread, answering on a later timer task. Answers what each worker made saw. */
export function stubWorker(faults: WorkerFaults = {}): WorkerSeen[] {
  const { failAt = Infinity, delay = 0, hangOn, slowOn } = faults;
  const made: WorkerSeen[] = [];
  class InThreadWorker {
    onmessage: ((e: MessageEvent) => void) | null = null;
    onerror: ((e: Event) => void) | null = null;
    onmessageerror: ((e: Event) => void) | null = null;
    seen: WorkerSeen = { messages: 0, finals: 0, texts: [], closed: false };
    hung = false;
    answer = markdownService();
    constructor() {
      made.push(this.seen);
    }
    postMessage(message: WorkerMessage) {
      if (this.seen.closed) return;
      if (message.length === 1) return void this.answer(message);
      const [, content, streaming] = message;
      const n = ++this.seen.messages;
      this.seen.texts.push(content);
      if (!streaming) this.seen.finals++;
      if (hangOn !== undefined && content.includes(hangOn)) this.hung = true;
      if (this.hung) return;
      const reply = n >= failAt ? null : this.answer(message)!;
      if (reply && slowOn && content.includes(slowOn[0])) reply.ms = slowOn[1];
      setTimeout(() => {
        if (this.seen.closed) return;
        if (!reply) this.onerror?.(new Event('error'));
        else this.onmessage?.(new MessageEvent('message', { data: reply }));
      }, delay);
    }
    terminate() {
      this.seen.closed = true;
    }
  }
  vi.stubGlobal('Worker', InThreadWorker);
  return made;
}

/** The HTML of each block of a message, kept up to date from its conversions as the page
 * keeps its blocks. */
export function applyConversion(blocks: string[], conversion: Conversion): string[] {
  blocks.length = conversion.length;
  for (const [at, html] of conversion.changes) blocks[at] = html;
  return blocks;
}

/** The HTML a message's box shows, its boxes of blocks (the blocks after the first box go
 * in boxes laid out only near the view, each holding its blocks in a box of its own) taken
 * apart. */
export function shownHtml(box: Element): string {
  const copy = box.cloneNode(true) as Element;
  for (const chunk of copy.querySelectorAll(':scope > div')) {
    chunk.replaceWith(...(chunk.firstElementChild?.childNodes ?? []));
  }
  return copy.innerHTML;
}
