// The settings dialog's draft: what changed against the saved record, how a change made
// elsewhere (a shortcut, the other window) enters it, and the record a save sends.
import type { Settings } from '../types/settings';

export type TabId =
  | 'general'
  | 'shortcuts'
  | 'audio'
  | 'video'
  | 'midi'
  | 'files'
  | 'hosting'
  | 'network'
  | 'integrations';

export const settingsTabs: readonly { id: TabId; group: string; keys: readonly string[] }[] = [
  {
    id: 'general',
    group: 'app',
    keys: [
      'launchAtStartup',
      'startFullscreen',
      'wheelZoom',
      'followWindows',
      'displayMode',
      'sharpening',
      'notifications',
      'language',
    ],
  },
  { id: 'shortcuts', group: 'app', keys: ['shortcuts'] },
  {
    id: 'audio',
    group: 'studio',
    keys: [
      'audioDevice',
      'audioExclusive',
      'volume',
      'muted',
      'hearingProtection',
      'bufferMode',
      'midiTiming',
      'allowLoopback',
      'allowLossless',
    ],
  },
  {
    id: 'video',
    group: 'studio',
    keys: ['quality', 'displayIndex', 'fps', 'maxBitrateMbps', 'encoder', 'force420'],
  },
  { id: 'midi', group: 'studio', keys: ['midiInput', 'midiPort', 'midiDelayMs'] },
  {
    id: 'files',
    group: 'studio',
    keys: [
      'inboxDir',
      'inboxLayout',
      'maxFileMb',
      'inboxRetentionDays',
      'allowDirectDrop',
      'disabledFileGroups',
    ],
  },
  {
    id: 'hosting',
    group: 'session',
    keys: [
      'autoAccept',
      'maxGuests',
      'defaultCanControl',
      'defaultCanSendFiles',
      'defaultCanSendMidi',
      'defaultCanDownload',
      'askControl',
      'guestCursors',
      'dawOnly',
      'overrideGraceMs',
    ],
  },
  {
    id: 'network',
    group: 'session',
    keys: ['forceRelay', 'udpPortMin', 'udpPortMax', 'serverUrl'],
  },
  { id: 'integrations', group: 'session', keys: [] },
];

export const settingsTabGroups = ['app', 'studio', 'session'] as const;

export function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

type Rec = Record<string, unknown>;

/** The top-level keys whose JSON text differs, over the keys of both records. */
export function changedKeys(draft: Settings, baseline: Settings): string[] {
  const d = draft as unknown as Rec;
  const b = baseline as unknown as Rec;
  const keys = new Set([...Object.keys(d), ...Object.keys(b)]);
  return [...keys].filter((k) => !sameJson(d[k], b[k]));
}

export function changedTabs(changed: readonly string[]): Set<TabId> {
  return new Set(
    settingsTabs.filter((t) => t.keys.some((k) => changed.includes(k))).map((t) => t.id),
  );
}

/**
 * A saved record that changed while the dialog is open: every key it changed overwrites the
 * draft's, the user's other edits stay. Without a remembered record the draft starts afresh.
 */
export function mergeOutside(
  draft: Settings,
  remembered: Settings | null,
  incoming: Settings,
): Settings {
  if (!remembered) return incoming;
  const next = { ...(draft as unknown as Rec) };
  const r = remembered as unknown as Rec;
  const n = incoming as unknown as Rec;
  for (const k of new Set([...Object.keys(r), ...Object.keys(n)]))
    if (!sameJson(r[k], n[k])) {
      if (k in n) next[k] = n[k];
      else delete next[k];
    }
  return next as unknown as Settings;
}

/** The number keys and the ranges the settings file keeps them in; whole numbers unless said. */
export const NUMBER_RULES: Readonly<Record<string, { min: number; max: number; whole: boolean }>> =
  {
    volume: { min: 0, max: 1, whole: false },
    previewVolume: { min: 0, max: 1, whole: false },
    fps: { min: 24, max: 120, whole: true },
    maxBitrateMbps: { min: 0, max: 400, whole: true },
    midiDelayMs: { min: 0, max: 50, whole: true },
    maxFileMb: { min: 1, max: 16384, whole: true },
    maxGuests: { min: 1, max: 8, whole: true },
    overrideGraceMs: { min: 200, max: 10000, whole: true },
    inboxRetentionDays: { min: 0, max: 3650, whole: true },
    displayIndex: { min: 0, max: 4294967295, whole: true },
    udpPortMin: { min: 0, max: 65535, whole: true },
    udpPortMax: { min: 0, max: 65535, whole: true },
  };

export function clampTo(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

/** One number key as it will be kept: rounded when whole, then within its range. */
export function normaliseNumber(key: string, value: number, fallback = 0): number {
  const rule = NUMBER_RULES[key];
  const v = Number.isFinite(value) ? value : fallback;
  if (!rule) return v;
  return clampTo(rule.whole ? Math.round(v) : v, rule.min, rule.max);
}

/** A fixed port range holds only from port 1024 up and with its ends in order; else none. */
export function normalisePorts(min: number, max: number): [number, number] {
  const lo = normaliseNumber('udpPortMin', min);
  const hi = normaliseNumber('udpPortMax', max);
  if (lo < 1024 || hi < lo) return [0, 0];
  return [lo, hi];
}

/**
 * The record a save sends: every number key rounded and clamped, so that a value typed as a
 * fraction or beyond its range never makes the program refuse the whole record.
 */
export function prepareForSave(draft: Settings, defaults: Settings): Settings {
  const next = { ...(draft as unknown as Rec) };
  const fallback = defaults as unknown as Rec;
  for (const key of Object.keys(NUMBER_RULES)) {
    const v = next[key];
    if (typeof v === 'number')
      next[key] = normaliseNumber(key, v, Number(fallback[key] ?? NUMBER_RULES[key]!.min));
  }
  if (typeof next.udpPortMin === 'number' && typeof next.udpPortMax === 'number')
    [next.udpPortMin, next.udpPortMax] = normalisePorts(next.udpPortMin, next.udpPortMax);
  return next as unknown as Settings;
}

/** The text of a number field as a number: empty is 0, anything unreadable is no number. */
export function parseNumberText(text: string): number | null {
  if (text.trim() === '') return 0;
  const n = Number(text.replace(',', '.'));
  return Number.isFinite(n) ? n : null;
}

/** The gain of a volume: minus infinity at 0, else decibels with one decimal and a true minus. */
export function formatGain(v: number, one: (n: number) => string): string {
  if (!(v > 0)) return '−∞ dB';
  return one(20 * Math.log10(v)).replace('-', '−') + ' dB';
}
