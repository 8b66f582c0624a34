import { useSyncExternalStore } from 'react';
import { en } from './en';
import { fr } from './fr';
import { detectPlatform, linuxTexts, type Platform } from './platform';
import type { TextTree, TextNode } from './types';

export type Language = 'fr' | 'en';
export type Params = Record<string, unknown>;
export type FormObject = { other: string } & Record<string, string>;

const tables: Record<Language, TextTree> = { en, fr };

function preferredLanguages(): string[] {
  if (typeof navigator === 'undefined') return [];
  if (navigator.languages && navigator.languages.length > 0) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}

/** "fr" and "en" stand; anything else looks at the first preferred language only. */
export function resolveLanguage(
  value: string,
  preferred: readonly string[] = preferredLanguages(),
): Language {
  if (value === 'fr' || value === 'en') return value;
  const first = preferred[0];
  return first !== undefined && first.toLowerCase().startsWith('fr') ? 'fr' : 'en';
}

let current: Language = resolveLanguage('auto');
let platform: Platform = detectPlatform(
  typeof navigator === 'undefined' ? '' : navigator.userAgent,
);
const listeners = new Set<() => void>();
const cache = new Map<string, unknown>();

function writeDocumentLanguage(): void {
  if (typeof document !== 'undefined') document.documentElement.lang = current;
}
writeDocumentLanguage();

export function currentLanguage(): Language {
  return current;
}

export function currentLocale(): string {
  return current === 'fr' ? 'fr-FR' : 'en-US';
}

export function setLanguage(lang: Language): void {
  if (lang === current) return;
  current = lang;
  cache.clear();
  writeDocumentLanguage();
  for (const l of [...listeners]) l();
}

/** Subscribes the calling component to language changes. */
export function useLanguage(): Language {
  return useSyncExternalStore(
    (cb) => {
      listeners.add(cb);
      return () => listeners.delete(cb);
    },
    () => current,
    () => current,
  );
}

/** For tests: the number of live language listeners. */
export function languageListenerCount(): number {
  return listeners.size;
}

export function onLanguageChange(cb: () => void): () => void {
  listeners.add(cb);
  return () => listeners.delete(cb);
}

function isFormObject(node: unknown): node is FormObject {
  return (
    typeof node === 'object' &&
    node !== null &&
    typeof (node as Record<string, unknown>).other === 'string'
  );
}

/** For tests, and the one switch of the platform's wording. */
export function setPlatform(p: Platform): void {
  if (p === platform) return;
  platform = p;
  cache.clear();
  patterns = null;
  for (const l of [...listeners]) l();
}

export function currentPlatform(): Platform {
  return platform;
}

export function lookupText(lang: Language, key: string): string | FormObject | undefined {
  if (platform === 'linux') {
    const own = linuxTexts[lang][key];
    if (own !== undefined) return own;
  }
  let node: TextNode | undefined = tables[lang];
  for (const part of key.split('.')) {
    if (typeof node !== 'object' || node === null) return undefined;
    node = Object.prototype.hasOwnProperty.call(node, part) ? (node as TextTree)[part] : undefined;
  }
  if (typeof node === 'string') return node;
  if (isFormObject(node)) return node;
  return undefined;
}

function cached<T>(key: string, make: () => T): T {
  let v = cache.get(key) as T | undefined;
  if (v === undefined) {
    v = make();
    cache.set(key, v);
  }
  return v;
}

function numberFormat(options: Intl.NumberFormatOptions): Intl.NumberFormat {
  return cached(
    'n' + JSON.stringify(options),
    () => new Intl.NumberFormat(currentLocale(), options),
  );
}

export function pluralForm(n: unknown): 'one' | 'other' {
  if (typeof n !== 'number' || Number.isNaN(n)) return 'other';
  const rules = cached('p', () => new Intl.PluralRules(currentLocale()));
  return rules.select(n) === 'one' ? 'one' : 'other';
}

