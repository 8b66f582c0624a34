// The sample browser drawer: places and favourites, folder navigation with history, the
// filtered list, the detail panel with the deck or piano roll, and the send footer. The state is
// owned here; each of those parts is a component of its own beside this one.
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
import { errorText, formats, translate, useLanguage } from '../i18n/runtime';
import { closeBrowser, useSampleBrowser } from '../store/sampleBrowser';
import type { Settings } from '../types/settings';
import { IconButton } from '../ui/Button';
import { X } from '../ui/icons';
import { Sheet } from '../ui/Modal';
import { ListHeader, SampleListView, type RowHandlers } from './SampleList';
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
import { parentPath, samePath } from './paths';
import { PathBar } from './PathBar';
import { PlacesPanel } from './PlacesPanel';
import { SampleDetail } from './SampleDetail';
import { FilterBar, SearchField } from './SearchFilter';
import { SendFooter } from './SendFooter';
import { useBrowserPreview } from './browserPreview';
import { onBrowserKey } from './browserKeys';
import type { MidiPreview, SampleEntry, SamplePlace } from './types';

const LAST_DIR_SAVE_MS = 700;
const META_SETTLE_MS = 60;

export { placeLabel } from './PlacesPanel';
export { audioDetailLine, camelotKey, splitNumberUnit } from './SampleDetail';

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
  const { settings, saveSettings, toast } = app;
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

  const onKey = (e: ReactKeyboardEvent) =>
    onBrowserKey(e, {
      cursor,
      count,
      viewportH,
      current,
      query,
      preview,
      move,
      openEntry,
      goBack,
      goParent,
      selectAllFiles,
      setQuery,
      focusList: () => listRef.current?.focus({ preventScroll: true }),
      focusSearch: () => {
        searchRef.current?.focus();
        searchRef.current?.select();
      },
    });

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
  const unpin = (f: string) =>
    save({
      sampleFavorites: (latest.current?.sampleFavorites ?? []).filter((x) => x !== f),
    });

  const onQuery = (value: string) => {
    setQuery(value);
    setCursor(0);
    setAnchor(0);
    setScrollTop(0);
    if (listRef.current) listRef.current.scrollTop = 0;
  };
  const clearSearch = () => {
    setQuery('');
    searchRef.current?.focus();
  };
  const clearSelection = () => setSelection(current ? new Set([current.path]) : new Set());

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

  const itemsText =
    count === listing.length
      ? formats.num(count)
      : `${formats.num(count)} / ${formats.num(listing.length)}`;
  const status = loading
    ? translate('samples.loading')
    : `${translate('samples.items', { n: itemsText, count: listing.length })} · ${translate('samples.files', { count: counts.files })}`;

  const curMeta = current ? loader.lookup(current.path) : undefined;
  const playingCurrent = current !== null && samePath(preview.playingPath, current.path);
  const midiInfo = current?.kind === 'midi' && midi?.path === current.path ? midi : null;

  return (
    <div className="flex h-full min-h-0 text-fg" onKeyDown={onKey}>
      <style>{`@keyframes kt-sample-bars{0%{transform:scaleY(.3)}25%{transform:scaleY(1)}50%{transform:scaleY(.45)}75%{transform:scaleY(.85)}100%{transform:scaleY(.3)}}`}</style>
      <PlacesPanel
        places={places}
        dir={dir}
        favourites={favourites}
        navigate={navigate}
        unpin={unpin}
      />
      <div className="flex min-w-0 flex-1 flex-col">
        <div className="flex h-11 shrink-0 items-center gap-1 border-b border-line px-2">
          <PathBar
            history={history}
            dir={dir}
            goBack={goBack}
            goParent={goParent}
            navigate={navigate}
            pinned={pinned}
            togglePin={togglePin}
          />
          <SearchField
            query={query}
            searchRef={searchRef}
            onQuery={onQuery}
            onClear={clearSearch}
          />
          <IconButton label={translate('common.actions.close')} onClick={closeBrowser}>
            <X size={14} aria-hidden />
          </IconButton>
        </div>
        <FilterBar filter={filter} setFilter={setFilter} counts={counts} status={status} />
        <ListHeader
          sort={sort}
          onSort={(c: SortColumn) =>
            setSort((s) => (s.column === c ? { ...s, desc: !s.desc } : { column: c, desc: false }))
          }
        />
        <SampleListView
          listRef={listRef}
          rows={visible.slice(from, to)}
          from={from}
          count={count}
          current={current}
          cursor={cursor}
          selection={selection}
          playingPath={preview.playingPath}
          lookup={loader.lookup}
          handlers={handlers}
          loading={loading}
          error={error}
          query={query}
          onScroll={setScrollTop}
        />
        <SampleDetail
          current={current}
          curMeta={curMeta}
          midiInfo={midiInfo}
          playingCurrent={playingCurrent}
          preview={preview}
        />
        <SendFooter sendSet={sendSet} dir={dir} onClear={clearSelection} />
      </div>
    </div>
  );
}
