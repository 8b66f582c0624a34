// @vitest-environment jsdom
import { act, fireEvent, screen } from '@testing-library/react';
import { flushSync } from 'react-dom';
import { afterEach, describe, expect, it } from 'vitest';
import { resetBackendForTests } from '../../src/bridge/backend';
import { setLanguage } from '../../src/i18n/runtime';
import { GlobalOverlays } from '../../src/app/GlobalOverlays';
import {
  applyAppAction,
  paletteCommands,
  type ActionEnv,
  type PaletteEnv,
} from '../../src/palette/commands';
import { commandScore, rankCommands } from '../../src/palette/search';
import { overlayStore } from '../../src/store/overlays';
import { closeBrowser, isBrowserOpen } from '../../src/store/sampleBrowser';
import { factorySettings, type Settings } from '../../src/types/settings';
import type { SessionView } from '../../src/types/view';
import {
  fakeTimersEachTest,
  RecordingBackend,
  guestView,
  show,
  tick,
  toasts,
} from '../support/screens';

fakeTimersEachTest();
afterEach(() => {
  overlayStore.closePalette();
  overlayStore.closeSettings();
  overlayStore.closeLeaveDialog();
  closeBrowser();
});

const idle = { kind: 'idle' } as SessionView;
const host = (over: Record<string, unknown> = {}) =>
  ({
    kind: 'host',
    status: 'live',
    code: 'ABC-123',
    quality: 'studio',
    inbox: '/home/u/Inbox',
    ...over,
  }) as unknown as SessionView;

function env(view: SessionView, over: Partial<PaletteEnv> = {}): PaletteEnv {
  return {
    view,
    settings: factorySettings(),
    signedIn: true,
    run: (a) => a(),
    toast: () => {},
    runAppAction: () => true,
    ...over,
  };
}

const SETTINGS_IDS = [
  'set-general',
  'set-shortcuts',
  'set-audio',
  'set-video',
  'set-midi',
  'set-files',
  'set-hosting',
  'set-network',
  'set-integrations',
];
const ALWAYS = ['samples', 'mute', ...SETTINGS_IDS];

describe('palette command list', () => {
  it.each([
    ['idle', idle, ['host', 'join', 'inbox', ...ALWAYS]],
    [
      'live host with a code',
      host(),
      ['copy-code', 'copy-link', 'inbox', 'q-auto', 'q-studio', 'q-eco', 'end', ...ALWAYS],
    ],
    [
      'starting host without a code',
      host({ code: null }),
      ['inbox', 'q-auto', 'q-studio', 'q-eco', 'end', ...ALWAYS],
    ],
    ['host in error', host({ status: 'error' }), ALWAYS],
    [
      'connected guest in control',
      guestView({ live: { ...guestView().live!, control: true, playing: false } }),
      ['fs', 'play', 'send-files', 'send-folder', 'aq-studio', 'aq-standard', 'leave', ...ALWAYS],
    ],
    [
      'connected guest, no control, no file sending',
      guestView({ live: null, canSendFiles: false }),
      ['fs', 'aq-studio', 'aq-standard', 'leave', ...ALWAYS],
    ],
    ['guest still joining', guestView({ status: 'joining' }), ALWAYS],
  ])('%s', (_name, view, ids) => {
    expect(paletteCommands(env(view)).map((c) => c.id)).toEqual(ids);
  });

  it('is empty signed out or before the settings, and holds eighteen commands at most', () => {
    expect(paletteCommands(env(idle, { signedIn: false }))).toEqual([]);
    expect(paletteCommands(env(idle, { settings: null }))).toEqual([]);
    const full = guestView({ live: { ...guestView().live!, control: true } });
    expect(paletteCommands(env(full)).length).toBeLessThanOrEqual(18);
  });

  it('marks the qualities in force, flips labels with the state, and shows the bound combinations', () => {
    const hostCmds = paletteCommands(env(host({ quality: 'eco' })));
    expect(hostCmds.filter((c) => c.current).map((c) => c.id)).toEqual(['q-eco']);
    expect(hostCmds.find((c) => c.id === 'end')?.shortcut).toBe(factorySettings().shortcuts.leave);
    const muted = paletteCommands(env(idle, { settings: { ...factorySettings(), muted: true } }));
    expect(muted.find((c) => c.id === 'mute')?.label).toBe('Unmute');
    const fs = paletteCommands(env(guestView({ fullscreen: true }))).find((c) => c.id === 'fs')!;
    expect([fs.label, fs.shortcut]).toEqual([
      'Exit full screen',
      factorySettings().shortcuts.exitFullscreen,
    ]);
    const playing = guestView({ live: { ...guestView().live!, control: true, playing: true } });
    expect(paletteCommands(env(playing)).find((c) => c.id === 'play')?.label).toBe('Stop playback');
  });

  // The score table on the real labels and keywords, so that a text change that breaks a search
  // shows here.
  it.each([
    ['en', 'mute', idle, [['mute', 400]]],
    ['en', 'vol', idle, [['mute', 145]]],
    [
      'en',
      'sound',
      guestView({ live: null, canSendFiles: false }),
      [
        ['aq-studio', 410],
        ['aq-standard', 410],
        ['mute', 158],
      ],
    ],
    ['en', 'audio', guestView({ live: null, canSendFiles: false }), [['set-audio', 299]]],
    ['fr', 'reglages', idle, SETTINGS_IDS.map((id) => [id, 440])],
    ['fr', 'reglages audio', idle, [['set-audio', 240 + 199]]],
  ] as [string, string, SessionView, [string, number][]][])(
    '[%s] "%s" ranks the expected commands first',
    (lang, query, view, expected) => {
      setLanguage(lang as 'en' | 'fr');
      const cmds = paletteCommands(env(view));
      const ranked = rankCommands(cmds, query).slice(0, expected.length);
      expect(ranked.map((c) => [c.id, commandScore(query, c.label, c.keywords)])).toEqual(expected);
    },
  );
});

