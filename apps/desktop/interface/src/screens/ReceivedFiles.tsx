// The host's inbox as the guests fill it: newest first, audio played on a click or a key,
// dragged out into the DAW, revealed in its folder or its path copied.
import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { invoke } from '../bridge/backend';
import { errorText, formats, noticeText, translate, useLanguage } from '../i18n/runtime';
import { sameViewFields } from '../store/session';
import type { HostView, ReceivedFile, SessionView } from '../types/view';
import { IconButton } from '../ui/Button';
import { Eyebrow, Surface } from '../ui/containers';
import { Copy, FolderOpen, Play } from '../ui/icons';
import { cx } from '../ui/cx';
import { useActions } from '../app/AppProvider';
import { formatSize, startFileDragGesture } from '../samples/drag';
import { usePreviewPlayer } from '../samples/preview';
import { isAudioName, isPreviewable, samePath } from './files';

type P = { s: SessionView };
type Peaks = [number, number][];
interface AudioMeta {
  durationS: number;
  peaks?: Peaks;
}
const META_BATCH = 64;

/** The positions (in the view's list) of the rows, newest first. */
export function displayOrder(count: number): number[] {
  return Array.from({ length: count }, (_, i) => count - 1 - i);
}

/** The row a key moves to, or none for keys the list does not take. */
export function keyTarget(key: string, selected: number | null, rows: number): number | null {
  if (rows === 0) return null;
  const clamp = (k: number) => Math.min(rows - 1, Math.max(0, k));
  if (key === 'ArrowDown') return selected === null ? 0 : clamp(selected + 1);
  if (key === 'ArrowUp') return selected === null ? 0 : clamp(selected - 1);
  if (key === 'Home') return 0;
  if (key === 'End') return rows - 1;
  return null;
}

