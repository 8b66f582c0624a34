// @vitest-environment jsdom
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetBackendForTests } from '../../src/bridge/backend';
import { AppProvider } from '../../src/app/AppProvider';
import { InterfaceRoot } from '../../src/app/InterfaceRoot';
import { setLanguage } from '../../src/i18n/runtime';
import { GuestScreen } from '../../src/screens/GuestScreen';
import { HomeScreen } from '../../src/screens/HomeScreen';
import { HostScreen } from '../../src/screens/HostScreen';
import { audioTone, fileRulesSummary, videoText } from '../../src/screens/HostOptions';
import { noteUnavailable } from '../../src/screens/useHistory';
import { factorySettings } from '../../src/types/settings';
import type { GuestView, HostView, SessionView } from '../../src/types/view';
import { busyHostView } from '../support/busyHost';
import { RecordingBackend, guestView, show, toasts } from '../support/screens';

setLanguage('en');

function hostView(over: Partial<HostView> = {}): HostView {
  return { ...busyHostView(), guests: [], joinRequests: [], notices: [], files: [], ...over };
}

beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
afterEach(() => {
  vi.useRealTimers();
  resetBackendForTests(null);
  vi.unstubAllGlobals();
});

describe('host invitation', () => {
  it.each([
    ['a granted clipboard shows Copied for 1.6 s', true],
    ['a refused clipboard shows a failure toast and never Copied', false],
  ])('%s', async (_, granted) => {
    const writeText = vi.fn(() =>
      granted ? Promise.resolve() : Promise.reject(new Error('denied')),
    );
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    await show(<HostScreen view={hostView()} />, new RecordingBackend());
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: /Copy link/ }));
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(writeText).toHaveBeenCalledWith('kestrune://join/DN2-24S');
    expect(screen.queryByText('Copied') !== null).toBe(granted);
    expect(toasts()).toEqual(granted ? [] : ['bad:Could not copy.']);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1600);
    });
    expect(screen.queryByText('Copied')).toBeNull();
  });

  it('without a code shows the placeholder and offers no copy', async () => {
    await show(<HostScreen view={hostView({ code: null })} />, new RecordingBackend());
    expect(screen.getByText('···-···')).toBeTruthy();
    expect((screen.getByRole('button', { name: /Copy code/ }) as HTMLButtonElement).disabled).toBe(
      true,
    );
    expect(screen.queryByText(/kestrune:\/\//)).toBeNull();
  });
});

