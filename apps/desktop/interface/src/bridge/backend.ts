import { findShell, type KestruneShell } from './shell';

export type Unsubscribe = () => void;
export type Handler = (payload: unknown) => void;

/** What both the desktop program's back end and the simulated one offer. */
export interface Backend {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: Handler): Promise<Unsubscribe>;
  listenHere?(event: string, handler: Handler): Promise<Unsubscribe>;
}

/** Goes through the shell object that the desktop program injects; keeps no state of its own. */
export class ShellBackend implements Backend {
  constructor(private readonly shell: KestruneShell) {}

  invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return this.shell.invoke(command, args);
  }

  listen(event: string, handler: Handler): Promise<Unsubscribe> {
    return this.shell.subscribe(event, null, (e) => handler(e.payload));
  }

  listenHere(event: string, handler: Handler): Promise<Unsubscribe> {
    const label = this.shell.label;
    // The shell already filters by target; the check here keeps another window's stream out even
    // if an emission to every window slipped through with the same name.
    return this.shell.subscribe(event, label, (e) => {
      if (e.target === null || e.target === label) handler(e.payload);
    });
  }

  get fileDrop(): KestruneShell['subscribeFileDrop'] {
    return this.shell.subscribeFileDrop?.bind(this.shell);
  }
}

/** The rejection of every call while neither the shell nor a simulated back end is present. */
export const BRIDGE_UNAVAILABLE = {
  code: 'bridge_unavailable',
  message: 'bridge unavailable',
} as const;

let chosen: Backend | null = null;
let decided = false;

/**
 * Chooses the page's back end once: the shell when its object is present, else whatever
 * `fallback` builds (only the dev server and the tests pass one), else none.
 */
export function chooseBackend(fallback?: () => Backend): Backend | null {
  if (decided) return chosen;
  decided = true;
  const shell = findShell();
  if (shell) chosen = new ShellBackend(shell);
  else if (fallback) chosen = fallback();
  return chosen;
}

/** For tests: forget the choice so that the next `chooseBackend` decides again. */
export function resetBackendForTests(backend: Backend | null = null): void {
  chosen = backend;
  decided = backend !== null;
}

export function currentBackend(): Backend | null {
  return chosen;
}

export function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  if (!chosen) return Promise.reject(BRIDGE_UNAVAILABLE);
  return chosen.invoke(command, args) as Promise<T>;
}

export function listen(event: string, handler: Handler): Promise<Unsubscribe> {
  if (!chosen) return Promise.reject(BRIDGE_UNAVAILABLE);
  return chosen.listen(event, handler);
}

export function listenHere(event: string, handler: Handler): Promise<Unsubscribe> {
  if (!chosen) return Promise.reject(BRIDGE_UNAVAILABLE);
  return chosen.listenHere ? chosen.listenHere(event, handler) : chosen.listen(event, handler);
}
