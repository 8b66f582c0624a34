// The harness of the screen tests: a back end that records the commands it is sent, the
// toasts that the application shows, and a full guest view to vary case by case.
import { act, render } from '@testing-library/react';
import { vi } from 'vitest';
import { resetBackendForTests, type Backend, type Handler } from '../../src/bridge/backend';
import { AppProvider, useApp } from '../../src/app/AppProvider';
import { factorySettings } from '../../src/types/settings';
import type { GuestView } from '../../src/types/view';
import { connectedGuestView } from './views';

/** Answers bootstrap and records every other command with its arguments. */
export class RecordingBackend implements Backend {
  calls: [string, Record<string, unknown>][] = [];
  handlers = new Map<string, Handler[]>();
  constructor(
    private readonly answers: Record<string, (a: Record<string, unknown>) => unknown> = {},
  ) {}
  invoke(command: string, args: Record<string, unknown> = {}) {
    if (command === 'bootstrap')
      return Promise.resolve({
        version: '0.1.0',
        settings: factorySettings,
        user: { id: 'u', email: 'a@b.c', displayName: 'A' },
        session: { kind: 'idle' },
        pendingJoin: null,
        pendingReset: null,
        offline: false,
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
  sent(command: string) {
    return this.calls.filter(([c]) => c === command).map(([, a]) => a);
  }
}

let currentToasts: () => string[] = () => [];
export const toasts = () => currentToasts();
function Toasts() {
  const app = useApp();
  currentToasts = () => app.toasts.map((t) => `${t.tone}:${t.text}`);
  return null;
}

export async function show(node: React.ReactNode, backend: RecordingBackend) {
  resetBackendForTests(backend);
  const r = render(
    <AppProvider>
      <Toasts />
      {node}
    </AppProvider>,
  );
  await act(async () => {
    await vi.advanceTimersByTimeAsync(5);
  });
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
