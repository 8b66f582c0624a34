// The middle of the sample browser: the sortable header and the virtually scrolled rows.
import { memo, type MutableRefObject, type RefObject, type UIEvent } from 'react';
import { translate, useLanguage } from '../i18n/runtime';
import { cx } from '../ui/cx';
import {
  AudioLines,
  ChevronDown,
  ChevronUp,
  Folder,
  KeyboardMusic,
  SlidersHorizontal,
} from '../ui/icons';
import { WaveStrip } from './canvas';
import { formatSize, startFileDragGesture } from './drag';
import { ROW_H, formatDuration, type MetaLookup, type Sort, type SortColumn } from './list';
import { samePath } from './paths';
import type { AudioMeta, SampleEntry, SampleKind } from './types';

export const GRID = 'minmax(180px,1fr) minmax(72px,120px) 44px 64px 60px 52px 64px';

const COLUMNS: { id: SortColumn | 'wave'; right?: boolean }[] = [
  { id: 'name' },
  { id: 'wave' },
  { id: 'bpm', right: true },
  { id: 'key' },
  { id: 'duration', right: true },
  { id: 'format' },
  { id: 'size', right: true },
];

export function ListHeader({ sort, onSort }: { sort: Sort; onSort: (c: SortColumn) => void }) {
  useLanguage();
  return (
    <div
      role="row"
      className="grid h-7 shrink-0 items-center gap-2 border-b border-line px-3 text-[11px] text-faint"
      style={{ gridTemplateColumns: GRID }}
    >
      {COLUMNS.map(({ id, right }) => {
        const sorted = id === sort.column;
        const Chevron = sort.desc ? ChevronDown : ChevronUp;
        return (
          <button
            key={id}
            type="button"
            role="columnheader"
            disabled={id === 'wave'}
            aria-sort={sorted ? (sort.desc ? 'descending' : 'ascending') : 'none'}
            onClick={() => id !== 'wave' && onSort(id)}
            className={cx(
              'flex items-center gap-0.5 truncate',
              right && 'justify-end',
              sorted && 'font-medium text-fg',
            )}
          >
            {translate(`samples.cols.${id}`)}
            {sorted && <Chevron size={11} aria-hidden />}
          </button>
        );
      })}
    </div>
  );
}

export function PlayingBars() {
  return (
    <span
      role="img"
      aria-label={translate('samples.player.playing')}
      className="flex h-3 w-3.5 shrink-0 items-end gap-[2px]"
    >
      {[0, 0.15, 0.3].map((d) => (
        <span
          key={d}
          className="h-full w-[2px] origin-bottom bg-accent"
          style={{ animation: `kt-sample-bars 0.9s linear ${d}s infinite` }}
        />
      ))}
    </span>
  );
}

function KindIcon({ kind }: { kind: SampleKind }) {
  const Icon =
    kind === 'folder'
      ? Folder
      : kind === 'audio'
        ? AudioLines
        : kind === 'midi'
          ? KeyboardMusic
          : SlidersHorizontal;
  return <Icon size={14} aria-hidden className="shrink-0 text-faint" />;
}

export interface RowHandlers {
  click(i: number, e: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }): void;
  dbl(i: number): void;
  drag(i: number): string[];
}

