/**
 * The contract between the web interface and the desktop program that hosts it.
 *
 * The desktop program injects one object into every page it shows, under the global name
 * `kestruneShell`, before the interface's script runs. Everything the interface does outside its
 * own page goes through it: named commands with JSON arguments, and events that the program
 * addresses to every window or to one window. The interface never emits events and keeps no
 * state of its own outside the page.
 *
 * Rules the program keeps:
 * - `invoke` resolves with the command's JSON result (null for commands that return nothing) or
 *   rejects with either a `{code, message}` object (a failed application command) or a plain
 *   string (the program's own refusals: a malformed or missing argument, a command the window may
 *   not call).
 * - `subscribe` resolves once the listener is registered, with a function that removes it. With a
 *   `target` the handler receives only events addressed to that window label; with null, every
 *   emission of the event whatever its target. It rejects when the program refuses the listener.
 * - `label` is the current web view's window label: "main" or "toolbar".
 * - `subscribeFileDrop`, when present, reports the web view's native drag-and-drop of files with
 *   full file-system paths.
 */
export interface ShellEvent {
  /** The event's name, such as "session-patch". */
  event: string;
  /** The window label the event was addressed to, or null when it went to every window. */
  target: string | null;
  payload: unknown;
}

export type ShellFileDrop =
  | { type: 'enter' | 'over'; paths: string[] }
  | { type: 'leave' }
  | { type: 'drop'; paths: string[] };

export interface KestruneShell {
  readonly label: string;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  subscribe(
    event: string,
    target: string | null,
    handler: (event: ShellEvent) => void,
  ): Promise<() => void>;
  subscribeFileDrop?(handler: (drop: ShellFileDrop) => void): Promise<() => void>;
}

declare global {
  interface Window {
    kestruneShell?: KestruneShell;
  }
}

/** The shell object of this page, or null when the page runs outside the desktop program. */
export function findShell(
  scope: { kestruneShell?: KestruneShell } | undefined = globalThis as never,
): KestruneShell | null {
  const shell = scope?.kestruneShell;
  if (!shell || typeof shell.invoke !== 'function' || typeof shell.subscribe !== 'function')
    return null;
  return shell;
}
