import { useEffect } from 'react';
import { currentBackend, type Backend } from '../bridge/backend';
import { formats, noticeKey, noticeText, translate } from '../i18n/runtime';
import type { NotificationCategory } from '../types/settings';
import {
  IDLE_VIEW,
  type FullPayload,
  type GuestView,
  type HostView,
  type PatchPayload,
  type SessionView,
} from '../types/view';

type Json = unknown;

function isPlainObject(v: Json): v is Record<string, Json> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/**
 * Applies a patch: untouched members keep their identity, so memoised panels whose fields did not
 * change skip their render. A patch never removes a member.
 */
export function mergePatch(base: Json, patch: Json): Json {
  if (!isPlainObject(patch)) return patch;
  if (Array.isArray(base) && isPlainObject(patch['@'])) {
    const out = base.slice();
    for (const [name, elementPatch] of Object.entries(patch['@'])) {
      if (!/^(0|[1-9][0-9]*)$/.test(name)) continue;
      const i = Number(name);
      if (i < out.length) out[i] = mergePatch(out[i], elementPatch);
    }
    return out;
  }
  const out: Record<string, Json> = isPlainObject(base) ? { ...base } : {};
  for (const [name, value] of Object.entries(patch)) {
    out[name] = isPlainObject(value) ? mergePatch(out[name], value) : value;
  }
  return out;
}

function isView(v: Json): v is SessionView {
  return isPlainObject(v) && (v.kind === 'idle' || v.kind === 'host' || v.kind === 'guest');
}

/** Equality for memoised panels: the listed top-level view fields are the very same values. */
export function sameViewFields<P extends { s: SessionView }>(fields: readonly string[]) {
  return (a: P, b: P): boolean => {
    const va = a.s as unknown as Record<string, unknown>;
    const vb = b.s as unknown as Record<string, unknown>;
    return fields.every((f) => va[f] === vb[f]);
  };
}

export interface Notification {
  category: NotificationCategory;
  title: string;
  body: string;
}

type Subscriber = { fn: (view: SessionView) => void; whileHidden: boolean };

export interface StoreEnvironment {
  hidden(): boolean;
  onVisible(cb: () => void): () => void;
  frame(cb: () => void): void;
}

const browserEnvironment: StoreEnvironment = {
  hidden: () => typeof document !== 'undefined' && document.visibilityState === 'hidden',
  onVisible(cb) {
    if (typeof document === 'undefined') return () => {};
    const h = () => {
      if (document.visibilityState !== 'hidden') cb();
    };
    document.addEventListener('visibilitychange', h);
    return () => document.removeEventListener('visibilitychange', h);
  },
  frame(cb) {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => cb());
    else setTimeout(cb, 16);
  },
};

export class SessionStore {
  state: SessionView = IDLE_VIEW;
  seq: number | null = null;
  readonly stats = { fulls: 0, patches: 0, resyncs: 0, deliveries: 0, held: 0 };
  private readonly subs: Subscriber[] = [];
  private scheduled = false;
  private stale = false;
  private resyncing = false;
  private unsubs: (() => void)[] = [];

  constructor(
    readonly backend: Backend,
    private readonly env: StoreEnvironment = browserEnvironment,
  ) {}

  start(): this {
    const keep = (p: Promise<() => void>) =>
      p.then(
        (u) => {
          this.unsubs.push(u);
        },
        () => {},
      );
    keep(
      this.backend.listen('session', (view) => {
        if (!isView(view)) return;
        this.seq = null;
        this.set(view);
      }),
    );
    const here =
      this.backend.listenHere?.bind(this.backend) ?? this.backend.listen.bind(this.backend);
    keep(here('session-full', (p) => this.full(p as FullPayload)));
    keep(here('session-patch', (p) => this.patch(p as PatchPayload)));
    this.unsubs.push(
      this.env.onVisible(() => {
        if (this.stale) this.schedule();
      }),
    );
    return this;
  }

  stop(): void {
    for (const u of this.unsubs.splice(0)) u();
  }

  get isResyncing(): boolean {
    return this.resyncing;
  }

  seed(view: SessionView): void {
    if (this.seq === null) this.set(view);
  }

  full(payload: FullPayload): void {
    if (!isView(payload?.view) || typeof payload.seq !== 'number') {
      // A full view that is not a view leaves the current one and asks again.
      this.seq = null;
      this.requestResync();
      return;
    }
    this.stats.fulls++;
    this.seq = payload.seq;
    this.resyncing = false;
    this.set(payload.view);
  }

  patch(payload: PatchPayload): void {
    if (this.seq === null || payload?.base !== this.seq) {
      this.requestResync();
      return;
    }
    if (this.resyncing) return;
    let next: Json;
    try {
      next = mergePatch(this.state, payload.patch);
    } catch {
      next = undefined;
    }
    if (!isView(next) || next.kind !== this.state.kind) {
      // A patch that does not yield a view of the same kind cannot be trusted (the native side
      // sends a full view when the kind changes): ask for the whole view instead of showing
      // something stale or broken.
      this.seq = null;
      this.requestResync();
      return;
    }
    this.stats.patches++;
    this.seq = payload.seq;
    this.set(next as unknown as SessionView);
  }

  private requestResync(): void {
    if (this.resyncing) return;
    this.resyncing = true;
    this.stats.resyncs++;
    this.backend.invoke('session_resync', {}).catch(() => {
      this.resyncing = false;
    });
  }

