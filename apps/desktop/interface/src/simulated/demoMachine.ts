// The computer the simulated back end pretends to run on, as the platform the page runs on would
// show it: its folders, devices and ports. A user trying the interface on Linux never reads a
// drive letter or a Windows device name, and on Windows never a home folder under /home.
import { currentPlatform } from '../i18n/runtime';
import type { Platform } from '../i18n/platform';

export interface DemoMachine {
  home: string;
  /** Joins names onto a folder with this platform's separator. */
  join: (dir: string, ...names: string[]) => string;
  /** The drives or mounted file systems the sample browser offers, with their first listings. */
  drives: { label: string; path: string }[];
  driveTree: Record<string, string[]>;
  inbox: string;
  downloads: string;
  logs: string;
  report: string;
  pluginFolder: string;
  midiInputs: string[];
  midiOutputs: string[];
  audioOutputs: string[];
  dawProcess: string;
  /** A downloaded file the sample browser must leave out. */
  installer: string;
}

function joiner(sep: string) {
  return (dir: string, ...names: string[]) =>
    names.reduce((out, name) => (out.endsWith(sep) ? out + name : out + sep + name), dir);
}

const textures = Array.from(
  { length: 6 },
  (_, i) => `Texture ${String(i + 1).padStart(2, '0')}.wav`,
);

function windows(): DemoMachine {
  const join = joiner('\\');
  const home = 'C:\\Users\\demo';
  const documents = join(home, 'Documents');
  return {
    home,
    join,
    drives: [
      { label: 'Disque C:', path: 'C:\\' },
      { label: 'Disque D:', path: 'D:\\' },
    ],
    driveTree: {
      'C:\\': ['Users'],
      'C:\\Users': ['demo'],
      'D:\\': ['Samples'],
      'D:\\Samples': textures,
    },
    inbox: join(documents, 'Kestrune', 'Inbox'),
    downloads: join(documents, 'Kestrune', 'Reçus'),
    logs: join(home, 'AppData', 'Roaming', 'app.kestrune.desktop', 'logs'),
    report: join(documents, 'kestrune-rapport-2026-01-01_12-00.zip'),
    pluginFolder: 'C:\\Program Files\\Common Files\\VST3',
    midiInputs: ['Arturia KeyStep 37', 'loopMIDI Port'],
    midiOutputs: ['Microsoft GS Wavetable Synth', 'loopMIDI Port'],
    audioOutputs: ['Haut-parleurs (Realtek)', 'Focusrite USB Audio'],
    dawProcess: 'Bitwig Studio.exe',
    installer: 'Setup.exe',
  };
}

function linux(): DemoMachine {
  const join = joiner('/');
  const home = '/home/demo';
  const documents = join(home, 'Documents');
  const stick = '/media/demo/Samples';
  return {
    home,
    join,
    // As the native side names mounted file systems.
    drives: [
      { label: 'Disque /', path: '/' },
      { label: 'Disque ' + stick, path: stick },
    ],
    driveTree: {
      '/': ['home', 'media'],
      '/home': ['demo'],
      '/media': ['demo'],
      '/media/demo': ['Samples'],
      [stick]: textures,
    },
    inbox: join(documents, 'Kestrune', 'Inbox'),
    downloads: join(documents, 'Kestrune', 'Reçus'),
    logs: join(home, '.local', 'state', 'Kestrune', 'logs'),
    report: join(documents, 'kestrune-rapport-2026-01-01_12-00.zip'),
    pluginFolder: join(home, '.vst3'),
    midiInputs: ['Arturia KeyStep 37 MIDI 1', 'Midi Through Port-0'],
    midiOutputs: ['Arturia KeyStep 37 MIDI 1', 'Midi Through Port-0'],
    audioOutputs: ['Audio interne Stéréo analogique', 'Focusrite USB Audio'],
    dawProcess: 'bitwig-studio',
    installer: 'setup.sh',
  };
}

const machines: Partial<Record<Platform, DemoMachine>> = {};

/** The machine of the platform the page runs on now. */
export function demoMachine(): DemoMachine {
  const p = currentPlatform();
  return (machines[p] ??= p === 'linux' ? linux() : windows());
}

/** The last name of a path written with either separator. */
export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/')) + 1);
}
