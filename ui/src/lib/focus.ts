// The message box takes the keyboard focus back whenever the chat changes under the user,
// unless they are typing in another field (the index panel's) meanwhile.
import { tick } from 'svelte';

export const MESSAGE_BOX = 'textarea.message-box';

const TEXT_FIELD =
  'textarea, select, [contenteditable]:not([contenteditable="false"]), ' +
  'input:not([type="checkbox"]):not([type="radio"]):not([type="button"])' +
  ':not([type="submit"]):not([type="reset"]):not([type="image"]):not([type="file"])';

/** Whether a text field other than `box` holds the focus. */
export function otherFieldFocused(box: Element): boolean {
  const active = document.activeElement;
  return active instanceof HTMLElement && active !== box && active.matches(TEXT_FIELD);
}

/** Focuses the message box once the page shows the latest state (a box that was disabled
 * while a reply streamed is enabled again by then). */
export async function focusMessageBox(): Promise<void> {
  await tick();
  const box = document.querySelector<HTMLTextAreaElement>(MESSAGE_BOX);
  if (!box || box.disabled || otherFieldFocused(box)) return;
  box.focus();
}
