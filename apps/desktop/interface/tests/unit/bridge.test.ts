import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  chooseBackend,
  currentBackend,
  invoke,
  listenHere,
  resetBackendForTests,
  ShellBackend,
} from '../../src/bridge/backend';
import type { KestruneShell, ShellEvent } from '../../src/bridge/shell';
import { errorCode, errorText } from '../../src/i18n/runtime';
import { SimulatedBackend } from '../../src/simulated/SimulatedBackend';

afterEach(() => {
  resetBackendForTests(null);
  delete (globalThis as { kestruneShell?: unknown }).kestruneShell;
});

function fakeShell(label: string) {
  const subs: { event: string; target: string | null; handler: (e: ShellEvent) => void }[] = [];
  const shell: KestruneShell = {
    label,
    invoke: vi.fn((cmd: string) =>
      cmd === 'bad'
        ? Promise.reject('invalid args `code` for command `bad`')
        : Promise.resolve({ cmd }),
    ),
    subscribe: vi.fn((event, target, handler) => {
      const s = { event, target, handler };
      subs.push(s);
      return Promise.resolve(() => subs.splice(subs.indexOf(s), 1));
    }),
  };
  // A shell that (wrongly) hands every emission to every listener: the back end must still filter.
  const emit = (event: string, target: string | null, payload: unknown) => {
    for (const s of subs.filter((x) => x.event === event)) s.handler({ event, target, payload });
  };
  return { shell, emit, subs };
}

describe('bridge', () => {
  it('chooses the shell when its object is present, and keeps the choice', () => {
    const { shell } = fakeShell('main');
    (globalThis as { kestruneShell?: KestruneShell }).kestruneShell = shell;
    const fallback = vi.fn(() => new SimulatedBackend());
    const b = chooseBackend(fallback);
    expect(b).toBeInstanceOf(ShellBackend);
    expect(fallback).not.toHaveBeenCalled();
    delete (globalThis as { kestruneShell?: unknown }).kestruneShell;
    expect(chooseBackend(fallback)).toBe(b);
  });

  it('without the shell uses the fallback, and without a fallback rejects every call', async () => {
    resetBackendForTests(null);
    expect(chooseBackend()).toBeNull();
    await expect(invoke('bootstrap')).rejects.toMatchObject({ code: 'bridge_unavailable' });
    resetBackendForTests(null);
    const sim = chooseBackend(() => new SimulatedBackend());
    expect(sim).toBeInstanceOf(SimulatedBackend);
    expect(currentBackend()).toBe(sim);
  });

  it('listenHere falls back to listen on a back end without it', async () => {
    const sim = new SimulatedBackend();
    resetBackendForTests(sim);
    const seen: unknown[] = [];
    await listenHere('session-full', (p) => seen.push(p));
    sim.emit('session-full', { seq: 1 });
    expect(seen).toEqual([{ seq: 1 }]);
  });

  it("a window never receives another window's stream", async () => {
    const main = fakeShell('main');
    const toolbar = fakeShell('toolbar');
    const got = { main: [] as unknown[], toolbar: [] as unknown[] };
    await new ShellBackend(main.shell).listenHere('session-patch', (p) => got.main.push(p));
    await new ShellBackend(toolbar.shell).listenHere('session-patch', (p) => got.toolbar.push(p));
    for (const s of [main, toolbar]) {
      s.emit('session-patch', 'main', 'for main');
      s.emit('session-patch', 'toolbar', 'for toolbar');
    }
    expect(got).toEqual({ main: ['for main'], toolbar: ['for toolbar'] });
    expect(main.shell.subscribe).toHaveBeenCalledWith(
      'session-patch',
      'main',
      expect.any(Function),
    );
  });

  it('passes results and plain-string refusals through unchanged', async () => {
    const { shell, subs } = fakeShell('main');
    const b = new ShellBackend(shell);
    await expect(b.invoke('bootstrap')).resolves.toEqual({ cmd: 'bootstrap' });
    const err = await b.invoke('bad').catch((e) => e);
    expect(errorCode(err)).toBeNull();
    expect(errorText(err)).toBe('invalid args `code` for command `bad`');
    const off = await b.listen('settings', () => {});
    expect(subs).toHaveLength(1);
    off();
    expect(subs).toHaveLength(0);
  });
});