describe('host participants', () => {
  it('admits and declines by request id; the empty state goes once someone asks', async () => {
    const b = new RecordingBackend();
    const r = await show(<HostScreen view={hostView()} />, b);
    expect(screen.getByText('No guests')).toBeTruthy();
    expect(screen.getByText('Share the invitation code.')).toBeTruthy();
    r.rerender(
      <AppProvider>
        <HostScreen view={hostView({ joinRequests: [{ guest: 2 ** 53 - 1, name: 'Nour' }] })} />
      </AppProvider>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5);
    });
    expect(screen.queryByText('No guests')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Admit' }));
    fireEvent.click(screen.getByRole('button', { name: 'Decline Nour' }));
    expect(b.sent('host_accept')).toEqual([{ guest: 2 ** 53 - 1 }]);
    expect(b.sent('host_reject')).toEqual([{ guest: 2 ** 53 - 1 }]);
  });

  it('the guest count is shown against the limit the session started with', async () => {
    // The host's engine takes the limit once, when the session starts: a later change of the
    // setting does not resize the running session, so the count never reads "3 / 2".
    const b = new RecordingBackend({}, { settings: { ...factorySettings(), maxGuests: 4 } });
    const three = busyHostView().guests.slice(0, 3);
    await show(<HostScreen view={hostView({ guests: three })} />, b);
    const header = () => screen.getByText(/^Guests \d/).textContent;
    expect(header()).toBe('Guests 3 / 4');
    await act(async () => {
      b.emit('settings', { ...factorySettings(), maxGuests: 2 });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(header()).toBe('Guests 3 / 4');
  });

  it('a view holding more guests than the limit shows the count alone', async () => {
    await show(<HostScreen view={busyHostView()} />, new RecordingBackend());
    expect(screen.getByText(/^Guests \d/).textContent).toBe('Guests 8');
  });

  it('right-to-left names are isolated from the texts around them', async () => {
    const rtl = 'مرحبا بالعالم';
    const view = busyHostView();
    view.guests = view.guests.map((g, i) => (i === 0 ? { ...g, name: rtl } : g));
    view.joinRequests = [{ guest: 9, name: rtl + ' 2' }];
    await show(<HostScreen view={view} />, new RecordingBackend());
    fireEvent.click(screen.getByRole('button', { name: `${rtl}'s rights` }));
    fireEvent.click(screen.getByRole('button', { name: /Exclude from the session/ }));
    const holders = [...document.querySelectorAll('[data-card="participants"] *')].filter(
      (e) => e.children.length === 0 && e.textContent!.includes(rtl),
    );
    // The drive state, the waiting room, the guest's row and the exclusion question at least.
    expect(holders.length).toBeGreaterThanOrEqual(4);
    const loose = holders.filter((e) => !e.closest('bdi, [dir="auto"]'));
    expect(loose.map((e) => e.parentElement!.textContent)).toEqual([]);
  });

  it('two quick flips of one guest each carry the other; a ban asks first', async () => {
    const b = new RecordingBackend();
    const view = busyHostView();
    await show(<HostScreen view={view} />, b);
    fireEvent.click(screen.getByRole('button', { name: "Guest 2's rights" }));
    const group = screen.getByRole('group', { name: "Guest 2's rights" });
    const sw = (name: string) =>
      [...group.querySelectorAll('[role="switch"]')].find((e) => e.textContent!.startsWith(name))!;
    fireEvent.click(sw('Control'));
    fireEvent.click(sw('Play MIDI'));
    expect(b.sent('host_set_permissions')).toEqual([
      { pid: 2, permissions: { control: false, files: true, midi: true, download: false } },
      { pid: 2, permissions: { control: false, files: true, midi: false, download: false } },
    ]);
    fireEvent.click(screen.getByRole('button', { name: /Exclude from the session/ }));
    expect(b.sent('host_ban')).toEqual([]);
    expect(document.querySelector('[data-ban-confirm]')!.textContent).toContain(
      'Exclude Guest 2 from the session?',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Exclude' }));
    expect(b.sent('host_ban')).toEqual([{ pid: 2 }]);
  });

  it('a refused flip is not carried by the next one', async () => {
    let refuse = true;
    const b = new RecordingBackend({
      host_set_permissions: () => {
        if (!refuse) return null;
        refuse = false;
        throw { code: 'session', message: 'refused' };
      },
    });
    await show(<HostScreen view={busyHostView()} />, b);
    fireEvent.click(screen.getByRole('button', { name: "Guest 2's rights" }));
    const group = screen.getByRole('group', { name: "Guest 2's rights" });
    const sw = (name: string) =>
      [...group.querySelectorAll('[role="switch"]')].find((e) => e.textContent!.startsWith(name))!;
    fireEvent.click(sw('Control'));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5);
    });
    fireEvent.click(sw('Play MIDI'));
    expect(b.sent('host_set_permissions')).toEqual([
      { pid: 2, permissions: { control: false, files: true, midi: true, download: false } },
      { pid: 2, permissions: { control: true, files: true, midi: false, download: false } },
    ]);
  });

  it('a holder who is not present marks nobody; the log keeps the last three notices', async () => {
    const view = busyHostView();
    await show(<HostScreen view={{ ...view, holder: 99 }} />, new RecordingBackend());
    expect(screen.getByText('Nobody in control')).toBeTruthy();
    expect(document.querySelector('[data-holder]')).toBeNull();
    const log = document.querySelector('[data-log]')!;
    expect(log.textContent).not.toContain('N1 ');
    expect(log.textContent).toContain('N2 ');
    expect(log.textContent).toContain('N4 ');
  });

  it('a failed command becomes a toast in the catalogue language, not the raw text', async () => {
    const b = new RecordingBackend({
      host_kick: () => {
        throw { code: 'no_session', message: 'no session' };
      },
    });
    await show(<HostScreen view={busyHostView()} />, b);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Remove Guest 1' }));
      await vi.advanceTimersByTimeAsync(5);
    });
    expect(toasts()).toEqual(['bad:No session running.']);
  });
});