describe('application actions', () => {
  function actionEnv(view: SessionView, over: Partial<ActionEnv> = {}) {
    const calls: string[] = [];
    const e: ActionEnv = {
      view,
      settings: factorySettings(),
      signedIn: true,
      run: async (a) => {
        try {
          return await a();
        } catch {
          calls.push('error');
          return undefined;
        }
      },
      toast: (t) => calls.push('toast:' + t),
      saveSettings: async (s: Settings) => {
        calls.push('save:muted=' + s.muted);
        return s;
      },
      ...over,
    };
    return { e, calls };
  }

  it.each([
    ['palette', idle, true],
    ['samples', idle, true],
    ['fullscreen', idle, false],
    ['fullscreen', guestView(), true],
    ['exitFullscreen', guestView({ fullscreen: false }), false],
    ['leave', idle, false],
    ['leave', host({ status: 'error' }), false],
    ['leave', host(), true],
    ['leave', guestView({ status: 'ended' }), false],
    ['display1', guestView({ displays: [] }), false],
    ['display1', guestView({ displays: [{ index: 0 } as never] }), true],
    ['display2', guestView({ displays: [{ index: 0 } as never] }), false],
    ['mute', idle, true],
    ['unknown', idle, false],
  ] as const)('%s in %#', (action, view, applies) => {
    resetBackendForTests(new RecordingBackend());
    const { e } = actionEnv(view as SessionView);
    expect(applyAppAction(e, action)).toBe(applies);
  });

  it('signed out, nothing opens; mute announces only a save that went through', async () => {
    expect(applyAppAction(actionEnv(idle, { signedIn: false }).e, 'palette')).toBe(false);
    expect(overlayStore.get().palette).toBe(false);
    expect(applyAppAction(actionEnv(idle, { settings: null }).e, 'mute')).toBe(false);

    const ok = actionEnv(idle);
    applyAppAction(ok.e, 'mute');
    await tick();
    expect(ok.calls).toEqual(['save:muted=true', 'toast:Muted']);

    const failed = actionEnv(idle, {
      saveSettings: () => Promise.reject(new Error('disk full')),
    });
    applyAppAction(failed.e, 'mute');
    await tick();
    expect(failed.calls).toEqual(['error']);
  });
});

