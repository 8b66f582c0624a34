// @vitest-environment jsdom
import { act, fireEvent, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetBackendForTests } from '../../src/bridge/backend';
import { setLanguage } from '../../src/i18n/runtime';
import { HostScreen } from '../../src/screens/HostScreen';
import {
  ReceivedFiles,
  displayOrder,
  keyTarget,
  stripLevels,
} from '../../src/screens/ReceivedFiles';
import { formatSize } from '../../src/samples/drag';
import type { HostView, ReceivedFile } from '../../src/types/view';
import { busyHostView } from '../support/busyHost';
import { RecordingBackend, show, toasts } from '../support/screens';

setLanguage('en');
beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
afterEach(() => {
  vi.useRealTimers();
  resetBackendForTests(null);
  vi.unstubAllGlobals();
});

/** jsdom has no PointerEvent; a mouse event carries the same fields the gesture reads. */
const move = (x: number, y: number) =>
  window.dispatchEvent(new MouseEvent('pointermove', { buttons: 1, clientX: x, clientY: y }));

const press = (el: Element) =>
  el.dispatchEvent(
    new MouseEvent('pointerdown', { bubbles: true, button: 0, clientX: 0, clientY: 0 }),
  );

let setFiles: (files: ReceivedFile[]) => void = () => {};
function Holder({ first }: { first: ReceivedFile[] }) {
  const [files, set] = useState(first);
  setFiles = set;
  return <ReceivedFiles s={view(files)} />;
}

const tick = (ms = 5) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

function file(name: string, over: Partial<ReceivedFile> = {}): ReceivedFile {
  return {
    name,
    guest: 'Zoë',
    path: '/home/u/Inbox/' + name,
    status: 'stored',
    reason: null,
    size: 1536,
    at: Date.UTC(2026, 0, 2, 9, 5),
    ...over,
  };
}

function view(files: ReceivedFile[]): HostView {
  return { ...busyHostView(), guests: [], joinRequests: [], notices: [], files };
}

const meta = { durationS: 2, peaks: [[-127, 127]] };

/** A back end whose player plays what it is asked and answers metadata for every path. */
function playerBackend(over: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  let playing: string | null = null;
  return new RecordingBackend({
    samples_meta: (a) => (a.paths as string[]).map((path) => ({ path, meta, error: null })),
    preview_play: (a) => {
      playing = String(a.path);
      return { path: playing, positionS: 0, durationS: 2, playing: true, looping: false };
    },
    preview_state: () => ({
      path: playing,
      positionS: 0.1,
      durationS: 2,
      playing: playing !== null,
      looping: false,
    }),
    preview_stop: () => {
      playing = null;
      return null;
    },
    ...over,
  });
}

describe('received files: rules', () => {
  it.each([
    [0, []],
    [3, [2, 1, 0]],
  ])('%s files are shown newest first as %o', (n, order) => {
    expect(displayOrder(n)).toEqual(order);
  });

  it.each([
    ['ArrowDown', null, 3, 0],
    ['ArrowUp', null, 3, 0],
    ['ArrowDown', 2, 3, 2],
    ['ArrowUp', 0, 3, 0],
    ['ArrowUp', 2, 3, 1],
    ['Home', 2, 3, 0],
    ['End', 0, 3, 2],
    ['ArrowDown', null, 0, null],
    ['a', 1, 3, null],
  ])('%s from %s of %s rows goes to %s', (key, sel, rows, target) => {
    expect(keyTarget(key, sel, rows)).toBe(target);
  });

  it.each([
    [1023, '1,023 byte'],
    [1536, '2 kB'],
    [5_452_595, '5.2 MB'],
  ])('%s bytes read %s', (b, text) => {
    expect(formatSize(b)).toBe(text);
  });

  it('a waveform is flat until its peaks are known, then follows the louder side', () => {
    expect(stripLevels(null, 4)).toEqual([0, 0, 0, 0]);
    const peaks: [number, number][] = [
      [-127, 0],
      [0, 0],
      [-10, 64],
      [0, 127],
    ];
    expect(stripLevels(peaks, 2)).toEqual([1, 1]);
    expect(stripLevels(peaks, 4).map((v) => Math.round(v * 100))).toEqual([100, 0, 50, 100]);
  });
});

