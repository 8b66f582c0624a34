import { describe, expect, it, vi } from 'vitest';
import type { Backend, Handler } from '../../src/bridge/backend';
import { setLanguage } from '../../src/i18n/runtime';
import {
  mergePatch,
  SessionStore,
  sessionNotifications,
  watchSessionNotifications,
  type StoreEnvironment,
} from '../../src/store/session';
import type { HostView, SessionView } from '../../src/types/view';
import { connectedGuestView, hostGuest, hostView } from '../support/views';

setLanguage('en');

class FakeBackend implements Backend {
  handlers = new Map<string, Handler[]>();
  calls: string[] = [];
  failResync = false;
  invoke(command: string): Promise<unknown> {
    this.calls.push(command);
    return this.failResync && command === 'session_resync'
      ? Promise.reject({ code: 'x', message: 'y' })
      : Promise.resolve(null);
  }
  listen(event: string, handler: Handler) {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), handler]);
    return Promise.resolve(() => {});
  }
  emit(event: string, payload: unknown) {
    for (const h of this.handlers.get(event) ?? []) h(payload);
  }
  resyncs() {
    return this.calls.filter((c) => c === 'session_resync').length;
  }
}

class FakeEnv implements StoreEnvironment {
  isHidden = false;
  frames: (() => void)[] = [];
  visible: (() => void)[] = [];
  hidden = () => this.isHidden;
  onVisible = (cb: () => void) => {
    this.visible.push(cb);
    return () => {};
  };
  frame = (cb: () => void) => {
    this.frames.push(cb);
  };
  tick() {
    const f = this.frames.splice(0);
    f.forEach((cb) => cb());
  }
  show() {
    this.isHidden = false;
    this.visible.forEach((cb) => cb());
  }
}

function setup() {
  const backend = new FakeBackend();
  const env = new FakeEnv();
  const store = new SessionStore(backend, env).start();
  return { backend, env, store };
}

const guest = hostGuest;

describe('mergePatch', () => {
  const cases: [string, unknown, unknown, unknown][] = [
    ['changed member', { a: 1, b: 2 }, { b: 3 }, { a: 1, b: 3 }],
    ['null sets null, never removes', { n: { k: 1 } }, { n: null }, { n: null }],
    ['array replaces whole', { l: [1, 2] }, { l: [1, 3] }, { l: [1, 3] }],
    ['object over null builds fresh', { n: null }, { n: { k: 1 } }, { n: { k: 1 } }],
    ['object over a number builds fresh', { n: 5 }, { n: { k: 1 } }, { n: { k: 1 } }],
    ['nested merge keeps siblings', { x: { p: 1, q: 2 } }, { x: { q: 3 } }, { x: { p: 1, q: 3 } }],
    [
      'element patch',
      { l: [{ a: 0 }, { a: 1 }] },
      { l: { '@': { '1': { a: 5 } } } },
      { l: [{ a: 0 }, { a: 5 }] },
    ],
    [
      'index beyond the array is ignored',
      { l: [{ a: 0 }] },
      { l: { '@': { '5': { a: 9 } } } },
      { l: [{ a: 0 }] },
    ],
    [
      'non-integer index is ignored',
      { l: [{ a: 0 }] },
      { l: { '@': { '0.5': { a: 9 }, '-1': { a: 9 }, x: { a: 9 }, '00': { a: 9 } } } },
      { l: [{ a: 0 }] },
    ],
    [
      'other members beside "@" are ignored',
      { l: [{ a: 0 }] },
      { l: { '@': { '0': { a: 1 } }, junk: 1 } },
      { l: [{ a: 1 }] },
    ],
    [
      '"@" against a non-array merges as an object',
      { l: null },
      { l: { '@': { '0': 1 } } },
      { l: { '@': { '0': 1 } } },
    ],
    ['new member', { a: 1 }, { b: 2 }, { a: 1, b: 2 }],
  ];
  it.each(cases)('%s', (_name, base, patch, expected) => {
    const before = JSON.stringify(base);
    expect(mergePatch(base, patch)).toEqual(expected);
    expect(JSON.stringify(base)).toBe(before);
  });

  it('keeps the identity of everything the patch does not touch', () => {
    const base = hostView({ guests: [guest(1, 'A'), guest(2, 'B', false)] });
    const next = mergePatch(base, { guests: { '@': { '1': { connected: true } } } }) as HostView;
    expect(next).not.toBe(base);
    expect(next.guests).not.toBe(base.guests);
    expect(next.guests[0]).toBe(base.guests[0]);
    expect(next.guests[1]).not.toBe(base.guests[1]);
    expect(next.guests[1]!.connected).toBe(true);
    expect(next.guests[1]!.permissions).toBe(base.guests[1]!.permissions);
    expect(next.joinRequests).toBe(base.joinRequests);
  });
});

