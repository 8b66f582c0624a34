import { currentPlatform, translate } from '../i18n/runtime';
import type { Platform } from '../i18n/platform';
import type { Shortcuts } from '../types/settings';

export type ActionId = keyof Shortcuts;
export type ComboError = 'empty' | 'key' | 'modifier' | 'reserved';

export interface Accel {
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  key: string;
  fkey: boolean;
}

export type ParseResult = { ok: true; accel: Accel } | { ok: false; error: ComboError };

interface ActionEntry {
  id: ActionId;
  /** The default on the platform the page runs on. */
  readonly default: string;
  video: boolean;
  required: boolean;
  readonly label: string;
}

function action(
  id: ActionId,
  defaults: string | Record<Platform, string>,
  video: boolean,
  required = false,
): ActionEntry {
  return {
    id,
    get default() {
      return typeof defaults === 'string' ? defaults : defaults[currentPlatform()];
    },
    video,
    required,
    get label() {
      return actionLabel(id);
    },
  };
}

/** In this order: it decides normalisation and matching. */
export const shortcutActions: readonly ActionEntry[] = [
  action('exitFullscreen', 'Ctrl+Shift+F12', true, true),
  action('fullscreen', 'Ctrl+Shift+F11', true),
  action('mute', 'Ctrl+Shift+F10', true),
  action('leave', 'Ctrl+Shift+F9', true),
  action('samples', 'Ctrl+B', false),
  action('palette', 'Ctrl+K', false),
  // The X server keeps Ctrl+Alt+F1 to F12 for switching consoles.
  action('display1', { windows: 'Ctrl+Alt+F1', linux: 'Ctrl+Shift+F1' }, true),
  action('display2', { windows: 'Ctrl+Alt+F2', linux: 'Ctrl+Shift+F2' }, true),
];

/** Every action's default on the platform the page runs on. */
export function defaultShortcuts(): Shortcuts {
  return Object.fromEntries(shortcutActions.map((a) => [a.id, a.default])) as unknown as Shortcuts;
}

const NAMED = [
  'Space',
  'Enter',
  'Tab',
  'Backspace',
  'Delete',
  'Insert',
  'Home',
  'End',
  'PageUp',
  'PageDown',
  'Left',
  'Up',
  'Right',
  'Down',
  'Pause',
];
// Maps, not plain objects: user text such as "constructor" must not find Object.prototype's
// members.
const ALIASES = new Map<string, string>([
  ['RETURN', 'Enter'],
  ['DEL', 'Delete'],
  ['INS', 'Insert'],
  ['PGUP', 'PageUp'],
  ['PGDN', 'PageDown'],
  ['ARROWLEFT', 'Left'],
  ['ARROWUP', 'Up'],
  ['ARROWRIGHT', 'Right'],
  ['ARROWDOWN', 'Down'],
]);
const MODIFIERS = new Map<string, 'ctrl' | 'alt' | 'shift'>([
  ['ctrl', 'ctrl'],
  ['control', 'ctrl'],
  ['ctl', 'ctrl'],
  ['alt', 'alt'],
  ['option', 'alt'],
  ['shift', 'shift'],
  ['maj', 'shift'],
]);

export function parseKeyName(token: string): { key: string; fkey: boolean } | undefined {
  const up = token.toUpperCase();
  if (up.length === 1) return /^[A-Z0-9]$/.test(up) ? { key: up, fkey: false } : undefined;
  const f = /^F([0-9]{1,2})$/.exec(up);
  if (f) {
    const n = Number(f[1]);
    return n >= 1 && n <= 24 ? { key: 'F' + n, fkey: true } : undefined;
  }
  const alias = ALIASES.get(up);
  if (alias) return { key: alias, fkey: false };
  const named = NAMED.find((n) => n.toUpperCase() === up);
  return named ? { key: named, fkey: false } : undefined;
}

function isReserved(a: Accel, platform: Platform): boolean {
  const letterOrDigit = /^[A-Z0-9]$/.test(a.key);
  if (platform === 'linux' && a.ctrl && a.alt) {
    // The X server's console switch and its "end the server" key never reach a client.
    const fnumber = a.fkey ? Number(a.key.slice(1)) : 0;
    if ((fnumber >= 1 && fnumber <= 12) || a.key === 'Backspace') return true;
  }
  if (a.alt && !a.ctrl && (a.key === 'F4' || a.key === 'Tab' || a.key === 'Space')) return true;
  if (a.ctrl && a.alt && (letterOrDigit || a.key === 'Delete')) return true;
  if (a.ctrl && !a.alt && a.key === 'Tab') return true;
  return false;
}

export function parseCombo(text: string, platform: Platform = currentPlatform()): ParseResult {
  const parts = text
    .split('+')
    .map((p) => p.trim())
    .filter((p) => p !== '');
  if (parts.length === 0) return { ok: false, error: 'empty' };
  const last = parts[parts.length - 1]!;
  if (MODIFIERS.has(last.toLowerCase())) return { ok: false, error: 'empty' };
  const flags = { ctrl: false, alt: false, shift: false };
  for (const p of parts.slice(0, -1)) {
    const m = MODIFIERS.get(p.toLowerCase());
    if (!m) return { ok: false, error: 'key' };
    flags[m] = true;
  }
  const key = parseKeyName(last);
  if (!key) return { ok: false, error: 'key' };
  const accel: Accel = { ...flags, ...key };
  if (!accel.fkey && !accel.ctrl && !accel.alt) return { ok: false, error: 'modifier' };
  if (isReserved(accel, platform)) return { ok: false, error: 'reserved' };
  return { ok: true, accel };
}

