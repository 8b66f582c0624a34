// @vitest-environment jsdom
import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetBackendForTests, type Backend, type Handler } from '../../src/bridge/backend';
import { AppProvider, useApp } from '../../src/app/AppProvider';
import { driveState, formatJoinCode, linkQuality, midiPortLabel } from '../../src/app/helpers';
import { InterfaceRoot } from '../../src/app/InterfaceRoot';
import { screenFor } from '../../src/app/ScreenSwitch';
import { setLanguage } from '../../src/i18n/runtime';
import { factorySettings } from '../../src/types/settings';
import type { GuestView } from '../../src/types/view';

setLanguage('en');

class ScriptedBackend implements Backend {
  handlers = new Map<string, Handler[]>();
  calls: string[] = [];
  constructor(private readonly answers: Record<string, () => Promise<unknown>>) {}
  invoke(command: string) {
    this.calls.push(command);
    return (this.answers[command] ?? (() => Promise.resolve(null)))();
  }
  listen(event: string, h: Handler) {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), h]);
    return Promise.resolve(() => {});
  }
  emit(event: string, payload: unknown) {
    for (const h of this.handlers.get(event) ?? []) h(payload);
  }
}

afterEach(() => {
  vi.useRealTimers();
  resetBackendForTests(null);
});

describe('helpers', () => {
  it.each([
    ['abc123', 'ABC-123'],
    ['ab', 'AB'],
    ['kx7 42p', 'KX7-42P'],
    ['KX7-42P9', 'KX7-42P'],
    ['kestrune://join/abc-def', 'KES-TRU'],
    ['', ''],
  ])('formatJoinCode(%j) = %j', (input, out) => {
    expect(formatJoinCode(input)).toBe(out);
  });

  it.each([
    [null, 'idle'],
    [{ lossPct: 3, rttMs: 150 }, 'warn'],
    [{ lossPct: 3.01, rttMs: 10 }, 'bad'],
    [{ lossPct: 0, rttMs: 151 }, 'bad'],
    [{ lossPct: 0.6, rttMs: 10 }, 'warn'],
    [{ lossPct: 0.5, rttMs: 70 }, 'ok'],
  ])('linkQuality(%j) = %s', (stats, q) => {
    expect(linkQuality(stats as never)).toBe(q);
  });

  it('driveState follows the order of its rules', () => {
    const g = (over: Partial<GuestView>) =>
      ({
        canRequestControl: true,
        hostOverride: false,
        controlling: false,
        holder: null,
        me: 2,
        holderName: null,
        hostName: 'Léa',
        ...over,
      }) as GuestView;
    expect(driveState(g({ canRequestControl: false, hostOverride: true }))).toMatchObject({
      kind: 'viewer',
      tone: 'idle',
    });
    expect(driveState(g({ canRequestControl: false, hostName: null })).hint).toContain('the host');
    expect(driveState(g({ hostOverride: true, controlling: true }))).toMatchObject({
      kind: 'host',
      tone: 'warn',
    });
    expect(driveState(g({ controlling: true }))).toMatchObject({ kind: 'me', tone: 'ok' });
    expect(driveState(g({ holder: 3, holderName: '' }))).toMatchObject({
      kind: 'other',
      tone: 'accent',
      label: 'another guest has control',
    });
    expect(driveState(g({ holder: 2 }))).toMatchObject({ kind: 'free' });
  });

  it.each([
    ['Keystation 49 MIDI', 'Keystation 49'],
    ['Arturia KeyStep midi', 'Arturia KeyStep'],
    ['loopMIDI Port', 'loopMIDI Port'],
    ['LoopMIDI', 'LoopMIDI'],
  ])('midiPortLabel(%j) = %j', (name, label) => {
    expect(midiPortLabel(name)).toBe(label);
  });
});