const NAMES = ['Ω'.repeat(300), 'مرحبا بالعالم من الاستوديو', '🎹🎛️👩🏽‍🎤 Zoë', '', '   '];

describe('views from other program versions and odd names', () => {
  it.each([
    ['a host view with only its kind and status', { kind: 'host', status: 'live' }],
    [
      'a host view with unexpected shapes',
      {
        kind: 'host',
        status: 'live',
        code: 'AAA-111',
        guests: NAMES.map((name, i) => ({ pid: i, name, connected: true, stats: {} })),
        joinRequests: [{ guest: 7, name: NAMES[0] }],
        notices: ['plain text', { key: 'backend.unknown.key', text: 'x' }],
        future: { nested: [1, 2] },
      },
    ],
    ['a host view in error without a reason', { kind: 'host', status: 'error' }],
  ])('%s renders without a crash', async (_, view) => {
    await show(<HostScreen view={view as unknown as SessionView} />, new RecordingBackend());
    expect(document.querySelector('[data-screen="host"]')).not.toBeNull();
  });

  it.each([
    ['connecting', { kind: 'guest', status: 'connecting', code: 'AAA-111' }],
    ['an unknown status', { kind: 'guest', status: 'paused', code: 'AAA-111' }],
    ['ended without me', { kind: 'guest', status: 'ended', code: 'AAA-111', me: null }],
    [
      'connected with almost nothing',
      { kind: 'guest', status: 'connected', code: 'AAA-111', hostName: NAMES[1] },
    ],
    [
      'connected with odd names and a DAW link',
      {
        kind: 'guest',
        status: 'connected',
        code: 'AAA-111',
        hostName: NAMES[2],
        holderName: NAMES[0],
        canRequestControl: true,
        holder: 3,
        me: 2,
        live: { control: true, tempo: 120, beats: 9.5, tracks: [{ index: 0, name: NAMES[0] }] },
      },
    ],
  ])('a guest view %s renders without a crash', async (_, view) => {
    await show(<GuestScreen view={view as unknown as SessionView} />, new RecordingBackend());
    expect(document.querySelector('[data-screen="guest"]')).not.toBeNull();
  });
});

async function openMore() {
  fireEvent.click(screen.getByRole('button', { name: /More/ }));
  await act(async () => {
    await vi.advanceTimersByTimeAsync(5);
  });
}

describe('guest DAW controls', () => {
  it.each([
    ['1000', 999],
    ['12.5', 20],
    ['133.333', 133.3],
    ['120,5', 120.5],
    ['0', null],
    ['', null],
    ['120', null],
  ])('typing %j in the tempo field and leaving it sends %s', async (typed, sent) => {
    const b = new RecordingBackend();
    await show(<GuestScreen view={guestView()} />, b);
    await openMore();
    const field = screen.getByRole('textbox', { name: 'Tempo' }) as HTMLInputElement;
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.blur(field);
    expect(b.sent('guest_daw')).toEqual(sent === null ? [] : [{ cmd: 'set_tempo', value: sent }]);
    expect(field.value).toBe(sent === null ? '120.0' : sent.toFixed(1));
  });

  it('reads bar.beat, names an unnamed track and toggles mute off with 0', async () => {
    const b = new RecordingBackend();
    await show(<GuestScreen view={guestView()} />, b);
    await openMore();
    expect(document.querySelector('[data-position]')!.textContent).toMatch(/^3\.2/);
    expect(screen.getByRole('button', { name: 'Track 2' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'M Track 2' }));
    fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    expect(b.sent('guest_daw')).toEqual([{ cmd: 'set_mute', track: 1, value: 0 }, { cmd: 'play' }]);
  });

  it.each([
    ['the host has taken over', { hostOverride: true }, 'The host is using the DAW.'],
    ['the guest may not control', { canRequestControl: false }, 'Take control to drive the DAW.'],
  ])('while %s every transport and mixer control is disabled', async (_, over, caption) => {
    await show(<GuestScreen view={guestView(over)} />, new RecordingBackend());
    await openMore();
    const card = document.querySelector('[data-card="daw"]')!;
    const controls = [...card.querySelectorAll('button, input')] as HTMLButtonElement[];
    expect(controls.length).toBeGreaterThan(8);
    expect(controls.every((c) => c.disabled)).toBe(true);
    expect(card.textContent).toContain(caption);
  });
});

