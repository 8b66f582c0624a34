// The harness of the screen tests: a back end that records the commands it is sent, the
// toasts that the application shows, and a full guest view to vary case by case.
import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';
import { resetBackendForTests, type Backend, type Handler } from '../../src/bridge/backend';
import { AppProvider, useApp } from '../../src/app/AppProvider';
import { setLanguage } from '../../src/i18n/runtime';
import { factorySettings, type Settings } from '../../src/types/settings';
import type { Account, GuestView } from '../../src/types/view';
import { connectedGuestView } from './views';

/** What bootstrap answers unless a test says otherwise: a signed-in account, nothing running. */
export interface Boot {
  settings: Settings;
  user: Account | null;
  session: { kind: string };
  pendingReset: string | null;
}

/** Answers bootstrap and records every other command with its arguments. */
export class RecordingBackend implements Backend {
  calls: [string, Record<string, unknown>][] = [];
  handlers = new Map<string, Handler[]>();
  constructor(
    private readonly answers: Record<string, (a: Record<string, unknown>) => unknown> = {},
    private readonly boot: Partial<Boot> = {},
  ) {}
  invoke(command: string, args: Record<string, unknown> = {}) {
    if (command === 'bootstrap')
      return Promise.resolve({
        version: '0.1.0',
        settings: factorySettings(),
        user: { id: 'u', email: 'a@b.c', displayName: 'A' },
        session: { kind: 'idle' },
        pendingJoin: null,
        pendingReset: null,
        offline: false,
        ...this.boot,
      });
    this.calls.push([command, args]);
    const answer = this.answers[command];
    try {
      return Promise.resolve(answer ? answer(args) : null);
    } catch (e) {
      return Promise.reject(e);
    }
  }
  listen(event: string, h: Handler) {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), h]);
    return Promise.resolve(() => {});
  }
  emit(event: string, payload: unknown) {
    for (const h of this.handlers.get(event) ?? []) h(payload);
  }
  sent(command: string) {
    return this.calls.filter(([c]) => c === command).map(([, a]) => a);
  }
}

let currentApp: (() => ReturnType<typeof useApp>) | null = null;
/** The application context of the screen on show. */
export const app = () => currentApp!();
export const toasts = () => app().toasts.map((t) => `${t.tone}:${t.text}`);
function Grab() {
  const a = useApp();
  currentApp = () => a;
  return null;
}

/** Lets the fake clock run `ms` and every promise settle. */
export const tick = (ms = 5) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

/** Each test of the file runs in English on a fake clock that still moves, its back end dropped after. */
export function fakeTimersEachTest() {
  beforeEach(() => {
    setLanguage('en');
    vi.useFakeTimers({ shouldAdvanceTime: true });
  });
  afterEach(() => {
    vi.useRealTimers();
    resetBackendForTests(null);
  });
}

/** Shows `node` inside the application context on `backend`, once bootstrap has answered. */
export async function show(node: React.ReactNode, backend: RecordingBackend, settleMs = 5) {
  resetBackendForTests(backend);
  const r = render(
    <AppProvider>
      <Grab />
      {node}
    </AppProvider>,
  );
  await tick(settleMs);
  return r;
}

/** A connected guest in control, with a DAW and its live transport and mixer. */
export function guestView(over: Partial<GuestView> = {}): GuestView {
  return connectedGuestView({
    controlling: true,
    holder: 2,
    audioRate: 44100,
    daw: 'Bitwig Studio',
    live: {
      control: true,
      insertFile: true,
      playing: false,
      recording: false,
      tempo: 120,
      beats: 9.5,
      sig: [4, 4],
      loopEnabled: false,
      selected: 0,
      tracks: [
        {
          index: 0,
          name: 'Drums',
          color: 0xff5a5a,
          volume: 0.8,
          pan: 0,
          mute: false,
          solo: false,
          armed: false,
        },
        {
          index: 1,
          name: '',
          color: 0x33aaff,
          volume: 0.5,
          pan: 0,
          mute: true,
          solo: false,
          armed: false,
        },
      ],
    },
    ...over,
  });
}