describe('command palette dialog', () => {
  async function open(backend = new RecordingBackend()) {
    await show(<GlobalOverlays />, backend);
    act(() => overlayStore.openPalette());
    await tick();
    return backend;
  }
  const search = () => screen.getByRole('combobox', { name: 'Search commands' });
  const options = () => screen.queryAllByRole('option').map((o) => o.getAttribute('data-command'));
  const selected = () =>
    screen
      .queryAllByRole('option')
      .find((o) => o.getAttribute('aria-selected') === 'true')
      ?.getAttribute('data-command');

  it('lists by group, narrows by typing, wraps the selection and runs the chosen command', async () => {
    const backend = await open();
    expect(document.activeElement).toBe(search());
    expect(
      screen.getAllByText(/^(Session|Files|Monitoring|Settings)$/).map((h) => h.textContent),
    ).toEqual(['Session', 'Files', 'Monitoring', 'Settings']);
    expect(options().slice(0, 3)).toEqual(['host', 'join', 'inbox']);

    fireEvent.change(search(), { target: { value: 'sett net' } });
    expect(options()[0]).toBe('set-network');
    fireEvent.change(search(), { target: { value: 'mute' } });
    expect(selected()).toBe('mute');
    expect(search().getAttribute('aria-activedescendant')).toBe(
      screen.getAllByRole('option')[0]!.id,
    );
    fireEvent.keyDown(search(), { key: 'ArrowUp' });
    expect(selected()).toBe(options()[options().length - 1]);
    fireEvent.keyDown(search(), { key: 'ArrowDown' });
    expect(selected()).toBe('mute');

    fireEvent.change(search(), { target: { value: 'zzzz' } });
    expect(screen.getByText('No commands.')).toBeTruthy();
    fireEvent.keyDown(search(), { key: 'ArrowDown' });
    fireEvent.keyDown(search(), { key: 'Enter' });

    fireEvent.change(search(), { target: { value: 'mute' } });
    fireEvent.keyDown(search(), { key: 'Enter' });
    await tick();
    expect(overlayStore.get().palette).toBe(false);
    expect(backend.sent('save_settings')).toMatchObject([{ settings: { muted: true } }]);
    expect(toasts()).toContain('info:Muted');
  });

  it('asks for the code in a second step, formats it, joins only a whole code, and Escape goes back', async () => {
    const backend = await open();
    fireEvent.change(search(), { target: { value: 'join' } });
    fireEvent.keyDown(search(), { key: 'Enter' });
    await tick();
    const code = screen.getByRole('textbox', { name: 'Session code' });
    expect(document.activeElement).toBe(code);
    fireEvent.change(code, { target: { value: 'ab' } });
    fireEvent.keyDown(code, { key: 'Enter' });
    expect(backend.sent('guest_join')).toEqual([]);
    expect(overlayStore.get().palette).toBe(true);

    fireEvent.keyDown(code, { key: 'Escape' });
    await tick();
    expect(overlayStore.get().palette).toBe(true);
    expect(search()).toHaveProperty('value', 'join');

    fireEvent.keyDown(search(), { key: 'Enter' });
    await tick();
    const again = screen.getByRole('textbox', { name: 'Session code' });
    fireEvent.change(again, { target: { value: 'abc123' } });
    expect(again).toHaveProperty('value', 'ABC-123');
    fireEvent.keyDown(again, { key: 'Enter' });
    await tick();
    expect(backend.sent('guest_join')).toEqual([{ code: 'ABC-123' }]);
    expect(overlayStore.get().palette).toBe(false);
  });

  it('every opening starts afresh; a settings command opens its tab', async () => {
    await open();
    fireEvent.change(search(), { target: { value: 'shortcuts' } });
    act(() => overlayStore.openPalette());
    await tick();
    expect(search()).toHaveProperty('value', '');
    fireEvent.change(search(), { target: { value: 'keyboard' } });
    fireEvent.click(screen.getAllByRole('option')[0]!);
    expect(overlayStore.get()).toMatchObject({ palette: false, settings: 'shortcuts' });
  });

  it('a reopened palette shows an empty search in its first frame, before any pending work', async () => {
    await open();
    fireEvent.change(search(), { target: { value: 'sett net' } });
    fireEvent.keyDown(search(), { key: 'Enter' });
    act(() => overlayStore.closeSettings());
    await tick();
    // Outside act: only the opening's own commit has run when the first key could arrive, so
    // state reset by later work would let a quick typist's keys land after the old search.
    flushSync(() => overlayStore.openPalette());
    expect(search()).toHaveProperty('value', '');
    expect(options().slice(0, 2)).toEqual(['host', 'join']);
    await tick();
  });

  it('the palette shortcut toggles it, but not while settings are open; the sample command opens the browser', async () => {
    await open();
    act(() => overlayStore.closePalette());
    const ctrlK = () => fireEvent.keyDown(window, { key: 'k', code: 'KeyK', ctrlKey: true });
    ctrlK();
    expect(overlayStore.get().palette).toBe(true);
    ctrlK();
    expect(overlayStore.get().palette).toBe(false);
    ctrlK();
    fireEvent.change(search(), { target: { value: 'samples' } });
    fireEvent.keyDown(search(), { key: 'Enter' });
    expect(isBrowserOpen()).toBe(true);
    act(() => overlayStore.openSettings('audio'));
    await tick();
    ctrlK();
    expect(overlayStore.get().palette).toBe(false);
  });
});
