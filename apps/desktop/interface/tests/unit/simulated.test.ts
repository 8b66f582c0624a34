import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setPlatform } from '../../src/i18n/runtime';
import { optionsFromQuery } from '../../src/simulated/install';
import { guessKeyAndTempo, nameHash, seededRandom } from '../../src/simulated/samples';
import {
  DEMO_PASSWORD,
  SimulatedBackend,
  simulatedLevel,
} from '../../src/simulated/SimulatedBackend';
import type { GuestView, HostView, SessionView } from '../../src/types/view';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
}

describe('simulated back end', () => {
  it('with delay 0 plays host start, code, admission and the first file in order', async () => {
    const b = new SimulatedBackend({ signedIn: true, delay: 0 });
    const views: SessionView[] = [];
    await b.listen('session', (v) => views.push(v as SessionView));
    const p = b.invoke('host_start');
    await settle(5);
    await expect(p).resolves.toBeNull();
    const host = views.filter((v): v is HostView => v.kind === 'host');
    const firstLive = host.findIndex((v) => v.status === 'live');
    const firstGuest = host.findIndex((v) => v.guests.length > 0);
    const connected = host.findIndex((v) => v.guests[0]?.connected);
    const file = host.findIndex((v) => v.files.length > 0);
    expect(host[0]!.status).toBe('starting');
    expect([firstLive, firstGuest, connected, file].every((i) => i > 0)).toBe(true);
    expect(firstLive < firstGuest && firstGuest < connected && connected <= file).toBe(true);
    expect(host[firstLive]!.code).toBe('DN2-24S');
    expect((b.session as HostView).holder).toBe(1);
  });

  it('the code SQA-249 connects, then ends with the plain French reason', async () => {
    const b = new SimulatedBackend({ signedIn: true, delay: 400 });
    const p = b.invoke('guest_join', { code: 'sqa 249' });
    await settle(0);
    await expect(p).resolves.toBeNull();
    expect((b.session as GuestView).status).toBe('connecting');
    await settle(300);
    expect(b.session).toMatchObject({
      status: 'ended',
      endedReason: 'Session introuvable ou expirée.',
    });
  });

  it('a guest view in full screen stops the audio level and sends one zero level', async () => {
    const b = new SimulatedBackend({ signedIn: true, delay: 0 });
    const levels: { peak: number[] }[] = [];
    await b.listen('audio-level', (l) => levels.push(l as { peak: number[] }));
    b.invoke('guest_join', { code: 'ABC123' });
    await settle(5);
    expect((b.session as GuestView).status).toBe('connected');
    await settle(200);
    expect(levels.length).toBeGreaterThanOrEqual(3);
    b.invoke('guest_fullscreen', { value: true });
    await settle(1);
    const count = levels.length;
    expect(levels[count - 1]!.peak).toEqual([0, 0]);
    await settle(500);
    expect(levels.length).toBe(count);
  });

  it('the waiting room and a lost link play out in order', async () => {
    const b = new SimulatedBackend({ signedIn: true, delay: 400, waitingRoom: true, drop: 'lost' });
    const statuses: string[] = [];
    await b.listen('session', (v) => {
      const g = v as GuestView;
      statuses.push(g.status + (g.reconnecting ? '+reconnecting' : ''));
    });
    b.invoke('guest_join', { code: 'ABC-123' });
    await settle(300);
    expect(statuses.at(-1)).toBe('waiting');
    await settle(900);
    expect(statuses.at(-1)).toBe('joining');
    await settle(500);
    expect(statuses.at(-1)).toBe('connected');
    await settle(800);
    expect(statuses.at(-1)).toBe('connected+reconnecting');
    await settle(6000);
    expect(b.session).toMatchObject({
      status: 'ended',
      endedReason: { key: 'backend.end.reconnectTimeout' },
    });
    expect(b.history.sessions[0]).toMatchObject({ code: 'ABC-123', hostName: 'Léa' });
  });

  it('held, the waiting room and a drop last until released, one release each', async () => {
    const b = new SimulatedBackend({
      signedIn: true,
      delay: 400,
      waitingRoom: true,
      drop: 'back',
      holdStates: true,
    });
    const statuses: string[] = [];
    await b.listen('session', (v) => {
      const g = v as GuestView;
      statuses.push(g.status + (g.reconnecting ? '+reconnecting' : ''));
    });
    expect(b.release()).toBe(false);
    b.invoke('guest_join', { code: 'ABC-123' });
    await settle(60_000);
    expect(statuses.at(-1)).toBe('waiting');
    expect(b.release()).toBe(true);
    await settle(500 + 800 + 60_000);
    expect(statuses.at(-1)).toBe('connected+reconnecting');
    expect(b.release()).toBe(true);
    expect(statuses.at(-1)).toBe('connected');
    expect(b.release()).toBe(false);
  });

  it('joining while hosting is refused as the native side refuses it', async () => {
    const b = new SimulatedBackend({ signedIn: true, delay: 0 });
    b.invoke('host_start');
    await settle(5);
    const p = b.invoke('guest_join', { code: 'ABC123' }).catch((e: unknown) => e);
    await settle(1);
    expect(await p).toEqual({
      code: 'busy',
      message: 'Terminez votre session hôte avant de rejoindre.',
    });
  });

  it('folders become batches that finish with one failure; bad types fail at once', async () => {
    const b = new SimulatedBackend({ signedIn: true, delay: 0 });
    b.invoke('guest_join', { code: 'ABC123' });
    await settle(5);
    b.invoke('guest_send_files', { paths: ['C:\\Kits', 'C:\\a.wav', 'C:\\b.exe'] });
    await settle(5);
    const g = b.session as GuestView;
    expect(g.batches[0]).toMatchObject({ name: 'Kits', active: 0, failed: 1 });
    expect(g.transfers.map((t) => [t.name, t.status])).toEqual([
      ['a.wav', 'done'],
      ['b.exe', 'failed'],
    ]);
    expect(g.skipped).toHaveLength(1);
  });

  it('save_settings fills in missing notification switches and normalises shortcuts', async () => {
    const b = new SimulatedBackend();
    const p = b.invoke('save_settings', {
      settings: {
        ...b.settings,
        notifications: { files: false },
        shortcuts: { ...b.settings.shortcuts, leave: 'ctrl+k' },
      },
    });
    await settle(1);
    const saved = (await p) as typeof b.settings;
    expect(saved.notifications).toEqual({
      joinRequests: true,
      guests: true,
      files: false,
      connection: true,
      sessionEnd: true,
      updates: true,
    });
    expect(saved.shortcuts.leave).toBe('Ctrl+K');
    expect(saved.shortcuts.palette).toBe('');
  });

  it('samples_meta answers for the first 64 paths only', async () => {
    const b = new SimulatedBackend();
    const p = b.invoke('samples_meta', {
      paths: Array.from({ length: 100 }, (_, i) => `C:\\x\\s${i}.wav`),
    });
    await settle(30);
    expect(await p).toHaveLength(64);
  });

  it('fails as the native side does', async () => {
    const b = new SimulatedBackend({ signedIn: false });
    const cases: [string, Record<string, unknown>, string][] = [
      ['host_start', {}, 'unauthorized'],
      ['guest_join', { code: 'AB' }, 'unauthorized'],
      ['login', { email: 'a@b.c', password: 'nope' }, 'invalid_credentials'],
      ['host_kick', { pid: 1 }, 'no_session'],
      ['guest_leave', {}, 'no_session'],
      ['nonsense', {}, 'unknown'],
    ];
    for (const [cmd, args, code] of cases) {
      const p = b.invoke(cmd, args).catch((e: unknown) => e);
      await settle(1);
      expect(await p).toMatchObject({ code });
    }
    const ok = b.invoke('login', { email: 'me@x.fr', password: DEMO_PASSWORD });
    await settle(1);
    await expect(ok).resolves.toMatchObject({ email: 'me@x.fr' });
    const bad = b.invoke('guest_join', { code: 'AB-12' }).catch((e: unknown) => e);
    await settle(1);
    expect(await bad).toEqual({ code: 'bad_code', message: 'Code invalide (format ABC-123).' });
  });

  it('notify counts a notification as shown only in the background with the switch on', async () => {
    const b = new SimulatedBackend();
    b.settings = { ...b.settings, notifications: { ...b.settings.notifications, files: false } };
    const r = [
      b.invoke('notify', { category: 'guests', title: 't', body: 'b' }),
      b.invoke('notify', { category: 'files', title: 't', body: 'b' }),
    ];
    await settle(1);
    expect(await Promise.all(r)).toEqual([true, false]);
  });
});

