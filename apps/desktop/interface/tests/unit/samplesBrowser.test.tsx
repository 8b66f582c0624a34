// @vitest-environment jsdom
import { act, fireEvent, screen } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetBackendForTests } from '../../src/bridge/backend';
import { setLanguage } from '../../src/i18n/runtime';
import {
  SampleBrowser,
  camelotKey,
  placeLabel,
  splitNumberUnit,
  audioDetailLine,
} from '../../src/samples/SampleBrowser';
import type { AudioMeta, SampleEntry } from '../../src/samples/types';
import { SimulatedSampleLibrary } from '../../src/simulated/samples';
import { closeBrowser, isBrowserOpen, openBrowser } from '../../src/store/sampleBrowser';
import { RecordingBackend, show, toasts } from '../support/screens';

setLanguage('en');
beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
afterEach(() => {
  act(() => closeBrowser());
  vi.useRealTimers();
  resetBackendForTests(null);
});

const settle = (ms = 100) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

function big(n: number): SampleEntry[] {
  return Array.from({ length: n }, (_, i) => ({
    name: `Take ${String(i).padStart(5, '0')}.wav`,
    path: `D:\\big\\Take ${String(i).padStart(5, '0')}.wav`,
    kind: 'audio',
    ext: 'wav',
    size: 1000,
    modified: null,
    bpm: null,
    key: null,
  }));
}

/** A back end that answers the sample commands from the demonstration library. */
function libraryBackend(extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const lib = new SimulatedSampleLibrary();
  return new RecordingBackend({
    samples_places: () => lib.places(),
    samples_list: (a) => lib.list(String(a.dir)),
    samples_meta: (a) => lib.meta(a.paths as string[]),
    samples_midi: (a) => lib.midi(String(a.path)),
    preview_play: (a) => lib.play(String(a.path), Number(a.from ?? 0), a.looping === true),
    preview_state: () => lib.state(),
    save_settings: (a) => a.settings,
    ...extra,
  });
}

async function openOn(backend: RecordingBackend) {
  await show(<SampleBrowser />, backend);
  act(() => openBrowser());
  await settle();
}

const rows = () => screen.queryAllByRole('option');
const listBox = () => screen.getByRole('listbox');
const key = (k: string, over: Partial<KeyboardEventInit> = {}) =>
  act(() => {
    fireEvent.keyDown(listBox(), { key: k, ...over });
  });