  subscribe(fn: (view: SessionView) => void, options: { whileHidden?: boolean } = {}): () => void {
    const sub: Subscriber = { fn, whileHidden: options.whileHidden ?? false };
    this.subs.push(sub);
    return () => {
      const i = this.subs.indexOf(sub);
      if (i >= 0) this.subs.splice(i, 1);
    };
  }

  set(view: SessionView): void {
    if (view === this.state) return;
    this.state = view;
    for (const s of this.subs.slice()) if (s.whileHidden) s.fn(view);
    this.stale = true;
    this.schedule();
  }

  private schedule(): void {
    if (this.scheduled) return;
    if (this.env.hidden()) {
      this.stats.held++;
      return;
    }
    this.scheduled = true;
    this.env.frame(() => this.deliver());
  }

  private deliver(): void {
    this.scheduled = false;
    if (!this.stale) return;
    if (this.env.hidden()) {
      this.stats.held++;
      return;
    }
    this.stale = false;
    this.stats.deliveries++;
    const view = this.state;
    for (const s of this.subs.slice()) if (!s.whileHidden) s.fn(view);
  }
}

const stores = new WeakMap<Backend, SessionStore>();

/** The started store of the page's back end; the same object on every call. */
export function sessionStore(): SessionStore {
  const backend = currentBackend();
  if (!backend) throw new Error('sessionStore without a back end');
  let store = stores.get(backend);
  if (!store) {
    store = new SessionStore(backend).start();
    stores.set(backend, store);
  }
  return store;
}

export function sendNotification(n: Notification): void {
  const backend = currentBackend();
  if (!backend) return;
  backend.invoke('notify', { category: n.category, title: n.title, body: n.body }).catch(() => {});
}

function hostNotifications(prev: HostView, next: HostView): Notification[] {
  const out: Notification[] = [];
  const oldRequests = new Set((prev.joinRequests ?? []).map((r) => r.guest));
  for (const r of next.joinRequests ?? []) {
    if (!oldRequests.has(r.guest)) {
      out.push({
        category: 'joinRequests',
        title: translate('notify.waitingRoom'),
        body: translate('notify.asksToJoin', { name: r.name }),
      });
    }
  }
  const oldGuests = new Map((prev.guests ?? []).map((g) => [g.pid, g]));
  for (const g of next.guests ?? []) {
    const before = oldGuests.get(g.pid);
    if (g.connected && (!before || !before.connected)) {
      out.push({
        category: 'guests',
        title: translate('notify.newGuest'),
        body: translate('notify.joined', { name: g.name }),
      });
    }
  }
  const newPids = new Set((next.guests ?? []).map((g) => g.pid));
  for (const g of prev.guests ?? []) {
    if (g.connected && !newPids.has(g.pid)) {
      out.push({
        category: 'guests',
        title: translate('notify.guestLeft'),
        body: translate('notify.left', { name: g.name }),
      });
    }
  }
  const oldLength = (prev.files ?? []).length;
  const fresh = (next.files ?? []).slice(oldLength).filter((f) => f.status !== 'failed');
  if (fresh.length === 1) {
    const f = fresh[0]!;
    out.push({
      category: 'files',
      title: translate('notify.fileReceived'),
      body: `${f.name} · ${f.guest}`,
    });
  } else if (fresh.length > 1) {
    const names = [...new Set(fresh.map((f) => f.guest))];
    out.push({
      category: 'files',
      title: translate('notify.filesReceived', { count: fresh.length }),
      body: translate('notify.from', { names: formats.list(names) }),
    });
  }
  return out;
}

function guestNotifications(prev: GuestView, next: GuestView): Notification[] {
  const out: Notification[] = [];
  const host = next.hostName ?? translate('common.theHost');
  if (
    prev.status === 'connected' &&
    next.status === 'connected' &&
    prev.reconnecting !== next.reconnecting
  ) {
    out.push(
      next.reconnecting
        ? {
            category: 'connection',
            title: translate('notify.connectionLost'),
            body: translate('notify.reconnectingTo', { host }),
          }
        : {
            category: 'connection',
            title: translate('notify.connectionBack'),
            body: translate('notify.sessionOf', { host }),
          },
    );
  }
  if (
    next.status === 'ended' &&
    prev.status !== 'ended' &&
    noticeKey(next.endedReason) !== 'backend.end.left'
  ) {
    out.push({
      category: 'sessionEnd',
      title: translate(next.me === null ? 'notify.cannotJoin' : 'notify.sessionEnded'),
      body: next.endedReason
        ? noticeText(next.endedReason)
        : translate('notify.sessionOf', { host }),
    });
  }
  return out;
}

/** The desktop notifications that the change from one view to the next calls for. */
export function sessionNotifications(prev: SessionView, next: SessionView): Notification[] {
  if (prev.kind === 'host' && next.kind === 'host') return hostNotifications(prev, next);
  if (prev.kind === 'guest' && next.kind === 'guest') return guestNotifications(prev, next);
  return [];
}

/** Watches the store, hidden or not, and turns session changes into desktop notifications. */
export function watchSessionNotifications(
  store: SessionStore,
  send: (n: Notification) => void = sendNotification,
): () => void {
  let last = store.state;
  return store.subscribe(
    (view) => {
      if (view === last) return;
      const notes = sessionNotifications(last, view);
      last = view;
      for (const n of notes) send(n);
    },
    { whileHidden: true },
  );
}

export function useSessionNotifications(): void {
  useEffect(() => watchSessionNotifications(sessionStore()), []);
}