describe('screen choice', () => {
  const s = { ...factorySettings() };
  it.each([
    [false, 'idle', true, false, s, 'boot'],
    [true, 'idle', false, false, s, 'auth'],
    [true, 'idle', true, true, s, 'auth'],
    [true, 'idle', true, false, { ...s, onboardingDone: false }, 'setup'],
    [true, 'idle', true, false, null, 'home'],
    [true, 'idle', true, false, s, 'home'],
    [true, 'host', false, true, s, 'host'],
    [true, 'guest', false, false, { ...s, onboardingDone: false }, 'guest'],
  ])(
    'ready %s, %s view, signed in %s, reset %s → %s',
    (ready, kind, signedIn, reset, settings, id) => {
      expect(
        screenFor(
          ready as boolean,
          { kind } as never,
          signedIn as boolean,
          reset as boolean,
          settings as never,
        ),
      ).toBe(id);
    },
  );
});

function Probe() {
  const app = useApp();
  return (
    <pre data-testid="probe">
      {JSON.stringify({
        ready: app.ready,
        offline: app.offline,
        version: app.version,
        user: app.user,
        toasts: app.toasts,
        join: app.pendingJoin,
      })}
    </pre>
  );
}
const probe = () => JSON.parse(screen.getByTestId('probe').textContent!);

/** Renders the provider with a probe; the returned holder always has the latest context. */
function renderProvider(): { current: ReturnType<typeof useApp> } {
  const holder = {} as { current: ReturnType<typeof useApp> };
  function Grab() {
    holder.current = useApp();
    return null;
  }
  render(
    <AppProvider>
      <Grab />
      <Probe />
    </AppProvider>,
  );
  return holder;
}

