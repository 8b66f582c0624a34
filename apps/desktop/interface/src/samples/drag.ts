// Dragging files out of the window into another program: the native side starts the system's
// drag once the pointer has clearly moved with the button held.
import type { PointerEvent as ReactPointerEvent } from 'react';
import { invoke } from '../bridge/backend';
import { formats } from '../i18n/runtime';

export const DRAG_THRESHOLD_PX = 6;

export function startFileDragGesture(
  e: ReactPointerEvent | PointerEvent,
  paths: () => readonly (string | null | undefined)[],
): void {
  if (e.button !== 0 || e.shiftKey || e.ctrlKey || e.metaKey) return;
  const x0 = e.clientX;
  const y0 = e.clientY;
  const end = () => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', end);
    window.removeEventListener('pointercancel', end);
  };
  const move = (m: PointerEvent) => {
    if ((m.buttons & 1) === 0) return end();
    if (Math.abs(m.clientX - x0) + Math.abs(m.clientY - y0) < DRAG_THRESHOLD_PX) return;
    end();
    const list = paths().filter((p): p is string => typeof p === 'string' && p !== '');
    if (list.length > 0) invoke('start_file_drag', { paths: list }).catch(() => {});
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', end);
  window.addEventListener('pointercancel', end);
}

/** A file's size: bytes below 1024, then whole kilobytes and tenths of larger units. */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return formats.unit(bytes, 'byte');
  return formats.bytes(bytes);
}
