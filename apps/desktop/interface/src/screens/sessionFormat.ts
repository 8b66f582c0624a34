// Pure helpers behind the session screens: what a view's numbers look like on screen. Kept apart
// from the components so that each rule can be checked on its own.
import type { HostGuest, Permissions } from '../types/view';

export const INVITE_PREFIX = 'kestrune://join/';
export const TEMPO_MIN = 20;
export const TEMPO_MAX = 999;
/** A note counts as "just played" for this long after it arrived. */
export const MIDI_RECENT_MS = 1500;
export const RIGHT_KEYS = ['control', 'files', 'midi', 'download'] as const;

const two = (n: number) => String(n).padStart(2, '0');

/** Elapsed time as HH:MM:SS; hours keep counting past 99 rather than wrapping. */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  return `${two(h)}:${two(m)}:${two(total % 60)}`;
}

export function inviteLink(code: string): string {
  return INVITE_PREFIX + code;
}

/** How good a guest's link looks, 0.2 to 1, from its round trip and loss. */
export function linkScore(rttMs: number | null | undefined, lossPct: number | null | undefined) {
  const rtt = Number.isFinite(rttMs) ? Math.max(0, rttMs as number) : 0;
  const loss = Number.isFinite(lossPct) ? Math.max(0, lossPct as number) : 0;
  return Math.max(0.2, 1 - 0.7 * Math.min(1, rtt / 200) - 0.3 * Math.min(1, loss / 5));
}

export function litSegments(score: number, segments = 5): number {
  return Math.round(score * segments);
}

export function midiRecent(midiAt: number | null | undefined, now: number): boolean {
  return typeof midiAt === 'number' && now - midiAt < MIDI_RECENT_MS;
}

/** "viewer" with every right withheld, "limited" with some, null with all granted. */
export function rightsBadge(
  p: Partial<Permissions> | null | undefined,
): 'viewer' | 'limited' | null {
  const off = RIGHT_KEYS.filter((k) => p?.[k] !== true).length;
  if (off === 0) return null;
  return off === RIGHT_KEYS.length ? 'viewer' : 'limited';
}

/** The four rights of a guest, missing ones read as withheld. */
export function guestRights(guest: Pick<HostGuest, 'permissions'>): Permissions {
  const p = guest.permissions ?? ({} as Partial<Permissions>);
  return {
    control: p.control === true,
    files: p.files === true,
    midi: p.midi === true,
    download: p.download === true,
  };
}

/** The names of recent guests that are not here now, newest first, four at most. */
export function recentGuestNames(
  history: readonly { name: string; at: number }[],
  present: readonly string[],
  max = 4,
): { name: string; at: number }[] {
  const here = new Set(present.map((n) => n.trim().toLowerCase()));
  const out: { name: string; at: number }[] = [];
  for (const g of history) {
    if (typeof g?.name !== 'string') continue;
    const key = g.name.trim().toLowerCase();
    if (key === '' || here.has(key)) continue;
    here.add(key);
    out.push(g);
    if (out.length === max) break;
  }
  return out;
}

/** The encoder's name as shown: "hevc_nvenc" reads NVENC. */
export function encoderLabel(encoder: string): string {
  return encoder.replace(/^hevc_/, '').toUpperCase();
}

/** Bar and beat, both counted from 1, from a position in beats; a numerator of 0 counts as 1. */
export function barBeat(beats: number, numerator: number): { bar: number; beat: number } {
  const n = Math.max(1, Number.isFinite(numerator) ? Math.floor(numerator) : 1);
  const b = Number.isFinite(beats) ? Math.max(0, beats) : 0;
  return { bar: Math.floor(b / n) + 1, beat: Math.floor(b % n) + 1 };
}

export function trackColour(color: number): string {
  const c = Number.isFinite(color) ? color & 0xffffff : 0;
  return '#' + c.toString(16).padStart(6, '0');
}

/**
 * What a typed tempo becomes before it is sent: null for nothing to send (empty, 0, not a
 * number, or the current tempo once rounded), else the value rounded to one decimal and held
 * within what a DAW accepts. A host refuses or a DAW misbehaves on anything outside.
 */
export function tempoToSend(typed: string, current: number): number | null {
  const text = typed.trim().replace(',', '.');
  if (text === '') return null;
  const raw = Number(text);
  if (!Number.isFinite(raw) || raw === 0) return null;
  const value = Math.round(Math.min(TEMPO_MAX, Math.max(TEMPO_MIN, raw)) * 10) / 10;
  if (Number.isFinite(current) && Math.abs(value - current) < 0.05) return null;
  return value;
}

/** How full the guest's link meter is: 0 without figures, else 0.08 to 1. */
export function linkLevel(
  stats: { rttMs?: number | null; lossPct?: number | null } | null | undefined,
): number {
  if (!stats) return 0;
  const rtt = Number.isFinite(stats.rttMs) ? (stats.rttMs as number) : 0;
  const loss = Number.isFinite(stats.lossPct) ? (stats.lossPct as number) : 0;
  return Math.min(1, Math.max(0.08, 1 - Math.max(0, rtt - 15) / 220 - loss / 8));
}

export function dbfs(amplitude: number): number {
  return Number.isFinite(amplitude) && amplitude > 0 ? 20 * Math.log10(amplitude) : -Infinity;
}

/** A meter's position for an amplitude: -60 dBFS and below empty, 0 dBFS and above full. */
export function meterPosition(amplitude: number): number {
  const d = dbfs(amplitude);
  if (!Number.isFinite(d)) return 0;
  return Math.min(1, Math.max(0, (d + 60) / 60));
}

/** The peak readout: null for silence, else the level with one decimal and a true minus sign. */
export function peakReadout(db: number, formatOne: (v: number) => string): string | null {
  if (!Number.isFinite(db) || db < -60) return null;
  return (db < -0.05 ? '\u2212' : '') + formatOne(Math.abs(db)) + '\u00a0dB';
}

/** The joining steps' current index by status; unknown statuses count as the last step. */
export function joiningStep(status: string): number {
  return status === 'connecting' ? 0 : status === 'waiting' ? 1 : 2;
}