describe('guest MIDI keyboard', () => {
  it('lists the ports, sends "off" for none, and reads the host refusal', async () => {
    const b = new RecordingBackend({
      midi_ports: () => ({ inputs: ['Keystep 37 midi'], outputs: [] }),
    });
    const r = await show(<GuestScreen view={guestView({ midiInput: 'Keystep 37 midi' })} />, b);
    const row = () => document.querySelector('[data-midi-row]')!;
    expect(row().textContent).toContain('Keystep 37');
    expect(row().textContent).not.toContain('midi');
    fireEvent.click(screen.getByRole('button', { name: 'Change keyboard' }));
    fireEvent.click(screen.getByRole('combobox', { name: 'MIDI shared' }));
    fireEvent.click(screen.getByRole('option', { name: 'None' }));
    expect(b.sent('guest_set_midi_input')).toEqual([{ port: 'off' }]);
    r.rerender(
      <AppProvider>
        <GuestScreen view={guestView({ canSendMidi: false })} />
      </AppProvider>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5);
    });
    expect(row().textContent).toContain('The host does not allow MIDI.');
    expect(screen.queryByRole('button', { name: 'Change keyboard' })).toBeNull();
  });
});

describe('guest level meter', () => {
  it('rises at once, falls over 50 events, and reads the peak', async () => {
    const b = new RecordingBackend();
    await show(<GuestScreen view={guestView()} />, b);
    const level = (peak: [number, number]) =>
      act(() => {
        for (const h of b.handlers.get('audio-level') ?? []) h({ peak, rms: [0, 0] });
      });
    const lit = () =>
      [...document.querySelectorAll('[role="meter"][aria-label^="Level"]')].map(
        (m) => m.querySelectorAll('[data-lit]').length,
      );
    level([1, 0.5]);
    expect(lit()).toEqual([20, 18]);
    expect(document.body.textContent).toContain('0.0\u00a0dB');
    for (let i = 0; i < 49; i++) level([0, 0]);
    expect(lit()[0]).toBe(Math.round(0.02 * 20));
    level([0, 0]);
    expect(lit()).toEqual([0, 0]);
    expect(screen.getByText('No sound')).toBeTruthy();
  });
});