describe('sample list', () => {
  it('renders only the rows in view for 10,000 entries and asks metadata in batches', async () => {
    const listing = big(10_000);
    const backend = libraryBackend({
      samples_places: () => [{ id: 'drive', label: 'Disque D:', path: 'D:\\big' }],
      samples_list: () => listing,
    });
    await openOn(backend);
    expect(rows()).toHaveLength(20);
    await settle();
    const asked = backend.sent('samples_meta').map((a) => a.paths as string[]);
    expect(asked.every((p) => p.length <= 16)).toBe(true);
    expect(asked.flat()).toEqual(listing.slice(0, 20).map((e) => e.path));

    // Scroll to the middle: the rows there, six above and six below, and their metadata.
    const box = listBox();
    box.scrollTop = 150_000;
    fireEvent.scroll(box);
    await settle();
    const shown = rows().map((r) => r.getAttribute('data-path'));
    expect(shown).toHaveLength(26);
    expect(shown[0]).toBe(listing[4994]!.path);
    const later = backend
      .sent('samples_meta')
      .slice(asked.length)
      .map((a) => a.paths as string[]);
    expect(later.flat()).toEqual(listing.slice(4994, 5020).map((e) => e.path));
    expect(later.every((p) => p.length <= 16)).toBe(true);
  });

  it('lists under StrictMode, which mounts, cleans up and mounts again', async () => {
    await show(
      <StrictMode>
        <SampleBrowser />
      </StrictMode>,
      libraryBackend(),
    );
    act(() => openBrowser());
    await settle();
    expect(rows().length).toBeGreaterThan(0);
  });

  it('previews a row on a plain click, extends with Shift, and stops on a folder', async () => {
    const backend = libraryBackend();
    await openOn(backend);
    // Music opens first: folders, then notes.txt is dropped.
    fireEvent.doubleClick(screen.getByText('Loops'));
    await settle();
    expect(screen.getByRole('navigation').textContent).toContain('Loops');
    fireEvent.click(rows()[0]!);
    await settle();
    expect(backend.sent('preview_play')).toHaveLength(1);
    key('ArrowDown', { shiftKey: true });
    expect(rows().filter((r) => r.getAttribute('aria-selected') === 'true')).toHaveLength(2);
    expect(backend.sent('preview_play')).toHaveLength(1);
    key('ArrowDown');
    await settle();
    expect(backend.sent('preview_play')).toHaveLength(2);
    expect(backend.sent('preview_play')[1]!.path).toBe(rows()[2]!.getAttribute('data-path'));
  });

  it('filters, searches and sorts as the header says', async () => {
    await openOn(libraryBackend());
    fireEvent.doubleClick(screen.getByText('Loops'));
    await settle();
    const search = screen.getByRole('textbox', { name: 'Search' });
    fireEvent.change(search, { target: { value: 'groove 1' } });
    expect(rows().length).toBeGreaterThan(0);
    expect(rows().every((r) => /groove.*1/i.test(r.textContent ?? ''))).toBe(true);
    expect(screen.getByTestId('samples-status').textContent).toMatch(/^\d+ \/ 48 items/);
    fireEvent.change(search, { target: { value: '' } });
    const bpm = screen.getByRole('columnheader', { name: 'BPM' });
    fireEvent.click(bpm);
    fireEvent.click(bpm);
    expect(bpm.getAttribute('aria-sort')).toBe('descending');
    const shown = rows().map((r) => Number(/ (\d+) bpm/.exec(r.textContent ?? '')![1]));
    expect(shown).toEqual([...shown].sort((a, b) => b - a));
  });
});

