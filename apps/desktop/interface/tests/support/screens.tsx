// The harness of the screen tests: a back end that records the commands it is sent, the
// toasts that the application shows, and a full guest view to vary case by case.
import { act, render } from '@testing-library/react';
import { vi } from 'vitest';
import { resetBackendForTests, type Backend, type Handler } from '../../src/bridge/backend';
import { AppProvider, useApp } from '../../src/app/AppProvider';
import { factorySettings } from '../../src/types/settings';
import type { GuestView } from '../../src/types/view';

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

export function guestView(over: Partial<GuestView> = {}): GuestView {
  return {
    kind: 'guest',
    code: 'KX7-42P',
    status: 'connected',
    reconnecting: false,
    hostName: 'Léa',
    me: 2,
    controlling: true,
    holder: 2,
    holderName: null,
    hostOverride: false,
    canRequestControl: true,
    coControl: false,
    audioQuality: 'studio',
    audioReceived: null,
    audioLimit: null,
    audioRate: 44100,
    bufferMode: 'balanced',
    midiTiming: 'stable',
    relayed: false,
    stats: null,
    endedReason: null,
    notice: null,
    dawHidden: false,
    fullscreen: false,
    displays: [],
    displayIndex: 0,
    multiDisplay: false,
    displayMode: 'tabs',
    liveDisplays: [],
    unavailableDisplays: [],
    guestMonitors: 1,
    daw: 'Bitwig Studio',
    canSendFiles: true,
    canSendMidi: true,
    transfers: [],
    batches: [],
    skipped: [],
    midiInput: null,
    windows: [],
    zoomedWindow: null,
    viewZoom: 1,
    dropTarget: null,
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
  };
}