describe('home: join code and recent sessions', () => {
  const sessions = Array.from({ length: 7 }, (_, i) => ({
    code: `AB${i}-12${i}`,
    hostName: i === 0 ? null : `Host ${i}`,
    daw: null,
    at: Date.now() - i * 3_600_000,
  }));

  it('lists five of seven, shows all on demand, and joins a row', async () => {
    const b = new RecordingBackend({ history_get: () => ({ sessions, guests: [] }) });
    await show(<HomeScreen />, b);
    const rows = () => screen.getAllByRole('button', { name: /^Join .* \(AB\d-12\d\)$/ });
    expect(rows()).toHaveLength(5);
    expect(rows()[0]!.getAttribute('aria-label')).toBe('Join Unknown host (AB0-120)');
    fireEvent.click(screen.getByRole('button', { name: 'Show all (7)' }));
    expect(rows()).toHaveLength(7);
    await act(async () => {
      fireEvent.click(rows()[6]!);
      await vi.advanceTimersByTimeAsync(5);
    });
    expect(b.sent('guest_join')).toEqual([{ code: 'AB6-126' }]);
  });

  it.each([
    ['ABC-12', false],
    ['ABC-123', true],
  ])('with %s typed, Enter joins: %s', async (typed, joins) => {
    const b = new RecordingBackend();
    await show(<HomeScreen />, b);
    const field = screen.getByLabelText('Session code');
    fireEvent.change(field, { target: { value: typed } });
    await act(async () => {
      fireEvent.submit(field.closest('form')!);
      await vi.advanceTimersByTimeAsync(5);
    });
    expect(b.sent('guest_join')).toEqual(joins ? [{ code: typed }] : []);
  });

  it.each([
    ['ended before admission', { status: 'ended', me: null, endedReason: 'x' }, true],
    [
      'left before admission',
      { status: 'ended', me: null, endedReason: { key: 'backend.end.left', text: 'x' } },
      false,
    ],
    ['ended after admission', { status: 'ended', me: 3, endedReason: 'x' }, false],
  ])('a join %s marks the code unavailable: %s', (_, over, marked) => {
    const codes = new Set<string>();
    noteUnavailable({ kind: 'guest', code: 'AAA-111', ...over } as unknown as SessionView, codes);
    expect(codes.has('AAA-111')).toBe(marked);
    noteUnavailable(
      { kind: 'guest', code: 'AAA-111', status: 'connected' } as unknown as SessionView,
      codes,
    );
    expect(codes.size).toBe(0);
  });
});

describe('leave shortcut confirmation', () => {
  it.each([
    ['guest', 'Leave session?', 'You can join again with code KX7-42P.', 'guest_leave'],
    ['host', 'End session?', 'Guests will be disconnected.', 'host_stop'],
  ])('for a %s view it asks, then sends one command', async (kind, title, text, command) => {
    const view = kind === 'guest' ? guestView() : hostView();
    const b = new RecordingBackend();
    b.invoke = (
      (orig) =>
      (command: string, args: Record<string, unknown> = {}) =>
        command === 'bootstrap'
          ? Promise.resolve({
              version: '0',
              settings: { ...factorySettings(), onboardingDone: true },
              user: { id: 'u', email: 'a@b.c', displayName: 'A' },
              session: view,
              pendingJoin: null,
              pendingReset: null,
              offline: false,
            })
          : orig(command, args)
    )(b.invoke.bind(b));
    resetBackendForTests(b);
    render(<InterfaceRoot hash="" />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(50);
    });
    act(() => {
      for (const h of b.handlers.get('shortcut') ?? []) h('leave');
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(50);
    });
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent).toContain(title);
    expect(dialog.textContent).toContain(text);
    expect(b.sent(command)).toEqual([]);
    await act(async () => {
      fireEvent.click(dialog.querySelector('[data-action="confirm-leave"]')!);
      await vi.advanceTimersByTimeAsync(50);
    });
    expect(b.sent(command)).toEqual([{}]);
  });
});

