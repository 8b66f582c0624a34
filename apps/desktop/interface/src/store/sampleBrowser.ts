import { useSyncExternalStore } from 'react';

// One drawer per window: a module-level flag that every launcher shares.
let open = false;
const listeners = new Set<() => void>();

function setOpen(value: boolean): void {
  if (open === value) return;
  open = value;
  for (const l of [...listeners]) l();
}

export const openBrowser = (): void => setOpen(true);
export const closeBrowser = (): void => setOpen(false);
export const isBrowserOpen = (): boolean => open;

export function subscribeBrowser(cb: () => void): () => void {
  listeners.add(cb);
  return () => listeners.delete(cb);
}

export function useSampleBrowser(): {
  open: boolean;
  openBrowser: () => void;
  closeBrowser: () => void;
} {
  const value = useSyncExternalStore(subscribeBrowser, isBrowserOpen, isBrowserOpen);
  return { open: value, openBrowser, closeBrowser };
}
