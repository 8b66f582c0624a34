// The sample browser drawer: places and favourites, folder navigation with history, the
// filtered list, the detail panel with the deck or piano roll, and the send footer.
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
} from 'react';
import { invoke } from '../bridge/backend';
import { useApp } from '../app/AppProvider';
import { errorText, formats, translate, translateOr, useLanguage } from '../i18n/runtime';
import { closeBrowser, useSampleBrowser } from '../store/sampleBrowser';
import type { Settings } from '../types/settings';
import { Button, IconButton } from '../ui/Button';
import { cx } from '../ui/cx';
import { SegmentedControl } from '../ui/fields';
import {
  ArrowLeft,
  ArrowUp,
  Download,
  FileText,
  Folder,
  HardDrive,
  Library,
  Monitor,
  Music,
  Star,
  X,
} from '../ui/icons';
import { Sheet } from '../ui/Modal';
import { PianoRoll } from './canvas';
import { formatSize } from './drag';
import { ListHeader, SampleRow, type RowHandlers } from './SampleList';
import {
  MetaLoader,
  ROW_H,
  revealOffset,
  rowWindow,
  visibleList,
  type KindFilter,
  type Sort,
  type SortColumn,
} from './list';
import { baseName, parentPath, pathCrumbs, samePath, shownCrumbs } from './paths';
import { PreviewDeck, decibelText } from './PreviewDeck';
import { useBrowserPreview } from './browserPreview';
import type { AudioMeta, MidiPreview, SampleEntry, SamplePlace } from './types';

const LAST_DIR_SAVE_MS = 700;
const META_SETTLE_MS = 60;

export function placeLabel(p: SamplePlace): string {
  if (p.id === 'drive')
    return p.label.startsWith('Disque ')
      ? translate('samples.places.drive', { letter: p.label.slice('Disque '.length) })
      : p.label;
  return translateOr(`samples.places.${p.id}`, p.label);
}

