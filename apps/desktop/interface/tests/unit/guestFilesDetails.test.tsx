// @vitest-environment jsdom
import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetBackendForTests } from '../../src/bridge/backend';
import { setLanguage } from '../../src/i18n/runtime';
import { GuestScreen } from '../../src/screens/GuestScreen';
import { dawOnList, detailRows } from '../../src/screens/GuestDetails';
import {
  batchPercent,
  isPreviewable,
  progressFill,
  samePath,
  skippedNames,
  transferBarPercent,
  transferPercentText,
} from '../../src/screens/files';
import type { GuestView, LinkStats, Transfer, TransferBatch } from '../../src/types/view';
import { RecordingBackend, guestView, show, toasts } from '../support/screens';

setLanguage('en');
beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
afterEach(() => {
  vi.useRealTimers();
  resetBackendForTests(null);
  setLanguage('en');
});

const tick = () =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(5);
  });

function transfer(id: number, status: Transfer['status'], over: Partial<Transfer> = {}): Transfer {
  return {
    id,
    name: `take-${id}.wav`,
    sent: 0,
    total: 1000,
    status,
    reason: null,
    existing: false,
    ...over,
  };
}

function batch(over: Partial<TransferBatch> = {}): TransferBatch {
  return {
    name: 'Stems',
    files: 4,
    done: 0,
    existing: 0,
    failed: 0,
    cancelled: 0,
    paused: 0,
    active: 4,
    bytesTotal: 4000,
    bytesDone: 1000,
    current: ['kick.wav', 'snare.wav'],
    failures: [],
    ids: [11, 12, 13, 14],
    ...over,
  };
}

describe('file list rules', () => {
  it.each([
    ['TAKE.WAV', '/in/TAKE.WAV', 'stored', true],
    ['take.m4a', '/in/take.m4a', 'stored', false],
    ['mix.Flac', '/in/mix.Flac', 'dropped', true],
    ['mix.aiff', null, 'stored', false],
    ['mix.ogg', '/in/mix.ogg', 'failed', false],
    ['wav', '/in/wav', 'stored', false],
  ])('%s at %s, %s: previewable %s', (name, path, status, expected) => {
    expect(isPreviewable({ name, path, status })).toBe(expected);
  });

  it.each([
    ['C:\\Inbox\\Take.wav', 'c:/inbox/take.WAV', true],
    ['/in/a.wav', '/in/b.wav', false],
    [null, null, false],
  ])('%s and %s are the same path: %s', (a, b, same) => {
    expect(samePath(a, b)).toBe(same);
  });

  it.each([
    [{ bytesDone: 24, bytesTotal: 96, active: 3 }, 25],
    [{ bytesDone: 0, bytesTotal: 0, active: 0 }, 100],
    [{ bytesDone: 0, bytesTotal: 0, active: 2 }, 0],
  ])('batch %o is at %s %%', (b, p) => {
    expect(batchPercent(b)).toBe(p);
  });

  it.each([
    [-5, 2],
    [0, 2],
    [1.5, 2],
    [50, 50],
    [140, 100],
    [NaN, 2],
  ])('a bar at %s %% is filled to %s %%', (p, fill) => {
    expect(progressFill(p)).toBe(fill);
  });

  it.each([
    [{ sent: 0, total: 0 }, '…', 4],
    [{ sent: 333, total: 1000 }, '33', 33.3],
    [{ sent: 1000, total: 1000 }, '100', 100],
  ])('transfer %o reads %s and draws %s %%', (t, text, bar) => {
    expect(transferPercentText(t)).toBe(text);
    expect(transferBarPercent(t)).toBeCloseTo(bar);
  });

  it.each([
    [['a'], 'a'],
    [['a', 'b', 'c', 'd'], 'a, b, c, d'],
    [['a', 'b', 'c', 'd', 'e'], 'a, b, c, d…'],
  ])('skipped %o names %s', (names, text) => {
    expect(skippedNames(names)).toBe(text);
  });
});