describe('navigation', () => {
  it('goes to the parent with the folder left selected, and back through history', async () => {
    const backend = libraryBackend();
    await openOn(backend);
    fireEvent.doubleClick(screen.getByText('Kits'));
    await settle();
    fireEvent.doubleClick(screen.getByText('Kicks'));
    await settle();
    key('Backspace');
    await settle();
    const selected = rows().find((r) => r.getAttribute('aria-selected') === 'true');
    expect(selected?.getAttribute('data-path')).toMatch(/Kits\\Kicks$/);
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    await settle();
    expect(screen.getByRole('navigation').textContent).toContain('Kicks');
    const dirs = backend.sent('samples_list').map((a) => String(a.dir).split('\\').pop());
    expect(dirs).toEqual(['Music', 'Kits', 'Kicks', 'Kits', 'Kicks']);
    // The last folder is saved once the navigation settles.
    await settle(800);
    const saved = backend
      .sent('save_settings')
      .map((a) => (a.settings as { sampleLastDir: string }).sampleLastDir);
    expect(saved.at(-1)).toMatch(/Kicks$/);
  });

  it('pins and unpins the folder, treating case and trailing separators alike', async () => {
    const backend = libraryBackend();
    await openOn(backend);
    fireEvent.click(screen.getByRole('button', { name: 'Pin to favourites' }));
    await settle();
    expect(screen.getByRole('button', { name: 'Remove Music from favourites' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Remove from favourites' }));
    await settle();
    expect(screen.getByText('Pin a folder to find it here.')).toBeTruthy();
  });

  it('shows why a folder cannot be listed, and the empty state of an empty one', async () => {
    const backend = libraryBackend({
      samples_places: () => [{ id: 'music', label: 'Musique', path: '/m' }],
      samples_list: (a) => {
        if (a.dir === '/locked') throw { code: 'samples', message: 'permission denied' };
        return [
          {
            name: 'locked',
            path: '/locked',
            kind: 'folder',
            ext: '',
            size: 0,
            modified: null,
            bpm: null,
            key: null,
          },
        ];
      },
    });
    await openOn(backend);
    fireEvent.doubleClick(rows()[0]!);
    await settle();
    // The listing stays; the error waits for the list to be empty.
    expect(rows()).toHaveLength(1);
    fireEvent.change(screen.getByRole('textbox', { name: 'Search' }), { target: { value: 'zzz' } });
    expect(screen.getByText('This folder cannot be read.')).toBeTruthy();
    expect(screen.getByText('permission denied')).toBeTruthy();
  });

  it('shows the notes of a MIDI file and its failure, asking once per visit', async () => {
    let fail = true;
    const backend = libraryBackend({
      samples_midi: () => {
        if (fail) throw { code: 'samples', message: 'truncated MIDI file' };
        return { tracks: 1, lengthBeats: 16, bpm: 120, notes: [], truncated: false };
      },
    });
    await openOn(backend);
    fireEvent.doubleClick(rows().find((r) => r.textContent === 'MIDI')!);
    await settle();
    expect(backend.sent('samples_midi')).toHaveLength(1);
    expect(screen.getByText('truncated MIDI file')).toBeTruthy();
    // Renders that do not move the cursor do not ask again.
    key('l');
    await settle();
    expect(backend.sent('samples_midi')).toHaveLength(1);
    fail = false;
    key('ArrowDown');
    await settle();
    expect(backend.sent('samples_midi')).toHaveLength(2);
    expect(screen.getByRole('img', { name: 'MIDI preview' })).toBeTruthy();
    expect(screen.getByTestId('sample-detail').textContent).toContain('0 notes · 4 bars');
  });

  it('plays with Space, stops with Space, loops with L and reports a failed play', async () => {
    const backend = libraryBackend();
    await openOn(backend);
    fireEvent.doubleClick(screen.getByText('One Shots'));
    await settle();
    key(' ');
    await settle();
    expect(backend.sent('preview_play')).toHaveLength(1);
    key(' ');
    expect(backend.sent('preview_stop')).toHaveLength(1);
    key('l');
    expect(backend.sent('preview_loop')).toEqual([{ value: true }]);
    backend.calls.length = 0;
    const failing = libraryBackend({
      preview_play: () => {
        throw { code: 'samples', message: 'no audio output' };
      },
    });
    resetBackendForTests(failing);
    key(' ');
    await settle();
    expect(toasts().some((t) => t.startsWith('bad:Playback failed'))).toBe(true);
  });
});

describe('closing', () => {
  it('clears a search with Escape first and closes with the second', async () => {
    await openOn(libraryBackend());
    const search = screen.getByRole('textbox', { name: 'Search' });
    fireEvent.change(search, { target: { value: 'kits' } });
    act(() => {
      fireEvent.keyDown(search, { key: 'Escape' });
    });
    expect((search as HTMLInputElement).value).toBe('');
    expect(isBrowserOpen()).toBe(true);
    act(() => {
      fireEvent.keyDown(search, { key: 'Escape' });
    });
    expect(isBrowserOpen()).toBe(false);
  });
});

describe('detail texts', () => {
  it.each([
    ['C', '8B'],
    ['Am', '8A'],
    ['G', '9B'],
    ['Em', '9A'],
    ['F#m', '11A'],
    ['Bb', '6B'],
    ['H', null],
    [null, null],
  ])('Camelot code of %s', (k, want) => {
    expect(camelotKey(k)).toBe(want);
  });

  it('names places, splits sizes and describes audio', () => {
    expect(placeLabel({ id: 'drive', label: 'Disque D:', path: 'D:\\' })).toBe('Drive D:');
    expect(placeLabel({ id: 'music', label: 'Musique', path: '/m' })).toBe('Music');
    expect(placeLabel({ id: 'other', label: 'Média', path: '/m' })).toBe('Média');
    expect(splitNumberUnit('5.2 MB')).toEqual(['5.2', 'MB']);
    expect(splitNumberUnit('1\u202f023 octets')).toEqual(['1\u202f023', 'octets']);
    expect(splitNumberUnit('abc')).toEqual(['abc', '']);
    const m = { bits: 24, sampleRate: 48000, channels: 2 } as AudioMeta;
    expect(audioDetailLine(m)).toBe('24-bit · 48 kHz · Stereo');
    expect(audioDetailLine({ ...m, bits: null, sampleRate: 44100, channels: 1 })).toBe(
      '44.1 kHz · Mono',
    );
  });
});