describe('received files card', () => {
  it('is shown only with files; rows are newest first with size, time and sender', async () => {
    const r = await show(<HostScreen view={view([])} />, playerBackend());
    expect(document.querySelector('[data-card="received"]')).toBeNull();
    r.unmount();
    await show(
      <HostScreen view={view([file('a.wav'), file('b.mid', { status: 'dropped', size: null })])} />,
      playerBackend(),
    );
    const rows = screen.getAllByRole('option');
    expect(rows.map((o) => o.textContent)).toEqual([
      expect.stringMatching(/^b\.midZoë · dropped\d\d:\d\d$/),
      expect.stringMatching(/^a\.wavZoë2 kB\d\d:\d\d$/),
    ]);
    expect(rows[1]!.title).toBe('/home/u/Inbox/a.wav');
  });

  it('a refused audio file: struck through, Refused, no waveform, no actions, not draggable', async () => {
    const b = playerBackend();
    const refused = file('take.wav', { status: 'failed', reason: 'Type de fichier non autorisé.' });
    await show(<ReceivedFiles s={view([file('ok.wav'), refused])} />, b);
    const row = screen.getAllByRole('option')[0]!;
    expect(row.textContent).toContain('Refused');
    expect(row.querySelector('.line-through')).not.toBeNull();
    expect(row.querySelector('[data-wave]')).toBeNull();
    expect(within(row).queryAllByRole('button')).toEqual([]);
    expect(row.title).not.toContain('non autorisé');
    press(row);
    move(10, 0);
    expect(b.sent('start_file_drag')).toEqual([]);
    // Activating it only stops a running preview: first start the other one.
    fireEvent.click(screen.getAllByRole('option')[1]!);
    await tick();
    fireEvent.click(row);
    await tick();
    expect(b.calls.filter(([c]) => c.startsWith('preview_p'))).toEqual([
      ['preview_play', { path: '/home/u/Inbox/ok.wav', from: 0, looping: false }],
    ]);
    expect(b.sent('preview_stop')).toHaveLength(1);
  });

  it('TAKE.WAV is audio with a waveform; take.m4a is not and only stops the preview', async () => {
    const b = playerBackend();
    await show(<ReceivedFiles s={view([file('TAKE.WAV'), file('take.m4a')])} />, b);
    await tick();
    const [m4a, wav] = screen.getAllByRole('option');
    expect(wav!.querySelector('[data-wave]')).not.toBeNull();
    expect(m4a!.querySelector('[data-wave]')).toBeNull();
    expect(b.sent('samples_meta')).toEqual([{ paths: ['/home/u/Inbox/TAKE.WAV'] }]);
    fireEvent.click(m4a!);
    await tick();
    expect(b.sent('preview_play')).toEqual([]);
    expect(b.sent('preview_stop')).toEqual([]);
  });

  it('Down with no selection plays the newest; Enter on the playing row stops it', async () => {
    const b = playerBackend();
    await show(<ReceivedFiles s={view([file('old.wav'), file('new.wav')])} />, b);
    const list = screen.getByRole('listbox', { name: 'Received files' });
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    await tick();
    expect(b.sent('preview_play')).toEqual([
      { path: '/home/u/Inbox/new.wav', from: 0, looping: false },
    ]);
    const rows = screen.getAllByRole('option');
    expect(rows[0]!.getAttribute('aria-selected')).toBe('true');
    expect(within(rows[0]!).getByRole('img', { name: 'Playing' })).toBeTruthy();
    fireEvent.keyDown(list, { key: 'Enter' });
    await tick();
    expect(b.sent('preview_stop')).toHaveLength(1);
    expect(within(rows[0]!).queryByRole('img', { name: 'Playing' })).toBeNull();
    fireEvent.keyDown(list, { key: 'End' });
    await tick();
    expect(b.sent('preview_play').map((a) => a.path)).toEqual([
      '/home/u/Inbox/new.wav',
      '/home/u/Inbox/old.wav',
    ]);
  });

  it('a path differing only in slashes and case counts as playing', async () => {
    const b = playerBackend({
      preview_play: () => ({
        path: 'c:/inbox/take.wav',
        positionS: 0,
        durationS: 2,
        playing: true,
        looping: false,
      }),
    });
    await show(<ReceivedFiles s={view([file('Take.wav', { path: 'C:\\Inbox\\Take.wav' })])} />, b);
    fireEvent.click(screen.getByRole('option'));
    await tick();
    expect(screen.getByRole('img', { name: 'Playing' })).toBeTruthy();
  });

  it('a failed play shows the catalogue toast', async () => {
    const b = playerBackend({
      preview_play: () => {
        throw { code: 'io', message: 'boom' };
      },
    });
    await show(<ReceivedFiles s={view([file('a.wav')])} />, b);
    fireEvent.click(screen.getByRole('option'));
    await tick();
    expect(toasts()).toEqual([expect.stringMatching(/^bad:Playback failed: /)]);
  });

  it('an answer that comes after a new file is dropped, and the next round asks again', async () => {
    const answers: ((v: unknown) => void)[] = [];
    const b = new RecordingBackend({
      samples_meta: () => new Promise((resolve) => answers.push(resolve)),
    });
    await show(<Holder first={[file('a.wav')]} />, b);
    act(() => setFiles([file('a.wav'), file('b.wav')]));
    await tick();
    expect(b.sent('samples_meta')).toEqual([
      { paths: ['/home/u/Inbox/a.wav'] },
      { paths: ['/home/u/Inbox/a.wav', '/home/u/Inbox/b.wav'] },
    ]);
    await act(async () => answers[0]!([{ path: '/home/u/Inbox/a.wav', meta }]));
    await tick();
    expect(b.sent('samples_meta')).toHaveLength(2);
    await act(async () =>
      answers[1]!([
        { path: '/home/u/Inbox/a.wav', meta },
        { path: '/home/u/Inbox/b.wav', meta: null },
      ]),
    );
    await tick();
    expect(b.sent('samples_meta')).toHaveLength(2);
  });

  it.each([
    [true, 'ok:Path copied.'],
    [false, 'bad:Could not copy.'],
  ])(
    'copy path with the clipboard granting %s shows %s; reveal and drag',
    async (granted, toast) => {
      const writeText = vi.fn(() =>
        granted ? Promise.resolve() : Promise.reject(new Error('no')),
      );
      vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
      const b = playerBackend();
      await show(<ReceivedFiles s={view([file('a.wav')])} />, b);
      const row = screen.getByRole('option');
      fireEvent.click(within(row).getByRole('button', { name: 'Copy path' }));
      fireEvent.click(within(row).getByRole('button', { name: 'Show in Explorer' }));
      await tick();
      expect(writeText).toHaveBeenCalledWith('/home/u/Inbox/a.wav');
      expect(toasts()).toEqual([toast]);
      expect(b.sent('reveal_path')).toEqual([{ path: '/home/u/Inbox/a.wav' }]);
      // Neither button selects or plays.
      expect(row.getAttribute('aria-selected')).toBe('false');
      expect(b.sent('preview_play')).toEqual([]);
      press(row);
      move(3, 2);
      expect(b.sent('start_file_drag')).toEqual([]);
      move(3, 3);
      expect(b.sent('start_file_drag')).toEqual([{ paths: ['/home/u/Inbox/a.wav'] }]);
    },
  );

  it('stops the preview when the card goes', async () => {
    const b = playerBackend();
    const r = await show(<ReceivedFiles s={view([file('a.wav')])} />, b);
    r.unmount();
    expect(b.sent('preview_stop')).toHaveLength(1);
  });
});
