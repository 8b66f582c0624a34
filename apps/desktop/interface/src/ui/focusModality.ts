/**
 * Marks the document while the keyboard moves the focus (`data-keys` on <html>), until the next
 * pointer press. WebKitGTK does not match `:focus-visible` on a button reached with Tab, so the
 * style sheet draws the focus ring from this mark as well.
 */
const MOVING_KEYS = new Set([
  'Tab',
  'ArrowUp',
  'ArrowDown',
  'ArrowLeft',
  'ArrowRight',
  'Home',
  'End',
  'PageUp',
  'PageDown',
]);

export function trackFocusModality(doc: Document = document): () => void {
  const root = doc.documentElement;
  const onKey = (e: KeyboardEvent) => {
    if (MOVING_KEYS.has(e.key)) root.setAttribute('data-keys', '');
  };
  const onPointer = () => root.removeAttribute('data-keys');
  doc.addEventListener('keydown', onKey, true);
  doc.addEventListener('pointerdown', onPointer, true);
  return () => {
    doc.removeEventListener('keydown', onKey, true);
    doc.removeEventListener('pointerdown', onPointer, true);
    root.removeAttribute('data-keys');
  };
}
