// The session history (recent sessions and recent guests), read again whenever the key changes.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge/backend';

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

export function useHistory(refreshKey: unknown = 0): History {
  const [history, setHistory] = useState<History>(EMPTY);
  useEffect(() => {
    let live = true;
    invoke('history_get').then(
      (h) => live && setHistory(cleanHistory(h)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [refreshKey]);
  return history;
}