describe('application context', () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));

  it('a failed bootstrap leaves an offline, signed-out interface with one error toast for 7 s', async () => {
    const backend = new ScriptedBackend({
      bootstrap: () => Promise.reject({ code: 'internal', message: 'boom' }),
    });
    resetBackendForTests(backend);
    render(<InterfaceRoot hash="" />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(50);
    });
    expect(document.querySelector('[data-screen="auth"]')).not.toBeNull();
    const toast = screen.getByRole('status');
    expect(toast.textContent).toContain('Internal error');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(6900);
    });
    expect(screen.queryByRole('status')).not.toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(screen.queryByText(/Internal error/)).toBeNull();
  });

  it('keeps four toasts at most; a bad toast outlives an ok toast by 3 s; an early deep link survives a null bootstrap', async () => {
    let answer!: (v: unknown) => void;
    const backend = new ScriptedBackend({ bootstrap: () => new Promise((r) => (answer = r)) });
    resetBackendForTests(backend);
    const api = renderProvider();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    act(() => backend.emit('deep-link-join', 'ABC-123'));
    await act(async () => {
      answer({
        version: '1.2.3',
        settings: factorySettings(),
        user: null,
        session: { kind: 'idle' },
        pendingJoin: null,
        pendingReset: null,
        offline: false,
      });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(probe()).toMatchObject({
      ready: true,
      version: '1.2.3',
      offline: false,
      join: 'ABC-123',
    });

    act(() => {
      for (const t of ['1', '2', '3', '4', '5']) api.current.toast(t);
    });
    expect(probe().toasts.map((t: { text: string }) => t.text)).toEqual(['2', '3', '4', '5']);
    act(() => {
      for (let i = 0; i < 4; i++) api.current.dismissToast(probe().toasts[0].id);
    });
    act(() => {
      api.current.toast('fine', 'ok');
      api.current.toast('broken', 'bad');
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4001);
    });
    expect(probe().toasts.map((t: { text: string }) => t.text)).toEqual(['broken']);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(probe().toasts).toEqual([]);
  });

  it('run shows the success text or the error text and never rejects', async () => {
    resetBackendForTests(
      new ScriptedBackend({
        bootstrap: () =>
          Promise.resolve({
            version: '1',
            settings: factorySettings(),
            user: null,
            session: { kind: 'idle' },
            pendingJoin: null,
            pendingReset: null,
            offline: false,
          }),
      }),
    );
    const api = renderProvider();
    let r1: unknown, r2: unknown;
    await act(async () => {
      r1 = await api.current.run(() => Promise.resolve(42), 'Saved');
      r2 = await api.current.run(() => Promise.reject('missing field `x`'));
    });
    expect(r1).toBe(42);
    expect(r2).toBeUndefined();
    expect(probe().toasts.map((t: { tone: string; text: string }) => [t.tone, t.text])).toEqual([
      ['ok', 'Saved'],
      ['bad', 'missing field `x`'],
    ]);
  });

  it('a join link that arrives during a session waits for home, then joins at once', async () => {
    const { SimulatedBackend } = await import('../../src/simulated/SimulatedBackend');
    const sim = new SimulatedBackend({ signedIn: true, delay: 0 });
    resetBackendForTests(sim);
    render(<InterfaceRoot hash="" />);
    const until = async (sel: string) => {
      for (let i = 0; i < 200 && !document.querySelector(sel); i++) {
        await act(async () => {
          await vi.advanceTimersByTimeAsync(20);
        });
      }
      expect(document.querySelector(sel)).not.toBeNull();
    };
    await until('[data-screen="home"]');
    await act(async () => {
      sim.invoke('host_start');
      await vi.advanceTimersByTimeAsync(20);
    });
    await until('[data-screen="host"]');
    act(() => sim.emit('deep-link-join', 'abc123'));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(300);
    });
    expect(document.querySelector('[data-screen="host"]')).not.toBeNull();
    expect(sim.session.kind).toBe('host');
    await act(async () => {
      sim.invoke('host_stop');
      await vi.advanceTimersByTimeAsync(20);
    });
    await until('[data-screen="guest"]');
    expect(sim.session).toMatchObject({ kind: 'guest', code: 'ABC-123' });
  });

  it('useApp outside the provider fails with its message', () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow('useApp outside AppProvider');
    spy.mockRestore();
  });

  it('the toolbar route never runs the main application', async () => {
    const backend = new ScriptedBackend({
      bootstrap: () => Promise.resolve({ settings: factorySettings(), session: { kind: 'idle' } }),
    });
    resetBackendForTests(backend);
    render(<InterfaceRoot hash="#/toolbar" />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(document.querySelector('[data-screen="toolbar"]')).not.toBeNull();
    expect(
      document.querySelector('[data-screen="auth"], [data-screen="home"], [role="status"]'),
    ).toBeNull();
  });

  it('without any back end the page shows the bridge-unavailable screen and calls nothing', () => {
    resetBackendForTests(null);
    render(<InterfaceRoot hash="" />);
    expect(document.querySelector('[data-screen="bridge-unavailable"]')).not.toBeNull();
    expect(screen.getByRole('alert').textContent).toMatch(/Bridge unavailable/);
  });
});

describe('application shortcuts', () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));

  // Typed in the window or sent by the shell's global hotkey: neither acts on the signed-out
  // screen, both act once someone is signed in.
  it.each([
    [false, 'auth', false],
    [true, 'home', true],
  ])(
    'signed in %s: on the %s screen Ctrl+B opens the sample browser: %s',
    async (signedIn, at, opens) => {
      const { SimulatedBackend } = await import('../../src/simulated/SimulatedBackend');
      const { closeBrowser, isBrowserOpen } = await import('../../src/store/sampleBrowser');
      closeBrowser();
      const sim = new SimulatedBackend({ signedIn, delay: 0 });
      resetBackendForTests(sim);
      render(<InterfaceRoot hash="" />);
      for (let i = 0; i < 200 && !document.querySelector(`[data-screen="${at}"]`); i++) {
        await act(async () => {
          await vi.advanceTimersByTimeAsync(20);
        });
      }
      expect(document.querySelector(`[data-screen="${at}"]`)).not.toBeNull();
      act(() => {
        window.dispatchEvent(
          new KeyboardEvent('keydown', { key: 'b', code: 'KeyB', ctrlKey: true }),
        );
      });
      expect(isBrowserOpen()).toBe(opens);
      closeBrowser();
      act(() => sim.emit('shortcut', 'samples'));
      expect(isBrowserOpen()).toBe(opens);
      closeBrowser();
    },
  );
});