describe('guest files card', () => {
  it('is absent without the right to send, and a drop then sends nothing', async () => {
    const b = new RecordingBackend();
    await show(<GuestScreen view={guestView({ canSendFiles: false })} />, b);
    expect(document.querySelector('[data-card="guest-files"]')).toBeNull();
    fireEvent.drop(window, { dataTransfer: { files: [{ name: 'a.wav' }] } });
    expect(b.sent('guest_send_files')).toEqual([]);
  });

  it('lists the last five of six transfers; Cancel all cancels exactly the running ones', async () => {
    const b = new RecordingBackend();
    const transfers = [
      transfer(1, 'sending'),
      transfer(2, 'done'),
      transfer(3, 'queued'),
      transfer(4, 'paused', { sent: 500 }),
      transfer(5, 'failed', { reason: 'Type de fichier non autorisé.' }),
      transfer(6, 'sending', { sent: 250 }),
    ];
    await show(<GuestScreen view={guestView({ transfers })} />, b);
    const rows = document.querySelectorAll('[data-transfer]');
    expect([...rows].map((r) => r.getAttribute('data-transfer'))).toEqual([
      'done',
      'queued',
      'paused',
      'failed',
      'sending',
    ]);
    expect(screen.queryByText('take-1.wav')).toBeNull();
    // A refusal sent in French is shown in the user's language.
    expect(rows[3]!.textContent).not.toContain('non autorisé');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel all' }));
    fireEvent.click(screen.getByRole('button', { name: 'Resume take-4.wav' }));
    fireEvent.click(screen.getByRole('button', { name: 'Pause take-6.wav' }));
    expect(b.calls.filter(([c]) => c.startsWith('guest_'))).toEqual([
      ['guest_cancel_files', { ids: [1, 3, 4, 6] }],
      ['guest_pause_files', { ids: [4], paused: false }],
      ['guest_pause_files', { ids: [6], paused: true }],
    ]);
    expect(rows[4]!.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe(
      '25',
    );
  });

  it('offers Cancel all only with two running transfers', async () => {
    await show(
      <GuestScreen
        view={guestView({ transfers: [transfer(1, 'sending'), transfer(2, 'done')] })}
      />,
      new RecordingBackend(),
    );
    expect(screen.queryByRole('button', { name: 'Cancel all' })).toBeNull();
  });

  it.each([
    [true, true, true],
    [false, true, false],
    [true, false, false],
  ])(
    'insertFile %s and control %s: Insert offered %s',
    async (insertFile, canRequestControl, offered) => {
      const b = new RecordingBackend();
      const v = guestView({ transfers: [transfer(9, 'done', { sent: 1000 })], canRequestControl });
      v.live = v.live && { ...v.live, insertFile };
      await show(<GuestScreen view={v} />, b);
      const insert = screen.queryByRole('button', { name: 'Insert take-9.wav into the DAW' });
      expect(insert !== null).toBe(offered);
      if (insert) {
        fireEvent.click(insert);
        expect(b.sent('guest_insert_file')).toEqual([{ id: 9 }]);
      }
    },
  );

  it.each([
    ['all cancelled', batch({ cancelled: 4, active: 0, bytesDone: 0 }), 'Cancelled', false, false],
    [
      'with failures',
      batch({ done: 2, failed: 2, active: 0, failures: ['Type de fichier non autorisé.', 'x'] }),
      '2 failed',
      true,
      true,
    ],
    ['running', batch(), '1 kB / 4 kB', true, false],
    ['paused', batch({ paused: 4 }), 'Paused', true, false],
  ])('a batch %s: its text, bar and disclosure', async (_, b, text, bar, disclosure) => {
    await show(<GuestScreen view={guestView({ batches: [b] })} />, new RecordingBackend());
    const row = screen.getByRole('listitem', { name: 'Folder Stems' });
    expect(row.textContent).toContain(text);
    expect(row.querySelector('[role="progressbar"]') !== null).toBe(bar);
    expect(row.querySelector('details') !== null).toBe(disclosure);
  });

  it('writes sizes in decimal units', async () => {
    const b = batch({ bytesDone: 500, bytesTotal: 24_000_000 });
    await show(<GuestScreen view={guestView({ batches: [b] })} />, new RecordingBackend());
    expect(screen.getByRole('listitem', { name: 'Folder Stems' }).textContent).toContain(
      '1 kB / 24 MB',
    );
  });

  it('pause and cancel of a batch act on all its files', async () => {
    const b = new RecordingBackend();
    await show(<GuestScreen view={guestView({ batches: [batch({ paused: 4 })] })} />, b);
    fireEvent.click(screen.getByRole('button', { name: 'Resume Stems' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel Stems' }));
    expect(b.calls.filter(([c]) => c.startsWith('guest_'))).toEqual([
      ['guest_pause_files', { ids: [11, 12, 13, 14], paused: false }],
      ['guest_cancel_files', { ids: [11, 12, 13, 14] }],
    ]);
  });

  it('five skipped names show four and an ellipsis; Hide clears them', async () => {
    const b = new RecordingBackend();
    const skipped = ['a.txt', 'b.pdf', 'c.doc', 'd.jpg', 'e.png'];
    await show(<GuestScreen view={guestView({ skipped })} />, b);
    expect(screen.getByText(/5 files skipped/).textContent).toContain(
      'a.txt, b.pdf, c.doc, d.jpg…',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Hide' }));
    expect(b.sent('guest_clear_skipped')).toEqual([{}]);
  });

  it.each([
    ['Files', 'pick_files', ['/a.wav', '/b.mid'], [{ paths: ['/a.wav', '/b.mid'] }]],
    ['Files', 'pick_files', [], []],
    ['Folder', 'pick_folder', '/stems', [{ paths: ['/stems'] }]],
    ['Folder', 'pick_folder', null, []],
    ['Folder', 'pick_folder', new Error('refused'), []],
  ])('%s with %s answering %o sends %o', async (button, command, answer, sent) => {
    const b = new RecordingBackend({
      [command]: () => {
        if (answer instanceof Error) throw answer;
        return answer;
      },
    });
    await show(<GuestScreen view={guestView()} />, b);
    const card = document.querySelector('[data-card="guest-files"]') as HTMLElement;
    fireEvent.click(within(card).getByRole('button', { name: button }));
    await tick();
    expect(b.sent(command)).toHaveLength(1);
    expect(b.sent('guest_send_files')).toEqual(sent);
    expect(toasts()).toEqual([]);
  });
});

const stats: LinkStats = {
  rttMs: 18,
  lossPct: 0,
  jitterMs: 2.25,
  fps: 60,
  videoKbps: 12_345,
  audioKbps: 1411.6,
  audioBufferMs: 20.4,
  audioUnderruns: 0,
  decodeMs: 3,
  relayed: false,
  audioOutputMs: null,
  audioOutput: null,
  audioExclusiveRefused: false,
  midi: null,
  input: null,
  picture: null,
};

describe('link details', () => {
  const values = (st: LinkStats | null) =>
    detailRows(st).map((r) => [r.id, r.value, r.unit ?? '', r.tone ?? '', r.hint ?? '']);

  it('without statistics shows dashes and no units', () => {
    expect(values(null)).toEqual([
      ['jitter', '—', '', '', ''],
      ['video', '—', '', '', ''],
      ['audio', '—', '', '', ''],
      ['buffer', '—', '', '', ''],
      ['decode', '—', '', '', ''],
      ['dropouts', '—', '', '', ''],
    ]);
  });

  it('writes one decimal as exactly one and rounds the others', () => {
    expect(values(stats)).toEqual([
      ['jitter', '2.3', 'ms', '', ''],
      ['video', '12.3', 'Mb/s', '', ''],
      ['audio', '1,412', 'kb/s', '', ''],
      ['buffer', '20', 'ms', '', ''],
      ['decode', '3.0', 'ms', '', ''],
      ['dropouts', '0', '', '', ''],
    ]);
  });

  it('adds output, click, picture and play rows when measured, in order', () => {
    const rows = values({
      ...stats,
      audioUnderruns: 3,
      audioOutput: 'exclusive',
      audioOutputMs: 5,
      audioExclusiveRefused: true,
      input: {
        clickP50Ms: 31.4,
        clickP95Ms: null,
        deliveryP50Ms: null,
        deliveryP99Ms: null,
        repaired: 0,
        skipped: 0,
      },
      picture: {
        videoW: 2560,
        videoH: 1440,
        shownW: 1280,
        shownH: 720,
        scaler: 'fsr',
        sharpening: 'light',
      },
      midi: {
        timing: 'tight',
        targetMs: 12,
        latePct: 1.5,
        p99LateMs: null,
        playMs: 41.6,
        toHostMs: 9.25,
        hostAudioMs: null,
        toGuestMs: 9,
        bufferMs: 20,
        outputMs: 3,
      },
    });
    expect(rows.map((r) => r[0])).toEqual([
      'jitter',
      'video',
      'audio',
      'buffer',
      'output',
      'decode',
      'click',
      'dropouts',
      'received',
      'shown',
      'play',
      'midi',
    ]);
    const by = Object.fromEntries(rows.map((r) => [r[0], r.slice(1)]));
    expect(by.output).toEqual([
      '5.0',
      'ms',
      'warn',
      'Exclusive Exclusive mode refused: shared output in use.',
    ]);
    expect(by.click).toEqual(['31', 'ms', '', '95% of clicks arrive within 31 ms.']);
    expect(by.dropouts).toEqual(['3', '', 'warn', '']);
    expect(by.received).toEqual(['2560×1440', '', '', '']);
    expect(by.shown).toEqual(['1280×720', 'FSR', '', 'Upscaled with FSR, sharpening light.']);
    expect(by.play).toEqual([
      '42',
      'ms',
      '',
      'To host 9.3 · MIDI 12.0 · host 0.0 · back 9.0 · buffer 20.0 · output 3.0',
    ]);
    expect(by.midi).toEqual(['12.0', 'ms', 'warn', '']);
  });

  it.each([
    ['1:1', '1:1', 'Shown pixel for pixel.'],
    ['area', 'Area', 'Scaled down with area averaging.'],
    ['bilinear', 'Bilinear', 'Scaled with bilinear filtering.'],
    ['lanczos', 'lanczos', ''],
  ])('the scaler %s reads %s', (scaler, unit, hint) => {
    const picture = { videoW: 1, videoH: 1, shownW: 1, shownH: 1, scaler, sharpening: 'off' };
    const shown = detailRows({ ...stats, picture } as LinkStats).find((r) => r.id === 'shown')!;
    expect([shown.unit, shown.hint ?? '']).toEqual([unit, hint]);
  });

  it('the card says relayed and shows the picture', async () => {
    const picture = {
      videoW: 1920,
      videoH: 1080,
      shownW: 1920,
      shownH: 1080,
      scaler: '1:1' as const,
      sharpening: 'off' as const,
    };
    await show(
      <GuestScreen view={guestView({ stats: { ...stats, relayed: true, picture } })} />,
      new RecordingBackend(),
    );
    fireEvent.click(screen.getByRole('button', { name: /More/ }));
    await tick();
    const card = document.querySelector('[data-card="details"]') as HTMLElement;
    expect(card.querySelector('[data-picture]')!.textContent).toContain('1920×1080');
    expect(card.querySelector('[data-detail="shown"]')!.getAttribute('title')).toBe(
      'Shown pixel for pixel.',
    );
    expect(within(card).getByText('Via a relay')).toBeTruthy();
    expect(within(card).getByText('Relay')).toBeTruthy();
  });
});

describe('guest display options', () => {
  const displays = [
    { index: 0, name: 'A', width: 2560, height: 1440, primary: true, hasDaw: true },
    { index: 1, name: 'B', width: 1920, height: 1080, primary: false, hasDaw: false },
    { index: 2, name: 'C', width: 1280, height: 1024, primary: false, hasDaw: false },
  ];

  it.each([
    [[{ index: 0, hasDaw: true }, { index: 1 }], '1'],
    [
      [
        { index: 0, hasDaw: true },
        { index: 1, hasDaw: true },
      ],
      null,
    ],
    [[{ index: 0 }, { index: 1 }], null],
    [[{ index: 0 }, { index: 1, hasDaw: true }, { index: 2, hasDaw: true }], '2, 3'],
  ])('DAW on %o names %s', (list, text) => {
    expect(dawOnList(list)).toBe(text);
  });

  async function open(over: Partial<GuestView>) {
    const b = new RecordingBackend();
    await show(<GuestScreen view={guestView({ displays, ...over })} />, b);
    fireEvent.click(screen.getByRole('button', { name: /More/ }));
    await tick();
    return b;
  }

  it('a host that streams one display: the simple row switches with guest_select_display', async () => {
    const b = await open({ multiDisplay: false });
    fireEvent.click(screen.getByRole('radio', { name: '2' }));
    expect(b.sent('guest_select_display')).toEqual([{ index: 1 }]);
    expect(screen.queryByRole('radiogroup', { name: 'Layout' })).toBeNull();
    expect(document.querySelector('[data-display-options]')).toBeNull();
  });

  it('several streamed displays: unavailable ones cannot be chosen and are named', async () => {
    const b = await open({
      multiDisplay: true,
      unavailableDisplays: [2],
      displayMode: 'windows',
      guestMonitors: 2,
    });
    const group = screen.getByRole('radiogroup', { name: 'Display' });
    const radios = within(group).getAllByRole('radio');
    expect(radios.map((r) => r.textContent)).toEqual(['1DAW', '2', '3']);
    expect(radios[0]!.title).toBe('Display 1 · 2560×1440 · DAW');
    expect((radios[2] as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(radios[2]!);
    fireEvent.click(radios[1]!);
    expect(b.sent('guest_show_display')).toEqual([{ index: 1 }]);
    const options = document.querySelector('[data-display-options]')!;
    expect(options.textContent).toContain('DAW on 1');
    expect(options.textContent).toContain(
      'Display 3 cannot be streamed: the host has no free video encoder.',
    );
    expect(options.textContent).toContain('One window per monitor');
    fireEvent.click(screen.getByRole('radio', { name: 'Tabs' }));
    expect(b.sent('guest_set_display_mode')).toEqual([{ mode: 'tabs' }]);
  });

  it.each([
    [1, 'Windows side by side'],
    [undefined, 'Windows side by side'],
  ])('in windows mode with %s monitors the hint is %s', async (guestMonitors, hint) => {
    await open({
      multiDisplay: true,
      displayMode: 'windows',
      guestMonitors: guestMonitors as number,
    });
    expect(document.querySelector('[data-display-options]')!.textContent).toContain(hint);
  });
});
