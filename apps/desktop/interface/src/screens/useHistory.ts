// The session history (recent sessions and recent guests), read again whenever the key changes.
import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../bridge/backend';
import { noticeKey } from '../i18n/runtime';
import { sessionStore } from '../store/session';
import type { SessionView } from '../types/view';

export interface HistorySession {
  code: string;
  hostName: string | null;
  daw: string | null;
  at: number;
}

export interface History {
  sessions: HistorySession[];
  guests: { name: string; at: number }[];
}

const EMPTY: History = { sessions: [], guests: [] };

/** Keeps only well-formed entries, so that a history from another version cannot break a list. */
export function cleanHistory(raw: unknown): History {
  if (typeof raw !== 'object' || raw === null) return EMPTY;
  const r = raw as { sessions?: unknown; guests?: unknown };
  const list = (v: unknown) => (Array.isArray(v) ? (v as unknown[]) : []);
  const sessions = list(r.sessions).filter(
    (s): s is HistorySession =>
      typeof s === 'object' &&
      s !== null &&
      typeof (s as HistorySession).code === 'string' &&
      typeof (s as HistorySession).at === 'number',
  );
  const guests = list(r.guests).filter(
    (g): g is { name: string; at: number } =>
      typeof g === 'object' &&
      g !== null &&
      typeof (g as { name: unknown }).name === 'string' &&
      typeof (g as { at: unknown }).at === 'number',
  );
  return { sessions, guests };
}

/** Codes of sessions that could not be joined during this page's life. */
export const unavailableCodes = new Set<string>();
let watching = false;

/** What one view does to the unavailable codes: a connection clears its code, a refusal adds it. */
export function noteUnavailable(view: SessionView, codes: Set<string> = unavailableCodes): void {
  if (view.kind !== 'guest' || typeof view.code !== 'string') return;
  if (view.status === 'connected') codes.delete(view.code);
  else if (
    view.status === 'ended' &&
    (view.me === null || view.me === undefined) &&
    noticeKey(view.endedReason) !== 'backend.end.left'
  )
    codes.add(view.code);
}

function watchUnavailable(): void {
  if (watching) return;
  try {
    sessionStore().subscribe(noteUnavailable, { whileHidden: true });
    watching = true;
  } catch {
    // No back end yet: the next mount tries again.
  }
}

export function useHistory(refreshKey: unknown = 0): History & { clear(): Promise<History> } {
  const [history, setHistory] = useState<History>(EMPTY);
  const clear = useCallback(async () => {
    const next = cleanHistory(await invoke('history_clear'));
    setHistory(next);
    return next;
  }, []);
  useEffect(() => {
    watchUnavailable();
    let live = true;
    invoke('history_get').then(
      (h) => live && setHistory(cleanHistory(h)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [refreshKey]);
  return { ...history, clear };
}