export const ReceivedFiles = memo(
  function ReceivedFiles({ s }: P) {
    useLanguage();
    const h = s as HostView;
    const viewFiles = h.files;
    const files = useMemo(() => (Array.isArray(viewFiles) ? viewFiles : []), [viewFiles]);
    const { toast } = useActions();
    const player = usePreviewPlayer();
    // The selection is a position in the view's list, not in the displayed order.
    const [selected, setSelected] = useState<number | null>(null);
    const [meta, setMeta] = useState<ReadonlyMap<string, AudioMeta | null>>(new Map());
    const listRef = useRef<HTMLUListElement>(null);
    const order = displayOrder(files.length);

    useEffect(() => {
      const missing = files
        .filter((f) => isPreviewable(f) && !meta.has(f.path!))
        .map((f) => f.path!);
      const asked = [...new Set(missing)].slice(0, META_BATCH);
      if (asked.length === 0) return;
      let current = true;
      invoke<{ path: string; meta: AudioMeta | null }[]>('samples_meta', { paths: asked }).then(
        (answer) => {
          if (!current) return;
          const next = new Map(meta);
          for (const p of asked) if (!next.has(p)) next.set(p, null);
          for (const r of Array.isArray(answer) ? answer : [])
            if (r && typeof r.path === 'string') next.set(r.path, r.meta ?? null);
          setMeta(next);
        },
        () => {
          if (!current) return;
          const next = new Map(meta);
          for (const p of asked) next.set(p, null);
          setMeta(next);
        },
      );
      return () => {
        current = false;
      };
    }, [files, meta]);

    const isPlaying = (f: ReceivedFile) => f.path !== null && samePath(player.playingPath, f.path);
    const activate = (f: ReceivedFile | undefined) => {
      if (!f) return;
      if (isPreviewable(f))
        player
          .play(f.path!, 0)
          .catch((e) =>
            toast(translate('host.received.playFailed', { error: errorText(e) }), 'bad'),
          );
      else if (player.playingPath !== null) player.stop();
    };
    const select = (k: number) => {
      if (order.length === 0) return;
      const row = Math.min(order.length - 1, Math.max(0, k));
      const pos = order[row]!;
      setSelected(pos);
      listRef.current
        ?.querySelector<HTMLElement>(`[data-row="${row}"]`)
        ?.scrollIntoView?.({ block: 'nearest' });
      activate(files[pos]);
    };
    const selectedRow = selected === null ? null : order.indexOf(selected);
    const onKey = (e: KeyboardEvent) => {
      const target = keyTarget(e.key, selectedRow === -1 ? null : selectedRow, order.length);
      if (target !== null) {
        e.preventDefault();
        select(target);
      } else if (e.key === ' ' || e.key === 'Enter') {
        e.preventDefault();
        const f = selected === null ? undefined : files[selected];
        if (f && isPlaying(f)) player.stop();
        else if (f) activate(f);
        else select(0);
      }
    };
    const copy = (path: string) => {
      const write = navigator.clipboard?.writeText?.(path) ?? Promise.reject(new Error('none'));
      write.then(
        () => toast(translate('host.received.copied'), 'ok'),
        () => toast(translate('host.received.copyFailed'), 'bad'),
      );
    };

    return (
      <Surface className="flex min-w-0 flex-col gap-3 p-5" data-card="received">
        <div className="flex items-baseline gap-2">
          <Eyebrow>
            {translate('host.received.title')}
            <span className="type-data text-muted">{files.length}</span>
          </Eyebrow>
          <span className="ml-auto text-[12px] text-faint">{translate('host.received.hint')}</span>
        </div>
        <ul
          ref={listRef}
          role="listbox"
          tabIndex={0}
          aria-label={translate('host.received.list')}
          onKeyDown={onKey}
          className="max-h-[212px] min-w-0 overflow-y-auto rounded-md focus-visible:outline-[1.5px] focus-visible:outline-accent short:max-h-[148px]"
        >
          {order.map((pos, row) => {
            const f = files[pos]!;
            const refused = f.status === 'failed';
            const playing = isPlaying(f);
            const isSel = pos === selected;
            const canAct = f.path !== null && !refused;
            const m = f.path ? meta.get(f.path) : undefined;
            return (
              <li
                key={pos + ':' + f.at + ':' + f.name}
                role="option"
                aria-selected={isSel}
                data-row={row}
                data-status={f.status}
                title={refused ? noticeText(f.reason) : (f.path ?? undefined)}
                onPointerDown={(e) => canAct && startFileDragGesture(e, () => [f.path])}
                onClick={() => {
                  listRef.current?.focus({ preventScroll: true });
                  setSelected(pos);
                  activate(f);
                }}
                className={cx(
                  'group relative grid h-8 min-w-0 items-center gap-2 px-2 text-[12.5px]',
                  'grid-cols-[16px_minmax(96px,1fr)_minmax(48px,96px)_minmax(40px,110px)_56px_36px_52px]',
                  isSel ? 'bg-surface-3' : 'hover:bg-surface-2',
                )}
              >
                {isSel && (
                  <span aria-hidden className="absolute top-1 bottom-1 left-0 w-0.5 bg-accent" />
                )}
                {playing ? (
                  <Play
                    size={11}
                    className="text-accent"
                    role="img"
                    aria-label={translate('host.received.playing')}
                  />
                ) : (
                  <Play size={11} className="text-faint opacity-40" aria-hidden />
                )}
                <span className={cx('truncate', refused && 'text-faint line-through')}>
                  {f.name}
                </span>
                <span className="min-w-0">
                  {refused ? (
                    <span className="text-[11.5px] text-bad">
                      {translate('host.received.refused')}
                    </span>
                  ) : isAudioName(f.name) ? (
                    <WaveStrip
                      peaks={m?.peaks ?? null}
                      tone={playing ? 'play' : isSel ? 'sel' : 'rest'}
                    />
                  ) : null}
                </span>
                <span className="truncate text-muted" title={f.guest}>
                  {f.guest}
                  {f.status === 'dropped' && (
                    <span className="text-faint">
                      {' · '}
                      {translate('host.received.dropped')}
                    </span>
                  )}
                </span>
                <span className="type-data truncate text-right text-[11.5px] text-faint">
                  {typeof f.size === 'number' ? formatSize(f.size) : ''}
                </span>
                <span className="type-data text-[11.5px] text-faint">
                  {Number.isFinite(f.at)
                    ? formats.date(f.at, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
                    : ''}
                </span>
                <span
                  className={cx(
                    'flex justify-end gap-0.5',
                    !isSel && 'opacity-0 group-focus-within:opacity-100 group-hover:opacity-100',
                  )}
                  onClick={(e) => e.stopPropagation()}
                  onPointerDown={(e) => e.stopPropagation()}
                >
                  {canAct && (
                    <>
                      <IconButton
                        size="xs"
                        tooltip={false}
                        title={translate('host.received.reveal')}
                        label={translate('host.received.reveal')}
                        onClick={() =>
                          invoke('reveal_path', { path: f.path }).catch((e) =>
                            toast(errorText(e), 'bad'),
                          )
                        }
                      >
                        <FolderOpen size={12} aria-hidden />
                      </IconButton>
                      <IconButton
                        size="xs"
                        tooltip={false}
                        title={translate('host.received.copyPath')}
                        label={translate('host.received.copyPath')}
                        onClick={() => copy(f.path!)}
                      >
                        <Copy size={12} aria-hidden />
                      </IconButton>
                    </>
                  )}
                </span>
              </li>
            );
          })}
        </ul>
      </Surface>
    );
  },
  sameViewFields<P>(['files']),
);

const STRIP_BARS = 48;
const TONES = { play: 'text-accent', sel: 'text-fg', rest: 'text-faint' } as const;

/** The file's waveform at row size: the louder side of each stretch; flat until it is known. */
export function stripLevels(peaks: Peaks | null, bars = STRIP_BARS): number[] {
  if (!peaks || peaks.length === 0) return Array(bars).fill(0);
  const per = peaks.length / bars;
  return Array.from({ length: bars }, (_, i) => {
    let top = 0;
    for (let k = Math.floor(i * per); k < Math.max(Math.floor((i + 1) * per), i * per + 1); k++) {
      const [lo, hi] = peaks[Math.min(k, peaks.length - 1)] ?? [0, 0];
      top = Math.max(top, Math.abs(lo), Math.abs(hi));
    }
    return Math.min(1, top / 127);
  });
}

function WaveStrip({ peaks, tone }: { peaks: Peaks | null; tone: keyof typeof TONES }) {
  const levels = stripLevels(peaks);
  return (
    <svg
      aria-hidden
      data-wave={tone}
      viewBox={`0 0 ${levels.length * 2} 16`}
      preserveAspectRatio="none"
      className={cx('block h-4 w-full', TONES[tone])}
    >
      {levels.map((v, i) => {
        const h = Math.max(0.5, v * 15);
        return <rect key={i} x={i * 2} y={8 - h / 2} width={1.2} height={h} fill="currentColor" />;
      })}
    </svg>
  );
}
