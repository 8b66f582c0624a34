import { describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../src/i18n/runtime';
import {
  MetaLoader,
  formatDuration,
  revealOffset,
  rowWindow,
  visibleList,
  type KindFilter,
  type Sort,
} from '../../src/samples/list';
import { baseName, parentPath, pathCrumbs, samePath, shownCrumbs } from '../../src/samples/paths';
import type { AudioMeta, MetaItem, SampleEntry } from '../../src/samples/types';

setLanguage('en');

function entry(name: string, over: Partial<SampleEntry> = {}): SampleEntry {
  const dot = name.lastIndexOf('.');
  const ext = dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
  const kind =
    dot < 0 ? 'folder' : ext === 'mid' ? 'midi' : ext === 'fxp' ? 'preset' : ('audio' as const);
  return {
    name,
    path: 'D:\\s\\' + name,
    kind,
    ext,
    size: kind === 'folder' ? 0 : 1000,
    modified: null,
    bpm: null,
    key: null,
    ...over,
  };
}

const none = () => undefined;
const byName: Sort = { column: 'name', desc: false };
const names = (l: SampleEntry[]) => l.map((e) => e.name);

describe('visible list', () => {
  const listing = [
    entry('Kick 909.wav'),
    entry('808 Kick Tight.wav'),
    entry('Loops'),
    entry('Chords.mid'),
    entry('Bass.fxp'),
    entry('Drums'),
  ];

  it.each<[string, KindFilter, string[]]>([
    ['', 'all', ['Drums', 'Loops', '808 Kick Tight.wav', 'Bass.fxp', 'Chords.mid', 'Kick 909.wav']],
    ['kick 808', 'all', ['808 Kick Tight.wav']],
    [
      '   ',
      'all',
      ['Drums', 'Loops', '808 Kick Tight.wav', 'Bass.fxp', 'Chords.mid', 'Kick 909.wav'],
    ],
    ['', 'midi', ['Drums', 'Loops', 'Chords.mid']],
    ['KICK', 'audio', ['808 Kick Tight.wav', 'Kick 909.wav']],
  ])('query %j with filter %s', (query, filter, want) => {
    expect(names(visibleList(listing, query, filter, byName, none))).toEqual(want);
  });

  it('sorts by BPM descending with folders first and files without BPM last', () => {
    const l = [
      entry('b.wav', { bpm: 120 }),
      entry('a.wav', { bpm: 120 }),
      entry('c.wav', { bpm: null }),
      entry('Zed'),
      entry('d.wav', { bpm: 140 }),
      entry('Alpha'),
    ];
    expect(names(visibleList(l, '', 'all', { column: 'bpm', desc: true }, none))).toEqual([
      'Alpha',
      'Zed',
      'd.wav',
      'a.wav',
      'b.wav',
      'c.wav',
    ]);
    expect(names(visibleList(l, '', 'all', { column: 'bpm', desc: false }, none))).toEqual([
      'Alpha',
      'Zed',
      'a.wav',
      'b.wav',
      'd.wav',
      'c.wav',
    ]);
  });

  it('sorts by duration with files not yet described after all others', () => {
    const meta = new Map([
      ['D:\\s\\long.wav', { durationS: 9 } as AudioMeta],
      ['D:\\s\\short.wav', { durationS: 1 } as AudioMeta],
    ]);
    const l = [entry('unknown.wav'), entry('long.wav'), entry('short.wav')];
    const sorted = visibleList(l, '', 'all', { column: 'duration', desc: false }, (p) =>
      meta.get(p),
    );
    expect(names(sorted)).toEqual(['short.wav', 'long.wav', 'unknown.wav']);
  });

  it('compares digit runs as numbers and ignores case', () => {
    const l = [entry('kick 10.wav'), entry('Kick 9.wav'), entry('kick 1.wav')];
    expect(names(visibleList(l, '', 'all', byName, none))).toEqual([
      'kick 1.wav',
      'Kick 9.wav',
      'kick 10.wav',
    ]);
  });
});

describe('virtual rows', () => {
  it.each([
    [0, 400, 5000, 0, 20],
    [150_000, 400, 5000, 4994, 5000],
    [75_000, 400, 5000, 2494, 2520],
    [0, 400, 3, 0, 3],
    [0, 400, 0, 0, 0],
  ])('scroll %i in %i px of %i rows: rows %i…%i', (top, h, count, from, to) => {
    expect(rowWindow(top, h, count)).toEqual({ from, to });
  });

  it.each([
    [10, 0, 400, 0],
    [20, 0, 400, 600 + 30 - 400],
    [2, 300, 400, 60],
  ])('revealing row %i from %i', (i, top, h, want) => {
    expect(revealOffset(i, top, h)).toBe(want);
  });
});

describe('formats', () => {
  it.each([
    [null, ''],
    [NaN, ''],
    [2.5, '2.50 s'],
    [12.5, '12.5 s'],
    [12, '12 s'],
    [65.4, '1:05'],
  ])('duration %s', (s, want) => {
    expect(formatDuration(s)).toBe(want);
  });
});

describe('paths', () => {
  it.each([
    ['C:\\Music', 'C:\\'],
    ['C:\\', null],
    ['C:', null],
    ['/', null],
    ['/home/a', '/home'],
    ['/home', '/'],
    ['D:/a/b/', 'D:/a'],
    ['D:/a', 'D:/'],
    ['loose', null],
  ])('parent of %s', (p, want) => {
    expect(parentPath(p)).toBe(want);
  });

  it('crumbs of a deep path show the first, a gap and the last three', () => {
    const crumbs = pathCrumbs('D:\\a\\b\\c\\d\\e');
    expect(crumbs.map((c) => c.path)).toEqual([
      'D:\\',
      'D:\\a',
      'D:\\a\\b',
      'D:\\a\\b\\c',
      'D:\\a\\b\\c\\d',
      'D:\\a\\b\\c\\d\\e',
    ]);
    expect(shownCrumbs(crumbs).map((c) => c?.label ?? '…')).toEqual(['D:', '…', 'c', 'd', 'e']);
    expect(pathCrumbs('/home/me').map((c) => c.path)).toEqual(['/home', '/home/me']);
  });

  it('compares paths without case, slash direction or trailing separators', () => {
    expect(samePath('C:\\Music\\', 'c:/music')).toBe(true);
    expect(samePath('C:\\Music', 'C:\\Musics')).toBe(false);
    expect(samePath(null, 'a')).toBe(false);
    expect(baseName('C:\\Music\\Kits\\')).toBe('Kits');
    expect(baseName('/')).toBe('/');
  });
});

describe('metadata loading', () => {
  const paths = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `p${from + i}`);
  const meta = { durationS: 1, peaks: [] } as unknown as AudioMeta;

  it('asks in batches of 16 with at most two requests out, and each path once', async () => {
    const pending: { paths: string[]; resolve: (v: MetaItem[]) => void }[] = [];
    const ask = vi.fn(
      (p: string[]) => new Promise<MetaItem[]>((resolve) => pending.push({ paths: p, resolve })),
    );
    const loader = new MetaLoader(() => {}, ask);
    loader.request(paths(40));
    expect(pending.map((r) => r.paths.length)).toEqual([16, 16]);
    pending[0]!.resolve(pending[0]!.paths.map((path) => ({ path, meta })));
    await Promise.resolve();
    await Promise.resolve();
    expect(pending.map((r) => r.paths.length)).toEqual([16, 16, 8]);
    expect(loader.version).toBe(1);
    expect(loader.lookup('p0')).toBe(meta);
    // A path already described is not asked again.
    loader.request(paths(4));
    expect(pending).toHaveLength(3);
  });

  it('marks every path of a failed request unreadable', async () => {
    const loader = new MetaLoader(
      () => {},
      () => Promise.reject(new Error('x')),
    );
    loader.request(['a', 'b']);
    await new Promise((r) => setTimeout(r, 0));
    expect(loader.lookup('a')).toBeNull();
    expect(loader.lookup('b')).toBeNull();
    expect(loader.lookup('c')).toBeUndefined();
  });
});