/** The Camelot wheel code of a key such as "Am" or "F#": 8A, 2B. */
export function camelotKey(key: string | null | undefined): string | null {
  const m = key ? /^([A-G])([#b]?)(m?)$/.exec(key) : null;
  if (!m) return null;
  const base = { C: 0, D: 2, E: 4, F: 5, G: 7, A: 9, B: 11 }[m[1] as 'C'];
  let pc = (base + (m[2] === '#' ? 1 : m[2] === 'b' ? 11 : 0)) % 12;
  if (m[3]) pc = (pc + 3) % 12;
  return `${((((pc * 7) % 12) + 7) % 12) + 1}${m[3] ? 'A' : 'B'}`;
}

export function audioDetailLine(m: AudioMeta): string {
  const parts: string[] = [];
  if (m.bits) parts.push(translate('samples.detail.bits', { bits: m.bits }));
  parts.push(`${formats.num(m.sampleRate / 1000, 1)} kHz`);
  parts.push(
    m.channels === 1
      ? translate('samples.detail.mono')
      : m.channels === 2
        ? translate('samples.detail.stereo')
        : translate('samples.detail.channels', { count: m.channels }),
  );
  return parts.join(' · ');
}

/** A formatted size split into its number and its unit: "5.2 MB" → ["5.2", "MB"]. */
export function splitNumberUnit(text: string): [string, string] {
  const m = /^([\d\s\u00a0\u202f.,]*\d)\s*(.*)$/.exec(text);
  return m ? [m[1]!, m[2]!] : [text, ''];
}

function PlaceIcon({ id }: { id: string }) {
  const Icon =
    id === 'music'
      ? Music
      : id === 'documents'
        ? FileText
        : id === 'desktop'
          ? Monitor
          : id === 'downloads'
            ? Download
            : id === 'drive'
              ? HardDrive
              : Folder;
  return <Icon size={14} aria-hidden className="shrink-0" />;
}

function SideItem({
  active,
  title,
  icon,
  label,
  onClick,
  extra,
}: {
  active: boolean;
  title: string;
  icon: React.ReactNode;
  label: string;
  onClick: () => void;
  extra?: React.ReactNode;
}) {
  return (
    <div className="group relative">
      <button
        type="button"
        title={title}
        aria-current={active ? 'true' : undefined}
        onClick={onClick}
        className={cx(
          'flex w-full items-center gap-2 rounded-[4px] px-2 py-1 text-left text-[12px]',
          active ? 'bg-fg/[0.08] text-fg' : 'text-muted hover:bg-fg/[0.04]',
        )}
      >
        {icon}
        <span className="truncate">{label}</span>
      </button>
      {extra}
    </div>
  );
}

function StatTile({ label, value, unit }: { label: string; value: string | null; unit?: string }) {
  return (
    <div className="min-w-[64px] rounded-[4px] bg-sunken px-2 py-1 shadow-well">
      <div className="text-[10px] text-faint">{label}</div>
      <div className="font-mono text-[12px]">
        {value ?? '—'}
        {value !== null && unit ? (
          <span className="ml-1 text-[10px] text-faint">{unit}</span>
        ) : null}
      </div>
    </div>
  );
}

export function SampleBrowser() {
  const { open } = useSampleBrowser();
  return (
    <Sheet open={open} onClose={closeBrowser} title={translate('samples.dialog')} width={1180} bare>
      {open && <BrowserBody />}
    </Sheet>
  );
}

function BrowserBody() {
  useLanguage();
  const app = useApp();
  const { settings, saveSettings, session, toast, run } = app;
  // The newest settings: a fresh record from the application replaces it, and each save sets
  // it at once so that quick successive saves merge instead of overwriting each other.
  const latest = useRef<Settings | null>(settings);
  const seen = useRef(settings);
  if (seen.current !== settings) {
    seen.current = settings;
    latest.current = settings;
  }

  const save = useCallback(
    (patch: Partial<Settings>) => {
      if (!latest.current) return;
      const next = { ...latest.current, ...patch };
      latest.current = next;
      saveSettings(next).catch((e) => toast(errorText(e), 'bad'));
    },
    [saveSettings, toast],
  );

  const preview = useBrowserPreview(latest, save, toast);
  // The panel lingers while it slides out: the preview stops and the keys let go at once.
  const { open } = useSampleBrowser();
  const stopPreview = preview.stop;
  useEffect(() => {
    if (!open) stopPreview();
  }, [open, stopPreview]);

  const [places, setPlaces] = useState<SamplePlace[]>([]);
  const [dir, setDir] = useState<string | null>(null);
  const [listing, setListing] = useState<SampleEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [history, setHistory] = useState<string[]>([]);
  const [query, setQuery] = useState('');
  const [filter, setFilter] = useState<KindFilter>('all');
  const [sort, setSort] = useState<Sort>({ column: 'name', desc: false });
  const [selection, setSelection] = useState<Set<string>>(() => new Set());
  const [cursor, setCursor] = useState(0);
  const [anchor, setAnchor] = useState(0);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewportH, setViewportH] = useState(400);
  const [midi, setMidi] = useState<{
    path: string;
    preview: MidiPreview | null;
    error: string | null;
  } | null>(null);
  const [, setMetaVersion] = useState(0);

  const listRef = useRef<HTMLDivElement | null>(null);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const lastDirTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const navSeq = useRef(0);
  const pendingScroll = useRef<number | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    // Set again on every mount: StrictMode mounts, cleans up and mounts once more.
    alive.current = true;
    return () => {
      alive.current = false;
      if (lastDirTimer.current) clearTimeout(lastDirTimer.current);
    };
  }, []);

  const loader = useMemo(() => new MetaLoader(() => setMetaVersion((v) => v + 1)), []);
  const metaVersion = sort.column === 'duration' ? loader.version : 0;

  const visible = useMemo(
    () => visibleList(listing, query, filter, sort, loader.lookup),
    // The metadata version matters only while sorting by duration.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [listing, query, filter, sort, metaVersion],
  );
  const count = visible.length;
  const current = count > 0 ? visible[Math.min(cursor, count - 1)]! : null;

  const dirRef = useRef(dir);
  dirRef.current = dir;
  const stateRef = useRef({ visible, cursor, anchor, selection, scrollTop, viewportH });
  stateRef.current = { visible, cursor, anchor, selection, scrollTop, viewportH };

  const navigate = useCallback(
    async (target: string, opts: { back?: boolean; select?: string | null } = {}) => {
      const seq = ++navSeq.current;
      setLoading(true);
      setError(null);
      try {
        const entries = (await invoke<SampleEntry[]>('samples_list', { dir: target })) ?? [];
        if (!alive.current || seq !== navSeq.current) return true;
        const old = dirRef.current;
        if (old !== null && !opts.back && !samePath(old, target)) setHistory((h) => [...h, old]);
        dirRef.current = target;
        setDir(target);
        setListing(entries);
        setQuery('');
        const vis = visibleList(entries, '', filter, sort, loader.lookup);
        const i = opts.select ? vis.findIndex((e) => samePath(e.path, opts.select)) : -1;
        if (i >= 0) {
          setCursor(i);
          setAnchor(i);
          setSelection(new Set([vis[i]!.path]));
        } else {
          setCursor(0);
          setAnchor(0);
          setSelection(new Set());
        }
        pendingScroll.current = i >= 0 ? Math.max(0, i * ROW_H - 120) : 0;
        if (lastDirTimer.current) clearTimeout(lastDirTimer.current);
        lastDirTimer.current = setTimeout(() => {
          if (!samePath(latest.current?.sampleLastDir, target)) save({ sampleLastDir: target });
        }, LAST_DIR_SAVE_MS);
        return true;
      } catch (e) {
        if (alive.current && seq === navSeq.current) setError(errorText(e));
        return false;
      } finally {
        if (alive.current && seq === navSeq.current) setLoading(false);
      }
    },
    [filter, sort, loader, save],
  );

  // Once the new folder's rows exist, scroll to the selected one and take the keys.
  useLayoutEffect(() => {
    const el = listRef.current;
    if (pendingScroll.current === null || !el) return;
    el.scrollTop = pendingScroll.current;
    setScrollTop(pendingScroll.current);
    pendingScroll.current = null;
    el.focus({ preventScroll: true });
  }, [listing]);

  // Opening: the places, then the last folder or the first place.
  useEffect(() => {
    let gone = false;
    (async () => {
      const ps = await invoke<SamplePlace[]>('samples_places').then(
        (r) => r ?? [],
        () => [],
      );
      if (gone) return;
      setPlaces(ps);
      const last = latest.current?.sampleLastDir ?? '';
      if (last !== '' && (await navigate(last))) return;
      if (!gone && ps.length > 0) await navigate(ps[0]!.path);
    })();
    return () => {
      gone = true;
    };
    // Once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The viewport's height decides how many rows exist.
  useEffect(() => {
    const el = listRef.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => {
      if (el.clientHeight > 0) setViewportH(el.clientHeight);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const { from, to } = rowWindow(scrollTop, viewportH, count);

  // Metadata for the audio rows that exist, once scrolling or selection settles.
  useEffect(() => {
    const timer = setTimeout(() => {
      const paths = visible
        .slice(from, to)
        .filter((e) => e.kind === 'audio')
        .map((e) => e.path);
      if (current?.kind === 'audio') paths.unshift(current.path);
      loader.request([...new Set(paths)]);
    }, META_SETTLE_MS);
    return () => clearTimeout(timer);
  }, [visible, from, to, current, loader]);

  // The notes of the MIDI file under the cursor.
  useEffect(() => {
    if (current?.kind !== 'midi' || midi?.path === current.path) return;
    const path = current.path;
    setMidi({ path, preview: null, error: null });
    invoke<MidiPreview>('samples_midi', { path }).then(
      (p) => setMidi((m) => (m?.path === path ? { path, preview: p, error: null } : m)),
      (e) => setMidi((m) => (m?.path === path ? { path, preview: null, error: errorText(e) } : m)),
    );
  }, [current, midi?.path]);

  const reveal = useCallback((i: number) => {
    const el = listRef.current;
    const { scrollTop: top, viewportH: h } = stateRef.current;
    const next = revealOffset(i, top, h);
    if (next !== top) {
      if (el) el.scrollTop = next;
      setScrollTop(next);
    }
  }, []);

  const move = useCallback(
    (i: number, extend: boolean) => {
      const { visible: vis, anchor: a } = stateRef.current;
      if (vis.length === 0) return;
      const n = Math.min(vis.length - 1, Math.max(0, i));
      setCursor(n);
      reveal(n);
      if (extend) {
        const [lo, hi] = a <= n ? [a, n] : [n, a];
        setSelection(new Set(vis.slice(lo, hi + 1).map((e) => e.path)));
        return;
      }
      setAnchor(n);
      setSelection(new Set([vis[n]!.path]));
      if (vis[n]!.kind === 'audio') preview.play(vis[n]!);
      else if (preview.playingPath) preview.stop();
    },
    [reveal, preview],
  );

  const openEntry = useCallback(
    (e: SampleEntry | null) => {
      if (!e) return;
      if (e.kind === 'folder') void navigate(e.path);
      else if (e.kind === 'audio') preview.play(e);
    },
    [navigate, preview],
  );

  const goParent = useCallback(() => {
    const d = dirRef.current;
    const p = d ? parentPath(d) : null;
    if (d && p) void navigate(p, { select: d });
  }, [navigate]);

  const goBack = useCallback(() => {
    setHistory((h) => {
      if (h.length === 0) return h;
      const prev = h[h.length - 1]!;
      void navigate(prev, { back: true, select: dirRef.current });
      return h.slice(0, -1);
    });
  }, [navigate]);

  const selectAllFiles = useCallback(() => {
    setSelection(
      new Set(stateRef.current.visible.filter((e) => e.kind !== 'folder').map((e) => e.path)),
    );
  }, []);

  const handlers = useRef<RowHandlers>({ click: () => {}, dbl: () => {}, drag: () => [] });
  handlers.current = {
    click(i, e) {
      listRef.current?.focus({ preventScroll: true });
      const vis = stateRef.current.visible;
      const entry = vis[i];
      if (!entry) return;
      if (e.shiftKey) {
        setCursor(i);
        const a = stateRef.current.anchor;
        const [lo, hi] = a <= i ? [a, i] : [i, a];
        setSelection(new Set(vis.slice(lo, hi + 1).map((x) => x.path)));
      } else if (e.ctrlKey || e.metaKey) {
        setCursor(i);
        setAnchor(i);
        setSelection((s) => {
          const n = new Set(s);
          if (n.has(entry.path)) n.delete(entry.path);
          else n.add(entry.path);
          return n;
        });
      } else {
        setCursor(i);
        setAnchor(i);
        setSelection(new Set([entry.path]));
        if (entry.kind === 'audio') preview.play(entry);
      }
    },
    dbl(i) {
      const e = stateRef.current.visible[i];
      if (e?.kind === 'folder') void navigate(e.path);
    },
    drag(i) {
      const { visible: vis, selection: sel } = stateRef.current;
      const e = vis[i];
      if (!e) return [];
      if (sel.has(e.path) && sel.size > 1)
        return vis.filter((x) => sel.has(x.path)).map((x) => x.path);
      return [e.path];
    },
  };

  const onKey = (e: ReactKeyboardEvent) => {
    e.stopPropagation();
    const target = e.target as HTMLElement;
    const inText = target instanceof HTMLInputElement && target.type !== 'range';
    const onSlider = target instanceof HTMLInputElement && target.type === 'range';
    const mod = e.ctrlKey || e.metaKey;
    const page = Math.max(1, Math.floor(viewportH / ROW_H) - 1);
    if (
      onSlider &&
      [
        'ArrowLeft',
        'ArrowRight',
        'ArrowUp',
        'ArrowDown',
        'Home',
        'End',
        'PageUp',
        'PageDown',
      ].includes(e.key)
    )
      return;
    const handled = (f: () => void) => {
      e.preventDefault();
      f();
    };
    switch (e.key) {
      case 'ArrowDown':
        return handled(() => move(cursor + 1, e.shiftKey));
      case 'ArrowUp':
        return handled(() => move(cursor - 1, e.shiftKey));
      case 'PageDown':
        return handled(() => move(cursor + page, e.shiftKey));
      case 'PageUp':
        return handled(() => move(cursor - page, e.shiftKey));
      case 'Home':
        if (!inText) handled(() => move(0, e.shiftKey));
        return;
      case 'End':
        if (!inText) handled(() => move(count - 1, e.shiftKey));
        return;
      case 'Enter':
        return handled(() => {
          if (inText) listRef.current?.focus({ preventScroll: true });
          openEntry(current);
        });
      case 'Backspace':
        if (!inText) handled(() => (e.altKey ? goBack() : goParent()));
        return;
      case 'ArrowLeft':
        if (e.altKey) handled(goBack);
        return;
      case ' ':
        if (inText) return;
        return handled(() => {
          if (preview.playingPath) preview.stop();
          else if (current?.kind === 'audio') preview.play(current);
        });
      case 'Escape':
        return handled(() => {
          if (inText && query !== '') setQuery('');
          else closeBrowser();
        });
    }
    if (mod && (e.key === 'a' || e.key === 'A') && !inText) return handled(selectAllFiles);
    if (mod && (e.key === 'f' || e.key === 'F'))
      return handled(() => {
        searchRef.current?.focus();
        searchRef.current?.select();
      });
    if (e.key === 'l' && !inText && !e.ctrlKey) preview.toggleLoop();
  };

  // A key that reaches the page while the drawer is open lost its way: bring it to the list.
  const onKeyRef = useRef(onKey);
  onKeyRef.current = onKey;
  useEffect(() => {
    if (!open) return;
    const onBody = (e: KeyboardEvent) => {
      if (e.target !== document.body) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        closeBrowser();
        return;
      }
      const list = listRef.current;
      if (!list) return;
      list.focus({ preventScroll: true });
      onKeyRef.current({
        ...e,
        key: e.key,
        shiftKey: e.shiftKey,
        altKey: e.altKey,
        ctrlKey: e.ctrlKey,
        metaKey: e.metaKey,
        target: list,
        preventDefault: () => e.preventDefault(),
        stopPropagation: () => e.stopPropagation(),
      } as unknown as ReactKeyboardEvent);
    };
    window.addEventListener('keydown', onBody);
    return () => window.removeEventListener('keydown', onBody);
  }, [open]);

  const favourites = settings?.sampleFavorites ?? [];
  const pinned = dir !== null && favourites.some((f) => samePath(f, dir));
  const togglePin = () => {
    if (dir === null) return;
    const favs = latest.current?.sampleFavorites ?? [];
    save({
      sampleFavorites: pinned ? favs.filter((f) => !samePath(f, dir)) : [...favs, dir],
    });
  };

  const counts = useMemo(() => {
    const c = { audio: 0, midi: 0, preset: 0, files: 0 };
    for (const e of listing) {
      if (e.kind !== 'folder') {
        c[e.kind]++;
        c.files++;
      }
    }
    return c;
  }, [listing]);

  const sendSet = useMemo(() => {
    const chosen = visible.filter((e) => selection.has(e.path));
    if (chosen.length > 0) return chosen;
    return current && current.kind !== 'folder' ? [current] : [];
  }, [visible, selection, current]);
  const sendBytes = sendSet.reduce((n, e) => n + (e.kind === 'folder' ? 0 : e.size), 0);

  const guest = session.kind === 'guest' ? session : null;
  const sendReason = !guest
    ? translate('samples.send.needGuest')
    : guest.status !== 'connected'
      ? translate('samples.send.connecting')
      : !guest.canSendFiles
        ? translate('samples.send.disabled')
        : null;

  const itemsText =
    count === listing.length
      ? formats.num(count)
      : `${formats.num(count)} / ${formats.num(listing.length)}`;
  const status = loading
    ? translate('samples.loading')
    : `${translate('samples.items', { n: itemsText, count: listing.length })} · ${translate('samples.files', { count: counts.files })}`;

  const crumbs = dir ? shownCrumbs(pathCrumbs(dir)) : [];
  const curMeta = current ? loader.lookup(current.path) : undefined;
  const playingCurrent = current !== null && samePath(preview.playingPath, current.path);
  const midiInfo = current?.kind === 'midi' && midi?.path === current.path ? midi : null;

  return (
    <div className="flex h-full min-h-0 text-fg" onKeyDown={onKey}>
      <style>{`@keyframes kt-sample-bars{0%{transform:scaleY(.3)}25%{transform:scaleY(1)}50%{transform:scaleY(.45)}75%{transform:scaleY(.85)}100%{transform:scaleY(.3)}}`}</style>
      <aside className="flex w-[200px] shrink-0 flex-col gap-3 border-r border-line p-3">
        <div className="flex items-center gap-2 text-[13px] font-medium">
          <Library size={15} aria-hidden />
          {translate('samples.title')}
        </div>
        <section>
          <div className="mb-1 text-[10px] uppercase tracking-wide text-faint">
            {translate('samples.places.label')}
          </div>
          {places.map((p, i) => (
            <SideItem
              key={`${p.path}-${i}`}
              active={samePath(p.path, dir)}
              title={p.path}
              icon={<PlaceIcon id={p.id} />}
              label={placeLabel(p)}
              onClick={() => void navigate(p.path)}
            />
          ))}
        </section>
        <section className="min-h-0 flex-1 overflow-auto">
          <div className="mb-1 text-[10px] uppercase tracking-wide text-faint">
            {translate('samples.favorites.label')}
            {favourites.length > 0 && ` ${favourites.length}`}
          </div>
          {favourites.length === 0 && (
            <p className="text-[11px] text-faint">{translate('samples.favorites.none')}</p>
          )}
          {favourites.map((f, i) => {
            const name = baseName(f);
            return (
              <SideItem
                key={`${f}-${i}`}
                active={samePath(f, dir)}
                title={f}
                icon={<Star size={14} aria-hidden className="shrink-0" />}
                label={name}
                onClick={() => void navigate(f)}
                extra={
                  <button
                    type="button"
                    aria-label={translate('samples.favorites.removeOne', { name })}
                    onClick={() =>
                      save({
                        sampleFavorites: (latest.current?.sampleFavorites ?? []).filter(
                          (x) => x !== f,
                        ),
                      })
                    }
                    className="absolute right-1 top-1/2 -translate-y-1/2 opacity-0 focus-visible:opacity-100 group-hover:opacity-100"
                  >
                    <X size={12} aria-hidden />
                  </button>
                }
              />
            );
          })}
        </section>
        <dl className="grid grid-cols-[auto_1fr] gap-x-2 gap-y-0.5 text-[10px] text-faint [@media(max-height:640px)]:hidden">
          <dt className="font-mono">↑ ↓</dt>
          <dd>{translate('samples.keys.listen')}</dd>
          <dt className="font-mono">{translate('common.keys.Space')}</dt>
          <dd>{translate('samples.keys.play')}</dd>
          <dt className="font-mono">{translate('common.keys.Enter')}</dt>
          <dd>{translate('samples.keys.open')}</dd>
          <dt className="font-mono">⌫</dt>
          <dd>{translate('samples.keys.parent')}</dd>
          <dt className="font-mono">L</dt>
          <dd>{translate('samples.keys.loop')}</dd>
        </dl>
      </aside>
      <div className="flex min-w-0 flex-1 flex-col">
        <div className="flex h-11 shrink-0 items-center gap-1 border-b border-line px-2">
          <IconButton
            label={translate('samples.nav.back')}
            disabled={history.length === 0}
            onClick={goBack}
          >
            <ArrowLeft size={14} aria-hidden />
          </IconButton>
          <IconButton
            label={translate('samples.nav.parent')}
            disabled={dir === null || parentPath(dir) === null}
            onClick={goParent}
          >
            <ArrowUp size={14} aria-hidden />
          </IconButton>
          <nav
            aria-label={translate('samples.nav.path')}
            className="flex min-w-0 flex-1 items-center gap-1 rounded-[4px] bg-sunken px-2 py-1 text-[12px] shadow-well"
          >
            {crumbs.map((c, i) => (
              <span key={i} className="flex min-w-0 items-center gap-1">
                {i > 0 && <span className="text-faint">/</span>}
                {c === null ? (
                  <span className="text-faint">…</span>
                ) : (
                  <button
                    type="button"
                    title={c.path}
                    onClick={() => void navigate(c.path)}
                    className={cx(
                      'truncate',
                      i === crumbs.length - 1 ? 'font-medium text-fg' : 'text-muted',
                    )}
                  >
                    {c.label}
                  </button>
                )}
              </span>
            ))}
            <span className="flex-1" />
            <button
              type="button"
              aria-label={translate(pinned ? 'samples.favorites.remove' : 'samples.favorites.pin')}
              aria-pressed={pinned}
              onClick={togglePin}
              className={pinned ? 'text-accent' : 'text-faint'}
            >
              <Star size={14} aria-hidden fill={pinned ? 'currentColor' : 'none'} />
            </button>
          </nav>
          <div className="relative flex items-center">
            <input
              ref={searchRef}
              type="text"
              value={query}
              spellCheck={false}
              aria-label={translate('samples.nav.search')}
              placeholder={translate('samples.nav.searchPlaceholder')}
              onChange={(e) => {
                setQuery(e.currentTarget.value);
                setCursor(0);
                setAnchor(0);
                setScrollTop(0);
                if (listRef.current) listRef.current.scrollTop = 0;
              }}
              className="h-7 w-[220px] rounded-[4px] bg-sunken px-2 pr-12 text-[12px] shadow-well outline-none"
            />
            {query !== '' ? (
              <button
                type="button"
                aria-label={translate('samples.nav.clearSearch')}
                onClick={() => {
                  setQuery('');
                  searchRef.current?.focus();
                }}
                className="absolute right-1 text-faint"
              >
                <X size={12} aria-hidden />
              </button>
            ) : (
              <span className="pointer-events-none absolute right-2 font-mono text-[10px] text-faint">
                Ctrl F
              </span>
            )}
          </div>
          <IconButton label={translate('common.actions.close')} onClick={closeBrowser}>
            <X size={14} aria-hidden />
          </IconButton>
        </div>
        <div className="flex h-10 shrink-0 items-center gap-3 px-3">
          <SegmentedControl<KindFilter>
            size="sm"
            label={translate('samples.filter.label')}
            value={filter}
            onChange={setFilter}
            options={(['all', 'audio', 'midi', 'preset'] as const).map((k) => ({
              value: k,
              label:
                k === 'all' ? (
                  translate('samples.filter.all')
                ) : (
                  <>
                    {translate(`samples.filter.${k}`)}{' '}
                    <span className={counts[k] === 0 ? 'opacity-40' : 'text-faint'}>
                      {counts[k]}
                    </span>
                  </>
                ),
            }))}
          />
          <span className="ml-auto font-mono text-[11px] text-faint" data-testid="samples-status">
            {status}
          </span>
        </div>
        <ListHeader
          sort={sort}
          onSort={(c: SortColumn) =>
            setSort((s) => (s.column === c ? { ...s, desc: !s.desc } : { column: c, desc: false }))
          }
        />
        <div
          ref={listRef}
          role="listbox"
          aria-multiselectable
          aria-label={translate('samples.list')}
          tabIndex={0}
          className="relative min-h-0 flex-1 overflow-auto outline-none"
          onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
        >
          <div style={{ height: count * ROW_H }} className="relative">
            {visible.slice(from, to).map((entry, k) => {
              const i = from + k;
              return (
                <SampleRow
                  key={entry.path}
                  entry={entry}
                  index={i}
                  sel={selection.has(entry.path)}
                  isCur={current !== null && i === Math.min(cursor, count - 1)}
                  playing={samePath(preview.playingPath, entry.path)}
                  meta={entry.kind === 'audio' ? loader.lookup(entry.path) : undefined}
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
        <div className="flex h-[200px] shrink-0 gap-3 border-t border-line p-3 [@media(max-height:640px)]:h-[164px]">
          <div className="flex w-[280px] shrink-0 flex-col gap-1" data-testid="sample-detail">
            {current ? (
              <>
                <div className="text-[10px] uppercase tracking-wide text-faint">
                  {current.kind === 'folder'
                    ? translate('samples.kind.folder')
                    : translate(`samples.kind.${current.kind}`, { ext: current.ext.toUpperCase() })}
                </div>
                <div className="truncate text-[14px] font-medium" title={current.name}>
                  {current.name}
                </div>
                <div className="text-[11px] text-muted">
                  {current.kind === 'folder'
                    ? translate('samples.detail.enterToOpen')
                    : current.kind === 'audio'
                      ? curMeta
                        ? audioDetailLine(curMeta)
                        : curMeta === null
                          ? translate('samples.detail.unreadable')
                          : translate('samples.detail.analysing')
                      : current.kind === 'midi'
                        ? midiInfo?.preview
                          ? translate('samples.detail.midiInfo', {
                              notes: midiInfo.preview.notes.length,
                              bars: formats.num(midiInfo.preview.lengthBeats / 4, 2),
                            })
                          : translate('samples.detail.midi')
                        : formatSize(current.size)}
                </div>
                {current.kind !== 'folder' && (
                  <div className="mt-1 flex flex-wrap gap-1.5">
                    {current.kind === 'preset' ? (
                      <>
                        <StatTile
                          label={translate('samples.cols.format')}
                          value={current.ext.toUpperCase()}
                        />
                        <SizeTile bytes={current.size} />
                      </>
                    ) : (
                      <>
                        <StatTile
                          label={translate('samples.cols.bpm')}
                          value={current.bpm === null ? null : String(current.bpm)}
                        />
                        <StatTile
                          label={translate('samples.cols.key')}
                          value={current.key}
                          unit={camelotKey(current.key) ?? undefined}
                        />
                        {current.kind === 'audio' && curMeta && curMeta.peak > 0 && (
                          <StatTile
                            label={translate('samples.cols.peak')}
                            value={decibelText(curMeta.peak).replace(' dB', '')}
                            unit="dB"
                          />
                        )}
                        {current.kind === 'midi' && <SizeTile bytes={current.size} />}
                      </>
                    )}
                  </div>
                )}
              </>
            ) : (
              <p className="text-[12px] text-faint">{translate('samples.empty.noSelection')}</p>
            )}
          </div>
          <div className="min-w-0 flex-1">
            {current?.kind === 'audio' && curMeta ? (
              <PreviewDeck
                entry={current}
                meta={curMeta}
                playing={playingCurrent}
                clock={preview.clock}
                looping={preview.looping}
                volume={preview.volume}
                onPlay={() => preview.play(current)}
                onStop={preview.stop}
                onSeek={(f) => (playingCurrent ? preview.seek(f) : preview.play(current, f))}
                onLoop={preview.toggleLoop}
                onVolume={preview.setVolume}
              />
            ) : (
              <div className="flex h-full items-center justify-center rounded-[4px] bg-sunken text-center text-[12px] text-faint shadow-well">
                {current?.kind === 'midi' ? (
                  midiInfo?.preview ? (
                    <PianoRoll midi={midiInfo.preview} />
                  ) : (
                    (midiInfo?.error ?? null)
                  )
                ) : current?.kind === 'audio' ? (
                  translate(
                    curMeta === null ? 'samples.detail.unreadable' : 'samples.detail.analysing',
                  )
                ) : current?.kind === 'preset' ? (
                  translate('samples.detail.noPresetPreview')
                ) : current?.kind === 'folder' ? (
                  <Folder size={28} aria-hidden className="opacity-40" />
                ) : null}
              </div>
            )}
          </div>
        </div>
        <footer className="flex h-12 shrink-0 items-center gap-3 border-t border-line px-3 text-[12px]">
          <span className="text-faint">{translate('samples.selection.label')}</span>
          {sendSet.length > 1 ? (
            <>
              <span>{translate('samples.selection.count', { count: sendSet.length })}</span>
              <span className="font-mono text-faint">{formatSize(sendBytes)}</span>
              <Button
                size="xs"
                variant="ghost"
                onClick={() => setSelection(current ? new Set([current.path]) : new Set())}
              >
                {translate('samples.selection.clear')}
              </Button>
            </>
          ) : sendSet.length === 1 ? (
            <>
              <span className="truncate">{sendSet[0]!.name}</span>
              <span className="font-mono text-faint">{formatSize(sendBytes)}</span>
            </>
          ) : (
            <span>—</span>
          )}
          <span className="flex-1" />
          <span className="text-[11px] text-faint max-[1000px]:hidden">
            {sendReason ?? translate('samples.dragToVideo')}
          </span>
          <Button
            size="sm"
            variant="outline"
            disabled={dir === null}
            onClick={() => dir && void run(() => invoke('open_path', { path: dir }))}
          >
            {translate('samples.send.reveal')}
          </Button>
          <Button
            size="sm"
            disabled={sendReason !== null || sendSet.length === 0}
            title={sendReason ?? undefined}
            onClick={() => {
              const paths = sendSet.map((e) => e.path);
              void run(
                () => invoke('guest_send_files', { paths }),
                sendSet.length === 1
                  ? translate('samples.send.sentOne', { name: sendSet[0]!.name })
                  : translate('samples.send.sentMany', { count: sendSet.length }),
              );
            }}
          >
            {translate('samples.send.action')}
            {sendSet.length > 1 && ` ${sendSet.length}`}
          </Button>
        </footer>
      </div>
    </div>
  );
}

function SizeTile({ bytes }: { bytes: number }) {
  const [value, unit] = splitNumberUnit(formatSize(bytes));
  return <StatTile label={translate('samples.cols.size')} value={value} unit={unit} />;
}