export const SampleRow = memo(function SampleRow({
  entry,
  index,
  sel,
  isCur,
  playing,
  meta,
  handlers,
}: {
  entry: SampleEntry;
  index: number;
  sel: boolean;
  isCur: boolean;
  playing: boolean;
  meta: AudioMeta | null | undefined;
  handlers: MutableRefObject<RowHandlers>;
}) {
  useLanguage();
  return (
    <div
      role="option"
      aria-selected={sel}
      data-path={entry.path}
      className={cx(
        'absolute inset-x-0 grid cursor-default items-center gap-2 px-3 text-[12px]',
        sel ? 'bg-fg/[0.08]' : 'hover:bg-fg/[0.03]',
      )}
      style={{ top: index * ROW_H, height: ROW_H, gridTemplateColumns: GRID }}
      onMouseDown={(e) => {
        if (e.shiftKey) e.preventDefault();
      }}
      onPointerDown={(e) => startFileDragGesture(e, () => handlers.current.drag(index))}
      onClick={(e) => handlers.current.click(index, e)}
      onDoubleClick={() => handlers.current.dbl(index)}
    >
      {isCur && (
        <span className={cx('absolute inset-y-0 left-0 w-[2px]', sel ? 'bg-accent' : 'bg-faint')} />
      )}
      <span className="flex min-w-0 items-center gap-2">
        {playing ? <PlayingBars /> : <KindIcon kind={entry.kind} />}
        <span className={cx('truncate', entry.kind === 'folder' && 'font-medium')}>
          {entry.name}
        </span>
      </span>
      <span>
        {entry.kind === 'audio' && (
          <WaveStrip peaks={meta?.peaks ?? null} tone={playing ? 'play' : sel ? 'sel' : 'rest'} />
        )}
      </span>
      <span className="text-right font-mono tabular-nums">{entry.bpm ?? ''}</span>
      <span>
        {entry.key && (
          <span className="rounded-[3px] border border-line px-1 font-mono text-[11px]">
            {entry.key}
          </span>
        )}
      </span>
      <span className="text-right font-mono tabular-nums">
        {meta ? formatDuration(meta.durationS) : ''}
      </span>
      <span className="font-mono text-[11px] uppercase text-muted">{entry.ext}</span>
      <span className="text-right font-mono tabular-nums text-muted">
        {entry.kind === 'folder' ? '' : formatSize(entry.size)}
      </span>
    </div>
  );
});

export function onListScroll(set: (v: number) => void) {
  return (e: UIEvent<HTMLDivElement>) => set(e.currentTarget.scrollTop);
}

/** The scrolled list: only the rows in view exist, in a box as tall as the whole list. */
export function SampleListView({
  listRef,
  rows,
  from,
  count,
  current,
  cursor,
  selection,
  playingPath,
  lookup,
  handlers,
  loading,
  error,
  query,
  onScroll,
}: {
  listRef: RefObject<HTMLDivElement | null>;
  rows: SampleEntry[];
  from: number;
  count: number;
  current: SampleEntry | null;
  cursor: number;
  selection: Set<string>;
  playingPath: string | null;
  lookup: MetaLookup;
  handlers: MutableRefObject<RowHandlers>;
  loading: boolean;
  error: string | null;
  query: string;
  onScroll: (top: number) => void;
}) {
  return (
    <div
      ref={listRef}
      role="listbox"
      aria-multiselectable
      aria-label={translate('samples.list')}
      tabIndex={0}
      className="relative min-h-0 flex-1 overflow-auto outline-none"
      onScroll={(e) => onScroll(e.currentTarget.scrollTop)}
    >
      <div style={{ height: count * ROW_H }} className="relative">
        {rows.map((entry, k) => {
          const i = from + k;
          return (
            <SampleRow
              key={entry.path}
              entry={entry}
              index={i}
              sel={selection.has(entry.path)}
              isCur={current !== null && i === Math.min(cursor, count - 1)}
              playing={samePath(playingPath, entry.path)}
              meta={entry.kind === 'audio' ? lookup(entry.path) : undefined}
              handlers={handlers}
            />
          );
        })}
      </div>
      {!loading && count === 0 && (
        <div className="absolute inset-0 flex flex-col items-center justify-center gap-1 text-center">
          <p className="text-[13px] text-muted">
            {translate(
              error
                ? 'samples.empty.unreadable'
                : query.trim() !== ''
                  ? 'samples.empty.noResults'
                  : 'samples.empty.noFiles',
            )}
          </p>
          {(error || query.trim() !== '') && (
            <p className="font-mono text-[11px] text-faint">
              {error ?? translate('samples.empty.query', { query })}
            </p>
          )}
        </div>
      )}
    </div>
  );
}