describe('SessionStore sequencing', () => {
  it('asks once for a resync when patches arrive before any full view, then applies after the full view', () => {
    const { backend, store } = setup();
    store.seed(hostView());
    for (let i = 0; i < 11; i++)
      backend.emit('session-patch', { seq: 5 + i, base: 4 + i, patch: { quality: 'eco' } });
    expect(backend.resyncs()).toBe(1);
    expect(store.stats.resyncs).toBe(1);
    expect((store.state as HostView).quality).toBe('auto');

    const full = hostView({ quality: 'studio' });
    backend.emit('session-full', { seq: 20, view: full });
    expect(store.state).toBe(full);
    backend.emit('session-patch', { seq: 21, base: 20, patch: { quality: 'eco' } });
    expect((store.state as HostView).quality).toBe('eco');
    expect(store.seq).toBe(21);
    expect(store.stats).toMatchObject({ fulls: 1, patches: 1, resyncs: 1 });
  });

  it('drops every patch after a gap until the next full view, even patches that would fit', () => {
    const { backend, store } = setup();
    backend.emit('session-full', { seq: 1, view: hostView() });
    backend.emit('session-patch', { seq: 3, base: 2, patch: { quality: 'eco' } });
    backend.emit('session-patch', { seq: 2, base: 1, patch: { quality: 'studio' } });
    expect((store.state as HostView).quality).toBe('auto');
    expect(backend.resyncs()).toBe(1);
    backend.emit('session-full', { seq: 4, view: hostView({ quality: 'eco' }) });
    backend.emit('session-patch', { seq: 5, base: 4, patch: { code: 'ABC-123' } });
    expect((store.state as HostView).code).toBe('ABC-123');
  });

  it('asks again after a failed resync request', async () => {
    const { backend, store } = setup();
    backend.failResync = true;
    backend.emit('session-patch', { seq: 2, base: 1, patch: {} });
    await Promise.resolve();
    await Promise.resolve();
    expect(store.isResyncing).toBe(false);
    backend.emit('session-patch', { seq: 3, base: 2, patch: {} });
    expect(backend.resyncs()).toBe(2);
  });

  it('accepts a full view with a lower sequence number', () => {
    const { backend, store } = setup();
    backend.emit('session-full', { seq: 9, view: hostView() });
    const lower = hostView({ code: 'LOW-001' });
    backend.emit('session-full', { seq: 3, view: lower });
    expect(store.state).toBe(lower);
    expect(store.seq).toBe(3);
  });

  it('a seeded view loses against a numbered view that came first', () => {
    const { backend, store } = setup();
    const full = hostView();
    backend.emit('session-full', { seq: 1, view: full });
    store.seed({ kind: 'idle' });
    expect(store.state).toBe(full);
  });

  const bad: [string, unknown, unknown][] = [
    ['a patch that is not an object', 'session-patch', { seq: 2, base: 1, patch: null }],
    ['a patch that is an array', 'session-patch', { seq: 2, base: 1, patch: [1, 2] }],
    [
      'a patch that changes the kind',
      'session-patch',
      { seq: 2, base: 1, patch: { kind: 'guest' } },
    ],
    ['a full view without a view', 'session-full', { seq: 2, view: null }],
    ['a full view of an unknown kind', 'session-full', { seq: 2, view: { kind: 'tour' } }],
    ['a full view without a number', 'session-full', { view: { kind: 'idle' } }],
    ['a payload that is not an object', 'session-patch', 42],
  ];
  it.each(bad)('%s keeps the current view and asks for a resync', (_name, event, payload) => {
    const { backend, store } = setup();
    const full = hostView();
    backend.emit('session-full', { seq: 1, view: full });
    expect(() => backend.emit(event as string, payload)).not.toThrow();
    expect(store.state).toBe(full);
    expect(backend.resyncs()).toBe(1);
    backend.emit('session-full', { seq: 7, view: hostView({ code: 'NEW-000' }) });
    expect((store.state as HostView).code).toBe('NEW-000');
  });

  it('takes a whole view from the "session" event and forgets the numbering', () => {
    const { backend, store } = setup();
    backend.emit('session-full', { seq: 4, view: hostView() });
    backend.emit('session', { kind: 'idle' });
    expect(store.seq).toBeNull();
    expect(store.state.kind).toBe('idle');
  });
});

