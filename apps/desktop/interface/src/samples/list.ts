// The rules of the sample list, kept apart from the rows so that tables of cases can check them:
// which entries show and in what order, which rows exist while scrolling, how metadata is asked
// for, and how numbers read.
import { invoke } from '../bridge/backend';
import { formats } from '../i18n/runtime';
import type { AudioMeta, MetaItem, SampleEntry } from './types';

export const ROW_H = 30;
export const OVERSCAN = 6;
export const META_BATCH = 16;
export const META_IN_FLIGHT = 2;
export const META_MAP_LIMIT = 30_000;

export type KindFilter = 'all' | 'audio' | 'midi' | 'preset';
export type SortColumn = 'name' | 'bpm' | 'key' | 'duration' | 'format' | 'size';
export interface Sort {
  column: SortColumn;
  desc: boolean;
}

export type MetaLookup = (path: string) => AudioMeta | null | undefined;

function sortValue(e: SampleEntry, column: SortColumn, meta: MetaLookup): string | number | null {
  switch (column) {
    case 'name':
      return e.name;
    case 'bpm':
      return e.bpm;
    case 'key':
      return e.key;
    case 'duration':
      return meta(e.path)?.durationS ?? null;
    case 'format':
      return e.ext === '' ? null : e.ext;
    case 'size':
      return e.kind === 'folder' ? null : e.size;
  }
}

/** The listing after the kind filter, the search words and the sort. */
export function visibleList(
  listing: readonly SampleEntry[],
  query: string,
  filter: KindFilter,
  sort: Sort,
  meta: MetaLookup,
): SampleEntry[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const collator = formats.collator();
  const kept = listing.filter((e) => {
    if (filter !== 'all' && e.kind !== 'folder' && e.kind !== filter) return false;
    const name = e.name.toLowerCase();
    return words.every((w) => name.includes(w));
  });
  return kept.sort((a, b) => {
    const fa = a.kind === 'folder';
    const fb = b.kind === 'folder';
    if (fa !== fb) return fa ? -1 : 1;
    const va = sortValue(a, sort.column, meta);
    const vb = sortValue(b, sort.column, meta);
    let c = 0;
    if (va === null && vb !== null) return 1;
    if (vb === null && va !== null) return -1;
    if (va !== null && vb !== null) {
      c =
        typeof va === 'number' && typeof vb === 'number'
          ? va - vb
          : collator.compare(String(va), String(vb));
      if (sort.desc) c = -c;
    }
    return c !== 0 ? c : collator.compare(a.name, b.name);
  });
}

/** The rows that exist: those in view and a few on either side. */
export function rowWindow(
  scrollTop: number,
  viewportH: number,
  count: number,
): { from: number; to: number } {
  const from = Math.max(0, Math.floor(scrollTop / ROW_H) - OVERSCAN);
  const to = Math.min(count, Math.ceil((scrollTop + viewportH) / ROW_H) + OVERSCAN);
  return { from, to: Math.max(from, to) };
}

/** The scroll offset that brings row i into view, moving as little as it can. */
export function revealOffset(i: number, scrollTop: number, viewportH: number): number {
  const top = i * ROW_H;
  if (top < scrollTop) return top;
  if (top + ROW_H > scrollTop + viewportH) return top + ROW_H - viewportH;
  return scrollTop;
}

export function formatDuration(s: number | null | undefined): string {
  if (s == null || !Number.isFinite(s)) return '';
  if (s < 10) return `${formats.num(s, 2, 2)} s`;
  if (s < 60) return `${formats.num(s, 1, 0)} s`;
  const whole = Math.floor(s);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

/**
 * The metadata of audio files, asked for in small batches with at most two requests out, so
 * that a folder of thousands of files costs only what is on screen.
 */
export class MetaLoader {
  readonly map = new Map<string, AudioMeta | null>();
  private queue: string[] = [];
  private inFlight = 0;
  version = 0;

  constructor(
    private readonly onChange: () => void,
    private readonly ask: (paths: string[]) => Promise<MetaItem[] | null> = (paths) =>
      invoke<MetaItem[]>('samples_meta', { paths }),
  ) {}

  lookup: MetaLookup = (path) => this.map.get(path);

  request(paths: readonly string[]): void {
    if (this.map.size > META_MAP_LIMIT) this.map.clear();
    this.queue = paths.filter((p) => !this.map.has(p));
    this.pump();
  }

  private pump(): void {
    while (this.inFlight < META_IN_FLIGHT && this.queue.length > 0) {
      const batch = this.queue.splice(0, META_BATCH);
      this.inFlight++;
      this.ask(batch).then(
        (items) => {
          for (const it of items ?? []) this.map.set(it.path, it.meta ?? null);
          this.done();
        },
        () => {
          for (const p of batch) this.map.set(p, null);
          this.done();
        },
      );
    }
  }

  private done(): void {
    this.inFlight--;
    this.version++;
    this.onChange();
    this.pump();
  }
}
