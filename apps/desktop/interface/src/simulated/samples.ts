// The demonstration sample library of the simulated back end: invented folders and files whose
// sizes, dates and waveforms follow from a hash of their names, so every run shows the same.
import { baseName, demoMachine } from './demoMachine';

export function nameHash(name: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < name.length; i++) {
    h ^= name.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function seededRandom(seed: number): () => number {
  let s = seed >>> 0 || 1;
  return () => {
    const a = Math.imul(s ^ (s >>> 15), 0x85ebca6b);
    const b = Math.imul(s ^ (s >>> 13), 0xc2b2ae35);
    s = (a ^ b) >>> 0;
    return s / 2 ** 32;
  };
}

const AUDIO = [
  'wav',
  'wave',
  'aif',
  'aiff',
  'aifc',
  'flac',
  'mp3',
  'ogg',
  'oga',
  'opus',
  'm4a',
  'wv',
  'caf',
  'w64',
  'rf64',
];
const MIDI = ['mid', 'midi', 'smf'];
const PRESETS = [
  'fxp',
  'fxb',
  'vstpreset',
  'nmsv',
  'vital',
  'vitalbank',
  'h2p',
  'syx',
  'nki',
  'nkm',
  'sfz',
  'sf2',
  'bwpreset',
  'bwclip',
  'bwcurve',
  'multisample',
  'bwscene',
  'adg',
  'adv',
  'alc',
  'agr',
  'ams',
  'amxd',
  'fst',
];

export function kindOf(name: string): 'folder' | 'audio' | 'midi' | 'preset' | null {
  const dot = name.lastIndexOf('.');
  if (dot < 0) return 'folder';
  const ext = name.slice(dot + 1).toLowerCase();
  if (AUDIO.includes(ext)) return 'audio';
  if (MIDI.includes(ext)) return 'midi';
  if (PRESETS.includes(ext)) return 'preset';
  return null;
}

export function isAcceptedFile(name: string): boolean {
  const k = kindOf(name);
  return k !== null && k !== 'folder';
}

function range(n: number, f: (i: number) => string): string[] {
  return Array.from({ length: n }, (_, i) => f(i + 1));
}

const pad = (i: number) => String(i).padStart(2, '0');

// Stands for the machine's own installer name in a listing.
const INSTALLER = '\0installer';

// The home folder's content, by path under it; the machine gives the root and the separator.
const HOME_TREE: [string[], string[]][] = [
  [[], ['Music', 'Documents', 'Desktop', 'Downloads']],
  [['Music'], ['Kits', 'Loops', 'MIDI', 'Presets', 'One Shots', 'Big Library', 'notes.txt']],
  [
    ['Music', 'Kits'],
    ['Kicks', 'Snares', 'Hats', 'Percussion'],
  ],
  [['Music', 'Kits', 'Kicks'], range(12, (i) => `Kick ${pad(i)}.wav`)],
  [['Music', 'Kits', 'Snares'], range(10, (i) => `Snare ${pad(i)}.wav`)],
  [['Music', 'Kits', 'Hats'], range(10, (i) => `Hat ${i % 2 ? 'Closed' : 'Open'} ${pad(i)}.wav`)],
  [['Music', 'Kits', 'Percussion'], range(8, (i) => `Perc ${pad(i)}.aif`)],
  [
    ['Music', 'Loops'],
    range(
      48,
      (i) =>
        `Groove ${pad(i)} ${90 + ((i * 7) % 60)} bpm ${'ACDEFGB'[i % 7]}${i % 2 ? 'm' : ''}.wav`,
    ),
  ],
  [['Music', 'MIDI'], range(12, (i) => `Chords ${pad(i)} ${'CDEFGAB'[i % 7]}m.mid`)],
  [
    ['Music', 'Presets'],
    ['Bass Growl.fxp', 'Pad Nuit.vital', 'Keys Soft.vstpreset', 'Lead Vif.h2p'],
  ],
  [['Music', 'One Shots'], range(20, (i) => `Shot ${pad(i)}.flac`)],
  [['Music', 'Big Library'], range(10_000, (i) => `Sample ${String(i).padStart(5, '0')}.wav`)],
  [['Documents'], ['Projets']],
  [['Documents', 'Projets'], []],
  [['Desktop'], ['Bounce final.wav']],
  [['Downloads'], ['Pack Gratuit', INSTALLER]],
  [['Downloads', 'Pack Gratuit'], range(6, (i) => `Vocal Chop ${pad(i)}.wav`)],
];

function places() {
  const m = demoMachine();
  return [
    { id: 'music', label: 'Musique', path: m.join(m.home, 'Music') },
    { id: 'documents', label: 'Documents', path: m.join(m.home, 'Documents') },
    { id: 'desktop', label: 'Bureau', path: m.join(m.home, 'Desktop') },
    { id: 'downloads', label: 'Téléchargements', path: m.join(m.home, 'Downloads') },
    ...m.drives.map((d) => ({ id: 'drive', ...d })),
  ];
}

function listing(dir: string): string[] | undefined {
  const m = demoMachine();
  const bare = dir.length > 1 ? dir.replace(/[\\/]$/, '') : dir;
  const drive = m.driveTree[dir] ?? m.driveTree[bare];
  if (drive) return drive;
  const found = HOME_TREE.find(([under]) => m.join(m.home, ...under) === bare);
  if (!found) return undefined;
  const names = found[1];
  return names.map((n) => (n === INSTALLER ? m.installer : n));
}

export interface PreviewState {
  path: string | null;
  positionS: number;
  durationS: number;
  playing: boolean;
  looping: boolean;
  volume: number;
  loading: boolean;
  error: string | null;
}

export type SampleFailure = { code: string; message: string };

/**
 * A file's length: loops that name a tempo last a whole number of bars at it, as exported
 * loops do; other files a length that follows from their name.
 */
export function durationOf(name: string): number {
  const { bpm } = guessKeyAndTempo(name);
  const h = nameHash(name);
  if (bpm) return (1 + (h % 4)) * 4 * (60 / bpm);
  return Math.round((0.4 + (h % 1160) / 100) * 100) / 100;
}

export class SimulatedSampleLibrary {
  calls: { command: string; args: Record<string, unknown> }[] = [];
  preview: PreviewState = {
    path: null,
    positionS: 0,
    durationS: 0,
    playing: false,
    looping: false,
    volume: 0.8,
    loading: false,
    error: null,
  };
  private startedAt = 0;
  private startFrom = 0;

  places() {
    return places();
  }

  list(dir: string) {
    const names = listing(dir);
    if (!names)
      throw {
        code: 'samples',
        message: "dossier illisible (ce n'est pas un dossier)",
      } satisfies SampleFailure;
    const collator = new Intl.Collator('fr', { numeric: true, sensitivity: 'base' });
    return names
      .filter((n) => kindOf(n) !== null && !n.startsWith('.') && !n.startsWith('$'))
      .map((name) => this.entry(demoMachine().join(dir, name), name))
      .sort((a, b) =>
        (a.kind === 'folder') === (b.kind === 'folder')
          ? collator.compare(a.name, b.name)
          : a.kind === 'folder'
            ? -1
            : 1,
      );
  }

  private entry(path: string, name: string) {
    const kind = kindOf(name)!;
    const h = nameHash(name);
    const ext = kind === 'folder' ? '' : name.slice(name.lastIndexOf('.') + 1).toLowerCase();
    const size =
      kind === 'folder'
        ? 0
        : kind === 'midi'
          ? 800 + (h % 4000)
          : kind === 'preset'
            ? 20000 + (h % 400000)
            : 60000 + (h % 9000000);
    const guess =
      kind === 'audio' || kind === 'midi' ? guessKeyAndTempo(name) : { key: null, bpm: null };
    return {
      name,
      path,
      kind,
      ext,
      size,
      modified: kind === 'folder' ? null : 1760000000000 - (h % (90 * 86_400_000)),
      bpm: guess.bpm,
      key: guess.key,
    };
  }

  meta(paths: string[]) {
    return paths.slice(0, 64).map((path) => {
      const name = baseName(path);
      if (kindOf(name) !== 'audio') return { path, meta: null, error: 'format non reconnu' };
      const rand = seededRandom(nameHash(name));
      const peaks: [number, number][] = [];
      let peak = 0;
      for (let i = 0; i < 512; i++) {
        const env = Math.exp(-i / 140);
        const hi = Math.round(127 * env * (0.3 + 0.7 * rand()));
        const lo = -Math.round(127 * env * (0.3 + 0.7 * rand()));
        peaks.push([lo, hi]);
        peak = Math.max(peak, hi / 127, -lo / 127);
      }
      return {
        path,
        meta: {
          durationS: durationOf(name),
          sampleRate: rand() < 0.5 ? 44100 : 48000,
          channels: rand() < 0.3 ? 1 : 2,
          bits: 24,
          codec: 'pcm_s24le',
          peak,
          peaks,
        },
        error: null,
      };
    });
  }

  play(path: string, from = 0, looping = false): PreviewState {
    const name = baseName(path);
    if (kindOf(name) !== 'audio')
      throw { code: 'samples', message: 'format non reconnu' } satisfies SampleFailure;
    const duration = durationOf(name);
    this.preview = {
      ...this.preview,
      path,
      durationS: duration,
      playing: true,
      looping,
      loading: false,
      error: null,
    };
    this.startFrom = Math.min(1, Math.max(0, from)) * duration;
    this.startedAt = Date.now();
    return this.state();
  }

  state(): PreviewState {
    const p = this.preview;
    if (!p.playing || !p.path) return { ...p, positionS: 0 };
    let pos = this.startFrom + (Date.now() - this.startedAt) / 1000;
    if (pos >= p.durationS) {
      if (p.looping) pos %= p.durationS;
      else {
        this.preview = { ...p, playing: false, positionS: 0 };
        return { ...this.preview };
      }
    }
    return { ...p, positionS: pos };
  }

  stop(): void {
    this.preview = { ...this.preview, playing: false, positionS: 0 };
  }

  seek(fraction: number): void {
    if (!this.preview.path) return;
    this.startFrom = Math.min(1, Math.max(0, fraction)) * this.preview.durationS;
    this.startedAt = Date.now();
    this.preview = { ...this.preview, playing: true };
  }

  midi(path: string) {
    const name = baseName(path);
    if (kindOf(name) !== 'midi')
      throw { code: 'samples', message: 'format non reconnu' } satisfies SampleFailure;
    const rand = seededRandom(nameHash(path));
    // Four bars of chords: three notes a bar around the root the name gives.
    const root = 48 + (('CDEFGAB'.indexOf(guessKeyAndTempo(name).key?.[0] ?? 'C') * 2) % 12);
    const notes = [];
    for (let bar = 0; bar < 4; bar++) {
      const base = root + [0, 5, 7, 3][bar]!;
      for (const step of [0, 3, 7])
        notes.push({
          start: bar * 4,
          len: 3.5,
          pitch: base + step,
          vel: 70 + Math.floor(rand() * 40),
        });
      notes.push({
        start: bar * 4 + 2,
        len: 1,
        pitch: base + 12,
        vel: 50 + Math.floor(rand() * 30),
      });
    }
    return { tracks: 1, lengthBeats: 16, bpm: 120, notes, truncated: false };
  }
}

/** Key and tempo as a file name tells them, such as "Groove 01 124 bpm Am.wav". */
export function guessKeyAndTempo(fileName: string): { key: string | null; bpm: number | null } {
  const base = fileName.replace(/\.[^.]*$/, '');
  const tokens = base.split(/[^A-Za-z0-9#♯]+/).filter(Boolean);
  let key: string | null = null;
  for (let i = 0; i < tokens.length && key === null; i++) {
    const m = /^([A-Ga-g])([#♯b]?)(m|min|minor|maj|major)?$/.exec(tokens[i]!);
    if (!m) continue;
    const next = (tokens[i + 1] ?? '').toLowerCase();
    const accidental = m[2] === '♯' ? '#' : (m[2] ?? '');
    const quality = (m[3] ?? '').toLowerCase();
    if (!accidental && !quality && next !== 'minor' && next !== 'major') continue;
    const minor =
      (quality.startsWith('m') && !quality.startsWith('maj')) || next === 'minor' || next === 'min';
    key = m[1]!.toUpperCase() + accidental + (minor ? 'm' : '');
  }
  const explicit = /(?:^|[^0-9])([0-9]{2,3}) ?bpm/i.exec(base);
  let bpm: number | null = explicit ? Number(explicit[1]) : null;
  if (bpm === null && (key !== null || /loop|groove|beat/i.test(base))) {
    const t = tokens.find((x) => /^[0-9]{2,3}$/.test(x) && Number(x) >= 60 && Number(x) <= 200);
    bpm = t ? Number(t) : null;
  }
  return { key, bpm };
}