const PLACEHOLDER = /\{(\w+)\}/g;

export function fillPlaceholders(template: string, params?: Params | null): string {
  if (!params) return template;
  return template.replace(PLACEHOLDER, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(params, name)) return whole;
    const v = params[name];
    if (v === undefined || v === null) return whole;
    if (typeof v === 'number') return numberFormat({ maximumFractionDigits: 2 }).format(v);
    return String(v);
  });
}

function countOf(params?: Params | null): number {
  const c = params?.count;
  if (c === undefined || c === null) return 0;
  if (typeof c === 'number') return c;
  if (typeof c === 'string' && c.trim() !== '') return Number(c);
  return Number.NaN;
}

function render(node: string | FormObject, params?: Params | null): string {
  let template: string;
  if (typeof node === 'string') template = node;
  else template = node[pluralForm(countOf(params))] ?? node.other;
  return fillPlaceholders(template, params);
}

export function translate(key: string, params?: Params | null): string {
  const node = lookupText(current, key) ?? lookupText('fr', key);
  if (node === undefined) return key;
  return render(node, params);
}

/** The fallback when the current language lacks the key (the French table is not consulted). */
export function translateOr(key: string, fallback: string, params?: Params | null): string {
  const node = lookupText(current, key);
  if (node === undefined) return fallback;
  return render(node, params);
}

// Native texts: the French `backend` and `wire` texts double as patterns that recognise a plain
// French text from the desktop program or the server and recover its key and parameters.
interface Pattern {
  re: RegExp;
  key: string;
  names: string[];
}

let patterns: Pattern[] | null = null;