export function formatAccel(a: Accel): string {
  const parts: string[] = [];
  if (a.ctrl) parts.push('Ctrl');
  if (a.alt) parts.push('Alt');
  if (a.shift) parts.push('Shift');
  parts.push(a.key);
  return parts.join('+');
}

export function canonicalCombo(
  text: string,
  platform: Platform = currentPlatform(),
): string | undefined {
  const r = parseCombo(text, platform);
  return r.ok ? formatAccel(r.accel) : undefined;
}

export function shortcutErrorText(error: ComboError): string {
  return translate('shortcuts.errors.' + error);
}

export function actionLabel(id: ActionId): string {
  return translate('shortcuts.actions.' + id);
}

export function normaliseShortcuts(record?: Partial<Record<string, unknown>> | null): Shortcuts {
  const out = { ...defaultShortcuts() } as Record<ActionId, string>;
  if (!record) return out as Shortcuts;
  const taken: string[] = [];
  for (const a of shortcutActions) {
    const raw = record[a.id];
    const value = (typeof raw === 'string' ? raw : a.default).trim();
    let candidate: string | undefined;
    if (value !== '') candidate = canonicalCombo(value) ?? a.default;
    else if (a.required) candidate = a.default;
    let result: string;
    if (candidate !== undefined && !taken.includes(candidate)) result = candidate;
    else if (a.required) result = a.default;
    else if (candidate !== undefined && !taken.includes(a.default)) result = a.default;
    else result = '';
    if (result !== '') taken.push(result);
    out[a.id] = result;
  }
  return out as Shortcuts;
}

export function findConflict(
  record: Partial<Record<string, string>>,
  combo: string,
  editing: ActionId,
): ActionId | undefined {
  const wanted = canonicalCombo(combo);
  if (wanted === undefined) return undefined;
  for (const a of shortcutActions) {
    if (a.id === editing) continue;
    const stored = record[a.id];
    if (stored && canonicalCombo(stored) === wanted) return a.id;
  }
  return undefined;
}

export interface KeyLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const CODE_NAMES: Record<string, string> = {
  Space: 'Space',
  Enter: 'Enter',
  NumpadEnter: 'Enter',
  Tab: 'Tab',
  Backspace: 'Backspace',
  Delete: 'Delete',
  Insert: 'Insert',
  Home: 'Home',
  End: 'End',
  PageUp: 'PageUp',
  PageDown: 'PageDown',
  ArrowLeft: 'Left',
  ArrowUp: 'Up',
  ArrowRight: 'Right',
  ArrowDown: 'Down',
  Pause: 'Pause',
};

export function keyFromEvent(e: KeyLike): string | undefined {
  if (/^[a-zA-Z]$/.test(e.key)) return e.key.toUpperCase();
  const digit = /^(?:Digit|Numpad)([0-9])$/.exec(e.code);
  if (digit) return digit[1];
  const letter = /^Key([A-Z])$/.exec(e.code);
  if (letter) return letter[1];
  if (/^F[0-9]{1,2}$/.test(e.code)) return e.code;
  return CODE_NAMES[e.code];
}

export function isModifierEvent(e: Pick<KeyLike, 'key'>): boolean {
  return ['Control', 'Shift', 'Alt', 'Meta', 'AltGraph'].includes(e.key);
}

export function comboFromEvent(e: KeyLike): string | undefined {
  if (isModifierEvent(e)) return undefined;
  const key = keyFromEvent(e);
  if (key === undefined) return undefined;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  parts.push(key);
  return parts.join('+');
}

export function actionForEvent(
  record: Partial<Record<string, string>>,
  e: KeyLike,
): ActionId | undefined {
  const combo = comboFromEvent(e);
  if (combo === undefined) return undefined;
  for (const a of shortcutActions) {
    const stored = record[a.id];
    if (!stored) continue;
    if (canonicalCombo(stored) === combo) return a.id;
  }
  return undefined;
}

const ARROWS: Record<string, string> = { Left: '←', Up: '↑', Right: '→', Down: '↓' };
const LABELLED = new Set([
  'Shift',
  'Enter',
  'Space',
  'Delete',
  'Insert',
  'Home',
  'End',
  'PageUp',
  'PageDown',
  'Backspace',
  'Tab',
  'Pause',
]);

/** The key-cap label of one part of a combination. */
export function keyCapLabel(part: string): string {
  if (ARROWS[part]) return ARROWS[part]!;
  if (LABELLED.has(part)) return translate('common.keys.' + part);
  return part;
}

export function comboKeyLabels(combo: string | null | undefined): string[] {
  if (!combo) return [];
  return combo.split('+').map(keyCapLabel);
}

let recording = false;
export function setShortcutRecording(value: boolean): void {
  recording = value;
}
export function isShortcutRecording(): boolean {
  return recording;
}