describe('SessionStore delivery', () => {
  it('delivers at most once per frame with the latest view; whileHidden sees every view', () => {
    const { backend, env, store } = setup();
    const seen: SessionView[] = [];
    const every: SessionView[] = [];
    store.subscribe((v) => seen.push(v));
    store.subscribe((v) => every.push(v), { whileHidden: true });
    backend.emit('session-full', { seq: 1, view: hostView() });
    backend.emit('session-patch', { seq: 2, base: 1, patch: { quality: 'eco' } });
    expect(seen).toHaveLength(0);
    env.tick();
    expect(seen).toHaveLength(1);
    expect((seen[0] as HostView).quality).toBe('eco');
    expect(every).toHaveLength(2);
    env.tick();
    expect(seen).toHaveLength(1);
  });

  it('holds deliveries while hidden and delivers once when visible again', () => {
    const { backend, env, store } = setup();
    const seen: SessionView[] = [];
    store.subscribe((v) => seen.push(v));
    backend.emit('session-full', { seq: 0, view: hostView() });
    env.tick();
    seen.length = 0;
    env.isHidden = true;
    for (let i = 0; i < 100; i++)
      backend.emit('session-patch', { seq: i + 1, base: i, patch: { holder: i } });
    env.tick();
    expect(seen).toHaveLength(0);
    expect(store.stats.held).toBeGreaterThanOrEqual(100);
    env.show();
    env.tick();
    expect(seen).toHaveLength(1);
    expect((seen[0] as HostView).holder).toBe(99);
  });

  it('a page hidden between scheduling and the frame holds the delivery', () => {
    const { backend, env, store } = setup();
    const seen: SessionView[] = [];
    store.subscribe((v) => seen.push(v));
    backend.emit('session-full', { seq: 0, view: hostView() });
    env.isHidden = true;
    env.tick();
    expect(seen).toHaveLength(0);
    env.show();
    env.tick();
    expect(seen).toHaveLength(1);
  });
});

const guestView = connectedGuestView;