function escapeLiteral(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function compile(key: string, text: string): Pattern {
  const body = text.endsWith('.') ? text.slice(0, -1) : text;
  const names: string[] = [];
  let source = '';
  let last = 0;
  for (const m of body.matchAll(PLACEHOLDER)) {
    source += escapeLiteral(body.slice(last, m.index));
    source += '(.+?)';
    names.push(m[1]!);
    last = m.index! + m[0].length;
  }
  source += escapeLiteral(body.slice(last));
  return { re: new RegExp('^' + source + '\\.?$'), key, names };
}

function walk(node: TextTree, prefix: string, out: Pattern[]): void {
  for (const [name, child] of Object.entries(node)) {
    const key = prefix + '.' + name;
    if (typeof child === 'string') out.push(compile(key, lookupText('fr', key) as string));
    else if (!isFormObject(child)) walk(child, key, out);
  }
}

export function backendPatterns(): readonly Pattern[] {
  if (!patterns) {
    const out: Pattern[] = [];
    walk(fr.backend as TextTree, 'backend', out);
    walk(fr.wire as TextTree, 'wire', out);
    patterns = out;
  }
  return patterns;
}

export function matchBackendText(
  text: string,
): { key: string; params: Record<string, string> } | undefined {
  const trimmed = text.trim();
  for (const p of backendPatterns()) {
    const m = p.re.exec(trimmed);
    if (!m) continue;
    const params: Record<string, string> = {};
    p.names.forEach((name, i) => {
      params[name] = localiseBackendText(m[i + 1] ?? '');
    });
    return { key: p.key, params };
  }
  return undefined;
}

export function localiseBackendText(text: string): string {
  const found = matchBackendText(text);
  return found ? translate(found.key, found.params) : text;
}

export type Notice = string | { key: string; params?: Record<string, string>; text: string };

export function noticeText(notice: Notice | null | undefined): string {
  if (notice === null || notice === undefined) return '';
  if (typeof notice === 'string') return localiseBackendText(notice);
  if (lookupText(current, notice.key) !== undefined || lookupText('fr', notice.key) !== undefined) {
    return translate(notice.key, notice.params);
  }
  return notice.text;
}

export function noticeKey(notice: Notice | null | undefined): string | undefined {
  if (notice === null || notice === undefined) return undefined;
  if (typeof notice === 'string') return matchBackendText(notice)?.key;
  return notice.key;
}

export function errorCode(error: unknown): string | null {
  if (typeof error === 'object' && error !== null && 'code' in error) {
    return String((error as { code: unknown }).code);
  }
  return null;
}

export function errorText(error: unknown): string {
  if (typeof error === 'object' && error !== null) {
    const e = error as { code?: unknown; message?: unknown };
    const code = e.code !== undefined && e.code !== null ? String(e.code) : '';
    const message = e.message !== undefined && e.message !== null ? String(e.message) : '';
    if (message !== '') {
      const found = matchBackendText(message);
      if (found && found.key !== 'wire.failureLine') return translate(found.key, found.params);
    }
    if (code !== '' && lookupText('fr', 'errors.' + code) !== undefined)
      return translate('errors.' + code);
    if (message !== '') return message;
    if (code !== '') return code;
  }
  return localiseBackendText(String(error));
}

const DAY = 86_400_000;

function unitFormat(value: number, unit: string, max: number, min: number): string {
  return numberFormat({
    style: 'unit',
    unit,
    unitDisplay: 'short',
    maximumFractionDigits: max,
    minimumFractionDigits: Math.min(min, max),
  }).format(value);
}

export const formats = {
  num(value: number, max = 0, min = 0): string {
    return numberFormat({
      maximumFractionDigits: max,
      minimumFractionDigits: Math.min(min, max),
    }).format(value);
  },
  percent(value: number, max = 1): string {
    return numberFormat({ style: 'unit', unit: 'percent', maximumFractionDigits: max }).format(
      value,
    );
  },
  bytes(value: number, base = 1024): string {
    const units = ['kilobyte', 'megabyte', 'gigabyte'] as const;
    let r = Math.max(value, 0) / base;
    let i = 0;
    while (r >= base && i < units.length - 1) {
      r /= base;
      i++;
    }
    if (i === 0) return unitFormat(Math.max(1, Math.floor(r + 0.5)), units[0], 0, 0);
    return unitFormat(r, units[i]!, 1, 0);
  },
  mb(value: number): string {
    if (value >= 1024) return unitFormat(value / 1024, 'gigabyte', 1, 0);
    return unitFormat(value, 'megabyte', 0, 0);
  },
  unit(value: number, unit: string, max = 0, min = 0): string {
    return unitFormat(value, unit, max, min);
  },
  date(
    time: number | string | Date,
    options: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'long', year: 'numeric' },
  ): string {
    return new Intl.DateTimeFormat(currentLocale(), options).format(new Date(time));
  },
  ago(time: number, now: number = Date.now()): string {
    const d = Math.max(0, now - time);
    if (d < 60_000) return translate('common.time.justNow');
    const rtf = new Intl.RelativeTimeFormat(currentLocale(), {
      numeric: 'auto',
      style: current === 'fr' ? 'short' : 'long',
    });
    if (d < 3_600_000) return rtf.format(-Math.floor(d / 60_000), 'minute');
    const midnight = new Date(now);
    midnight.setHours(0, 0, 0, 0);
    const m = midnight.getTime();
    if (time >= m) return rtf.format(-Math.floor(d / 3_600_000), 'hour');
    if (time >= m - DAY) return rtf.format(-1, 'day');
    if (time >= m - 6 * DAY) return rtf.format(-Math.ceil((m - time) / DAY), 'day');
    const sameYear = new Date(time).getFullYear() === new Date(now).getFullYear();
    return formats.date(
      time,
      sameYear
        ? { day: 'numeric', month: 'short' }
        : { day: 'numeric', month: 'short', year: 'numeric' },
    );
  },
  list(items: readonly string[]): string {
    return new Intl.ListFormat(currentLocale(), { style: 'long', type: 'conjunction' }).format(
      items,
    );
  },
  collator(): Intl.Collator {
    return new Intl.Collator(currentLocale(), { numeric: true, sensitivity: 'base' });
  },
};