describe('query keys and demonstration data', () => {
  it.each([
    // platform, the form of every shown path, what no shown text may hold
    ['linux', /^\//, /\\|^[A-Z]:|Windows|Microsoft|loopMIDI|\.exe/],
    ['windows', /^[A-Z]:\\/, /^\/home|\.local/],
  ] as const)(
    "on %s, the paths and devices a user reads are that platform's",
    async (p, root, foreign) => {
      setPlatform(p);
      try {
        const b = new SimulatedBackend({ signedIn: true, delay: 0 });
        const ask = async (command: string, args = {}) => {
          const answer = b.invoke(command, args);
          await settle(50);
          return (await answer) as never;
        };
        const paths: Record<string, string> = await ask('default_paths');
        const places: { path: string; label: string }[] = await ask('samples_places');
        const music = places.find((x) => x.label === 'Musique')!.path;
        const listed: { path: string }[] = await ask('samples_list', { dir: music });
        const integrations: { path: string }[] = await ask('integrations_status');
        const ports: { inputs: string[]; outputs: string[] } = await ask('midi_ports');
        const shown = [
          ...Object.values(paths),
          ...listed.map((x) => x.path),
          ...integrations.map((x) => x.path),
          await ask('pick_folder'),
          await ask('export_report'),
        ];
        expect(listed.length).toBeGreaterThan(0);
        for (const path of [...shown, ...places.map((x) => x.path)])
          expect([path, root.test(path)]).toEqual([path, true]);
        for (const text of [
          ...shown,
          ...places.map((x) => x.label),
          ...ports.inputs,
          ...ports.outputs,
        ])
          expect([text, foreign.test(text)]).toEqual([text, false]);
      } finally {
        setPlatform('windows');
      }
    },
  );

  it('reads the query', () => {
    expect(
      optionsFromQuery(
        '?mock=1&delay=0&accept=0&waiting=1&audiolimit=link&drop=lost&hold=1&lists=held&firstrun=1&net=filtered&history=0&reset=tok&displays=2&lang=fr&update=1.2.0',
      ),
    ).toEqual({
      signedIn: true,
      delay: 0,
      autoAccept: false,
      waitingRoom: true,
      audioLimit: 'link',
      drop: 'lost',
      holdStates: true,
      holdLists: true,
      firstRun: true,
      netFiltered: true,
      emptyHistory: true,
      reset: 'tok',
      displays: 2,
      language: 'fr',
      update: '1.2.0',
    });
    expect(optionsFromQuery('')).toMatchObject({ signedIn: false, displays: 1, holdLists: false });
    expect(optionsFromQuery('?delay=abc').delay).toBeUndefined();
  });

  it('hashes names with FNV-1a and draws reproducible numbers', () => {
    expect(nameHash('')).toBe(0x811c9dc5);
    expect(nameHash('a')).toBe(0xe40c292c);
    const r1 = seededRandom(42);
    const r2 = seededRandom(42);
    const a = [r1(), r1(), r1()];
    expect([r2(), r2(), r2()]).toEqual(a);
    expect(a.every((x) => x >= 0 && x < 1)).toBe(true);
  });

  it.each([
    ['Groove 01 124 bpm Am.wav', 'Am', 124],
    ['Bass F# minor 90.wav', 'F#m', 90],
    ['Pad Cmaj.wav', 'C', null],
    ['drum loop 140.wav', null, 140],
    ['Kick 01.wav', null, null],
    ['Lead Bb 128BPM.wav', 'Bb', 128],
  ])('%s reads as key %s, tempo %s', (name, key, bpm) => {
    expect(guessKeyAndTempo(name)).toEqual({ key, bpm });
  });

  it('pulses the simulated level within range', () => {
    for (const t of [0, 0.25, 0.5, 3.3]) {
      const l = simulatedLevel(t);
      for (const v of [...l.peak, ...l.rms]) expect(v).toBeGreaterThanOrEqual(0);
      expect(Math.max(...l.peak)).toBeLessThanOrEqual(1);
      expect(l.rms[0]).toBeCloseTo(0.55 * l.peak[0]);
    }
  });
});