describe('session notifications', () => {
  it('an arrival and a departure in one change give two guest notifications, arrival first', () => {
    const prev = hostView({ guests: [guest(1, 'Ana', false), guest(2, 'Bo', true)] });
    const next = hostView({ guests: [guest(1, 'Ana', true)] });
    const n = sessionNotifications(prev, next);
    expect(n.map((x) => [x.category, x.title, x.body])).toEqual([
      ['guests', 'Guest joined', 'Ana joined the session.'],
      ['guests', 'Guest left', 'Bo left the session.'],
    ]);
  });

  it('a guest who stays listed but disconnects gives nothing; a new join request gives one', () => {
    const prev = hostView({
      guests: [guest(1, 'Ana', true)],
      joinRequests: [{ guest: 7, name: 'Old' }],
    });
    const next = hostView({
      guests: [guest(1, 'Ana', false)],
      joinRequests: [
        { guest: 7, name: 'Old' },
        { guest: 8, name: 'Zoé' },
      ],
    });
    expect(sessionNotifications(prev, next)).toEqual([
      { category: 'joinRequests', title: 'Waiting room', body: 'Zoé is asking to join.' },
    ]);
  });

  it('received files: one names the file, several name the guests once, failed ones are left out', () => {
    const file = (name: string, g: string, status: 'stored' | 'failed' = 'stored') => ({
      name,
      guest: g,
      path: null,
      status,
      reason: null,
      size: 1,
      at: 0,
    });
    const prev = hostView({ files: [file('old.wav', 'Ana')] });
    expect(
      sessionNotifications(
        prev,
        hostView({ files: [file('old.wav', 'Ana'), file('a.wav', 'Bo')] }),
      ),
    ).toEqual([{ category: 'files', title: 'File received', body: 'a.wav · Bo' }]);
    const many = hostView({
      files: [
        file('old.wav', 'Ana'),
        file('a.wav', 'Bo'),
        file('b.wav', 'Cy'),
        file('c.wav', 'Bo'),
        file('d.wav', 'Dee', 'failed'),
      ],
    });
    expect(sessionNotifications(prev, many)).toEqual([
      { category: 'files', title: '3 files received', body: 'From Bo and Cy.' },
    ]);
  });

  it('guest reconnection and end', () => {
    expect(sessionNotifications(guestView(), guestView({ reconnecting: true }))[0]).toMatchObject({
      category: 'connection',
      title: 'Connection lost',
      body: "Reconnecting to Léa's session…",
    });
    expect(
      sessionNotifications(guestView({ reconnecting: true }), guestView({ hostName: null }))[0],
    ).toMatchObject({ title: 'Connection restored', body: "the host's session." });
    const left = guestView({
      status: 'ended',
      endedReason: { key: 'backend.end.left', text: 'You left the session.' },
    });
    expect(sessionNotifications(guestView(), left)).toEqual([]);
    const leftPlain = guestView({ status: 'ended', endedReason: 'Vous avez quitté la session.' });
    expect(sessionNotifications(guestView(), leftPlain)).toEqual([]);
    const never = guestView({
      status: 'ended',
      me: null,
      endedReason: 'Session introuvable ou expirée.',
    });
    expect(sessionNotifications(guestView({ status: 'connecting', me: null }), never)).toEqual([
      { category: 'sessionEnd', title: 'Could not join', body: 'Session not found or expired.' },
    ]);
    expect(sessionNotifications(guestView(), guestView({ status: 'ended' }))[0]).toMatchObject({
      title: 'Session ended',
      body: "Léa's session.",
    });
  });

  it('pairs of different kinds give nothing, and the watcher sends in order while hidden', () => {
    expect(sessionNotifications({ kind: 'idle' }, hostView())).toEqual([]);
    expect(sessionNotifications(hostView(), guestView())).toEqual([]);
    const { backend, env, store } = setup();
    env.isHidden = true;
    const send = vi.fn();
    watchSessionNotifications(store, send);
    backend.emit('session-full', { seq: 1, view: hostView() });
    backend.emit('session-patch', {
      seq: 2,
      base: 1,
      patch: { joinRequests: [{ guest: 1, name: 'Ana' }] },
    });
    expect(send).toHaveBeenCalledTimes(1);
    expect(send.mock.calls[0]![0]).toMatchObject({ category: 'joinRequests' });
  });
});