describe('host signal and options', () => {
  it.each([
    [null, '—'],
    [
      { encoder: 'libopenh264', width: 1920, height: 1080, chroma444: false },
      '1920×1080 · 4:2:0 · LIBOPENH264',
    ],
    [
      { encoder: 'hevc_nvenc', width: 2560, height: 1440, chroma444: true },
      '2560×1440 · 4:4:4 · NVENC',
    ],
  ])('video %j reads %s', (video, text) => {
    expect(videoText(video as HostView['video'])).toBe(text);
  });

  it.each([
    [null, 'idle'],
    [{ source: 'link', dawUnheard: false, loopbackSilent: false }, 'ok'],
    [{ source: 'loopback', dawUnheard: false, loopbackSilent: true }, 'warn'],
    [{ source: 'link', dawUnheard: true, loopbackSilent: false }, 'warn'],
    [{ source: 'none', dawUnheard: false, loopbackSilent: false }, 'bad'],
  ])('audio %j gives a %s dot', (audio, tone) => {
    expect(audioTone(audio as HostView['audio'])).toBe(tone);
  });

  it.each([
    [
      [],
      2048,
      'Accepted: Audio, MIDI, Presets, Bitwig, Ableton, FL Studio. Never executables. Max size 2 GB.',
    ],
    [
      ['audio', 'midi', 'presets', 'bitwig', 'ableton', 'fl'],
      2048,
      'No format accepted. Never executables. Max size 2 GB.',
    ],
    [
      ['midi', 'fl'],
      500,
      'Accepted: Audio, Presets, Bitwig, Ableton. Never executables. Max size 500 MB.',
    ],
  ])('file rules %j with %s MB read %s', (disabled, mb, text) => {
    expect(fileRulesSummary(disabled, mb)).toBe(text);
  });

  it('both warnings at once keep only the DAW-unheard caption, without the install offer', async () => {
    const view = busyHostView();
    view.audio = { source: 'loopback', sampleRate: 48000, dawUnheard: true, loopbackSilent: true };
    await show(<HostScreen view={view} />, new RecordingBackend());
    const card = document.querySelector('[data-card="signal"]')!;
    expect(card.textContent).toContain('ASIO');
    expect(card.querySelector('button')).toBeNull();
  });

  it('a quality choice and a switch each send their command; the view decides what shows', async () => {
    const b = new RecordingBackend();
    const view = { ...busyHostView(), dawOnly: true, dawVisible: false };
    await show(<HostScreen view={view} />, b);
    expect(document.querySelector('[data-card="share"]')!.textContent).toContain(
      'The DAW is not visible',
    );
    fireEvent.click(screen.getByRole('radio', { name: 'Eco' }));
    fireEvent.click(screen.getByRole('switch', { name: /Share the DAW only/ }));
    expect(b.sent('host_set_quality')).toEqual([{ quality: 'eco' }]);
    expect(b.sent('host_set_daw_only')).toEqual([{ value: false }]);
    expect(
      screen.getByRole('switch', { name: /Share the DAW only/ }).getAttribute('aria-checked'),
    ).toBe('true');
  });
});

describe('guest host-windows card', () => {
  const windows = [
    { id: 1, title: 'Bitwig Studio', process: 'Bitwig.exe', kind: 'daw', rect: [0, 0, 1, 1] },
    { id: 2, title: 'Serum', process: 'Bitwig.exe', kind: 'plugin', rect: [0, 0, 1, 1] },
    { id: 3, title: 'Pro-Q 3', process: 'Bitwig.exe', kind: 'plugin', rect: [0, 0, 1, 1] },
  ] as GuestView['windows'];

  it.each([
    [1.5, true],
    [1.01, false],
  ])(
    'with zoom %s: the zoom line shows %s; zoom buttons follow the window kind',
    async (z, line) => {
      const b = new RecordingBackend();
      await show(<GuestScreen view={guestView({ windows, zoomedWindow: 2, viewZoom: z })} />, b);
      await openMore();
      const card = document.querySelector('[data-card="windows"]')!;
      expect(card.textContent!.includes('×1.5')).toBe(line);
      expect(screen.queryByRole('button', { name: 'Zoom onto Bitwig Studio' })).toBeNull();
      expect(card.textContent).toContain('ZOOM');
      fireEvent.click(screen.getByRole('button', { name: 'Unzoom' }));
      fireEvent.click(screen.getByRole('button', { name: 'Zoom onto Pro-Q 3' }));
      fireEvent.click(screen.getByRole('button', { name: 'Show Serum' }));
      expect(b.calls.filter(([c]) => c.startsWith('guest_'))).toEqual([
        ['guest_zoom_window', { id: null }],
        ['guest_zoom_window', { id: 3 }],
        ['guest_focus_window', { id: 2 }],
      ]);
    },
  );
});
