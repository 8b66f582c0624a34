// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { act, fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../src/i18n/runtime';
import {
  changedKeys,
  changedTabs,
  formatGain,
  mergeOutside,
  normalisePorts,
  parseNumberText,
  prepareForSave,
} from '../../src/settings/draft';
import { SettingsDialog } from '../../src/settings/SettingsDialog';
import { side } from '../../src/settings/sideData';
import { factorySettings, type Settings } from '../../src/types/settings';
import { AppProvider } from '../../src/app/AppProvider';
import { fakeTimersEachTest, RecordingBackend, show, tick, toasts } from '../support/screens';

fakeTimersEachTest();

// The number rules both sides keep: the native settings tests read the same file.
const root = process.env.KT_SOURCE_DIR ?? resolve(__dirname, '../../../../..');
const vectors = JSON.parse(
  readFileSync(join(root, 'tests/vectors/settings-numbers/cases.json'), 'utf8'),
) as {
  cases: { key: string; value: number; normalised: number }[];
  ports: { min: number; max: number; normalised: [number, number] }[];
};

describe('shared settings number vectors', () => {
  it.each(vectors.cases.map((c) => [c.key, c.value, c.normalised] as const))(
    '%s %s is saved as %s',
    (key, value, normalised) => {
      const sent = prepareForSave({ ...factorySettings(), [key]: value }, factorySettings());
      expect((sent as unknown as Record<string, unknown>)[key]).toBe(normalised);
    },
  );

  it.each(vectors.ports.map((p) => [p.min, p.max, p.normalised] as const))(
    'ports %s to %s are saved as %o',
    (min, max, normalised) => {
      expect(normalisePorts(min, max)).toEqual(normalised);
      const sent = prepareForSave(
        { ...factorySettings(), udpPortMin: min, udpPortMax: max },
        factorySettings(),
      );
      expect([sent.udpPortMin, sent.udpPortMax]).toEqual(normalised);
    },
  );

  it('a number that is no number falls back to the default', () => {
    const sent = prepareForSave({ ...factorySettings(), maxGuests: NaN }, factorySettings());
    expect(sent.maxGuests).toBe(factorySettings().maxGuests);
  });
});

describe('draft rules', () => {
  const base = { ...factorySettings(), volume: 0.5, muted: false };

  it('a change from outside overwrites its keys and keeps the other edits', () => {
    const draft = { ...base, volume: 0.2 };
    const incoming = { ...base, muted: true };
    expect(mergeOutside(draft, base, incoming)).toEqual({ ...base, volume: 0.2, muted: true });
    // Without a remembered record the draft starts from the new one.
    expect(mergeOutside(draft, null, incoming)).toBe(incoming);
    // An edit of the same key loses to the outside change.
    expect(
      mergeOutside({ ...base, muted: false, volume: 0.9 }, base, { ...base, volume: 0.1 }).volume,
    ).toBe(0.1);
  });

  it.each([
    [{ volume: 0.7 }, ['volume'], ['audio']],
    [
      { notifications: { ...factorySettings().notifications, files: false } },
      ['notifications'],
      ['general'],
    ],
    [{ sampleLastDir: '/x' }, ['sampleLastDir'], []],
    [{ udpPortMin: 50000, udpPortMax: 50100 }, ['udpPortMin', 'udpPortMax'], ['network']],
  ] as [Partial<Settings>, string[], string[]][])(
    'edit %o changes %o and marks %o',
    (edit, keys, tabs) => {
      const changed = changedKeys({ ...base, ...edit }, base);
      expect(changed).toEqual(keys);
      expect([...changedTabs(changed)]).toEqual(tabs);
    },
  );

  it.each([
    ['', 0],
    ['12', 12],
    ['2,5', 2.5],
    ['abc', null],
  ])('typed %j reads %s', (text, n) => {
    expect(parseNumberText(text)).toBe(n);
  });

  it.each([
    [0, '−∞ dB'],
    [1, '0.0 dB'],
    [0.5, '−6.0 dB'],
  ])('volume %s is %s', (v, text) => {
    expect(formatGain(v, (n) => n.toFixed(1))).toBe(text);
  });
});

function backend(over: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  return new RecordingBackend({
    save_settings: (a) => a.settings,
    diagnostics: () => ({ audioOutputs: ['Speakers'], displays: [] }),
    midi_ports: () => ({ inputs: ['Keys'], outputs: [] }),
    default_paths: () => ({ inbox: '/in', downloads: '/dl', logs: '/logs' }),
    ...over,
  });
}

async function openDialog(
  b: RecordingBackend,
  tab: Parameters<typeof SettingsDialog>[0]['initialTab'] = 'general',
) {
  const onClose = vi.fn();
  await show(<SettingsDialog open onClose={onClose} initialTab={tab} />, b);
  await tick();
  return onClose;
}

/** Requests that wait until the test answers them, each opening's apart. */
function holding() {
  const held = new Map<string, ((v: unknown) => void)[]>();
  const hold = (command: string) => () =>
    new Promise((answer, refuse) =>
      held.set(command, [
        ...(held.get(command) ?? []),
        (v) => (v instanceof Error ? refuse(v) : answer(v)),
      ]),
    );
  const release = async (command: string, v: unknown, opening = 0) => {
    held.get(command)![opening]!(v);
    await tick();
  };
  return { hold, release };
}

const footer = () => document.querySelector('[data-settings-footer]') as HTMLElement;
const saveButton = () => screen.getByRole('button', { name: 'Save' });

describe('settings dialog', () => {
  it('draws at once while the native lists are held, each list filling in as it comes', async () => {
    const { hold, release } = holding();
    const b = backend({
      diagnostics: hold('diagnostics'),
      midi_ports: hold('midi_ports'),
      video_encoders: hold('video_encoders'),
    });
    const r = await show(<SettingsDialog open={false} onClose={() => {}} />, b);
    const render = (open: boolean, tab: 'midi' | 'video' = 'midi') =>
      r.rerender(
        <AppProvider>
          <SettingsDialog open={open} onClose={() => {}} initialTab={tab} />
        </AppProvider>,
      );
    const searching = () => document.querySelectorAll('[data-searching]').length;
    render(true);
    await tick();
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(screen.getByRole('tabpanel').getAttribute('data-panel')).toBe('midi');
    expect(screen.getByRole('textbox', { name: 'Smoothing' })).toBeTruthy();
    expect(searching()).toBe(2);
    expect(screen.queryByText(/keyboards? detected/)).toBeNull();

    await release('midi_ports', { inputs: ['Keys 49'], outputs: ['Synth'] });
    expect(searching()).toBe(0);
    expect(screen.getByText('1 keyboard detected')).toBeTruthy();
    fireEvent.click(screen.getByRole('combobox', { name: 'Keyboard' }));
    expect(screen.getAllByRole('option').map((o) => o.getAttribute('data-value'))).toContain(
      'Keys 49',
    );

    // A refused list ends the wait and keeps what was there before; the displays still wait.
    fireEvent.click(screen.getByRole('tab', { name: 'Video' }));
    expect(searching()).toBe(2);
    await release('video_encoders', new Error('no answer'));
    expect(searching()).toBe(1);

    // An answer to an earlier opening does not end the wait of the latest one.
    for (let i = 0; i < 2; i++) {
      render(false);
      await tick();
      render(true);
      await tick();
    }
    expect(searching()).toBe(2);
    await release('midi_ports', { inputs: [], outputs: [] }, 1);
    expect(searching()).toBe(2);
    await release('midi_ports', { inputs: ['Keys 61'], outputs: [] }, 2);
    expect(searching()).toBe(0);
    expect(screen.getByText('1 keyboard detected')).toBeTruthy();
  });

  it.each([
    ['en', 'Default folder'],
    ['fr', 'Dossier par défaut'],
  ])(
    '[%s] the display row and the inbox folder say they are looked for until their answers come',
    async (language, unknownFolder) => {
      // Nothing found yet, as at the program's first opening of the dialog.
      side.displays = [];
      side.paths = { inbox: '', downloads: '', logs: '' };
      const { hold, release } = holding();
      const b = new RecordingBackend(
        {
          diagnostics: hold('diagnostics'),
          default_paths: hold('default_paths'),
          video_encoders: () => ({ encoders: [] }),
        },
        { settings: { ...factorySettings(), language } },
      );
      const r = await show(<SettingsDialog open={false} onClose={() => {}} />, b);
      const render = (open: boolean) =>
        r.rerender(
          <AppProvider>
            <SettingsDialog open={open} onClose={() => {}} initialTab="video" />
          </AppProvider>,
        );
      const panel = () => screen.getByRole('tabpanel');
      const searching = () => panel().querySelectorAll('[data-searching]').length;
      const displayRow = () => panel().querySelector('[name="displayIndex"]');
      const inbox = () => panel().querySelector('[data-folder-field] input') as HTMLInputElement;
      const twoDisplays = {
        audioOutputs: [],
        displays: [
          { index: 0, name: 'DP-1', width: 2560, height: 1440, primary: true },
          { index: 1, name: 'HDMI-1', width: 1920, height: 1080, primary: false },
        ],
      };
      render(true);
      await tick();
      // Whether the display row belongs here is not known yet: the section says it is looking.
      expect(displayRow()).toBeNull();
      expect(searching()).toBe(1);
      await release('diagnostics', twoDisplays);
      expect(searching()).toBe(0);
      expect(displayRow()).not.toBeNull();

      fireEvent.click(document.querySelector('[data-tab="files"]')!);
      expect(inbox().placeholder).toBe(unknownFolder);
      expect(searching()).toBe(1);
      await release('default_paths', { inbox: '/in', downloads: '/dl', logs: '/logs' });
      expect(inbox().placeholder).toBe('/in');
      expect(searching()).toBe(0);

      // The next opening shows what the last one found, each still marked as being looked for.
      render(false);
      await tick();
      render(true);
      await tick();
      expect(displayRow()).not.toBeNull();
      expect(searching()).toBe(1);
      fireEvent.click(document.querySelector('[data-tab="files"]')!);
      expect(inbox().placeholder).toBe('/in');
      expect(searching()).toBe(1);
      await release('default_paths', new Error('no answer'), 1);
      expect(inbox().placeholder).toBe('/in');
      expect(searching()).toBe(0);
    },
  );

  it('saving without edits sends the whole record, says so and closes', async () => {
    const b = backend();
    const onClose = await openDialog(b);
    expect(footer().textContent).toMatch(/^Kestrune /);
    fireEvent.click(saveButton());
    await tick();
    expect(b.sent('save_settings')).toEqual([{ settings: factorySettings() }]);
    expect(toasts()).toEqual(['ok:Settings saved']);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('the inbox is a folder field: Browse picks, Open opens the effective folder, Default clears', async () => {
    const b = backend({ pick_folder: () => '/home/ana/Inbox' });
    // Opened once the program's settings are in, as the palette and the menu open it.
    const onClose = vi.fn();
    const r = await show(<SettingsDialog open={false} onClose={onClose} />, b);
    r.rerender(
      <AppProvider>
        <SettingsDialog open onClose={onClose} initialTab="files" />
      </AppProvider>,
    );
    await tick();
    const field = screen.getByRole('textbox', { name: 'Inbox' }) as HTMLInputElement;
    expect(field.placeholder).toBe('/in');
    fireEvent.click(screen.getByRole('button', { name: 'Open Inbox' }));
    await tick();
    expect(b.sent('open_path')).toEqual([{ path: '/in' }]);
    fireEvent.click(screen.getByRole('button', { name: 'Choose a folder for Inbox' }));
    await tick();
    expect(b.sent('pick_folder')).toEqual([{ title: 'Inbox', start: '/in' }]);
    expect(field.value).toBe('/home/ana/Inbox');
    expect(screen.getByText('Custom')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Reset Inbox to the default folder' }));
    expect(field.value).toBe('');
  });

  it('the encoder choices are those the program tries here; Software saves the software setting', async () => {
    const b = backend({
      video_encoders: () => ({
        encoders: [
          { name: 'hevc_nvenc', setting: 'hevc_nvenc', software: false, absent: 'no driver' },
          { name: 'hevc_vaapi', setting: 'hevc_vaapi', software: false },
          { name: 'libx264', setting: 'libopenh264', software: true },
          { setting: 'malformed' },
        ],
      }),
    });
    // Opened once the program's settings are in, so that the dialog asks for its lists.
    const r = await show(<SettingsDialog open={false} onClose={() => {}} />, b);
    r.rerender(
      <AppProvider>
        <SettingsDialog open onClose={() => {}} initialTab="video" />
      </AppProvider>,
    );
    await tick();
    fireEvent.click(screen.getByRole('combobox', { name: 'Encoder' }));
    const options = screen.getAllByRole('option');
    expect(options.map((o) => o.getAttribute('data-value'))).toEqual([
      'auto',
      'hevc_nvenc',
      'hevc_vaapi',
      'libopenh264',
    ]);
    expect(options[1]!.getAttribute('aria-disabled')).toBe('true');
    expect(options[1]!.textContent).toContain('Not usable on this computer: no driver');
    expect(options[3]!.textContent).toBe('Software · libx264');
    fireEvent.click(options[3]!);
    fireEvent.click(saveButton());
    await tick();
    expect(b.sent('save_settings')).toMatchObject([{ settings: { encoder: 'libopenh264' } }]);
  });

  it('a failed save keeps the dialog open with the edits and shows why', async () => {
    let fail = true;
    const b = backend({
      save_settings: (a) => {
        if (fail) throw { code: 'io', message: 'disque plein' };
        return a.settings;
      },
    });
    const onClose = await openDialog(b, 'hosting');
    const field = screen.getByRole('textbox', { name: 'Maximum guests' });
    fireEvent.change(field, { target: { value: '6' } });
    fireEvent.click(saveButton());
    await tick();
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).not.toBe('');
    expect(
      (screen.getByRole('textbox', { name: 'Maximum guests' }) as HTMLInputElement).value,
    ).toBe('6');
    expect(footer().textContent).toContain('Unsaved changes');
    fail = false;
    fireEvent.click(saveButton());
    await tick();
    expect(b.sent('save_settings').map((a) => (a.settings as Settings).maxGuests)).toEqual([6, 6]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['video', 'Maximum bitrate', '500', 'maxBitrateMbps', 400, '500'],
    ['hosting', 'Maximum guests', '2.6', 'maxGuests', 3, '2.6'],
    ['hosting', 'Delay in milliseconds', '1249.5', 'overrideGraceMs', 1250, '1249.5'],
    ['files', 'Maximum size', '0', 'maxFileMb', 1, '0'],
  ] as const)(
    '%s: %s typed as %s and saved with Ctrl+S from the field sends a whole value',
    async (tab, label, typed, key, sent, shown) => {
      const b = backend();
      await openDialog(b, tab);
      const field = screen.getByRole('textbox', { name: label });
      fireEvent.change(field, { target: { value: typed } });
      expect((field as HTMLInputElement).value).toBe(shown);
      fireEvent.keyDown(field, { key: 's', ctrlKey: true });
      await tick();
      expect((b.sent('save_settings')[0]!.settings as Record<string, unknown>)[key]).toBe(sent);
    },
  );

  it.each([
    ['video', 'Maximum bitrate', '500', '400'],
    // Shown as it will be saved: a whole-number key never shows a fraction it will not keep.
    ['hosting', 'Maximum guests', '2.6', '3'],
    ['hosting', 'Delay in milliseconds', '1249.5', '1250'],
  ] as const)('%s: leaving %s typed as %s shows %s', async (tab, label, typed, shown) => {
    await openDialog(backend(), tab);
    const field = screen.getByRole('textbox', { name: label });
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.blur(field);
    expect((field as HTMLInputElement).value).toBe(shown);
  });

  it('a change saved elsewhere while editing enters the draft and keeps the edits', async () => {
    const b = backend();
    await openDialog(b, 'hosting');
    fireEvent.change(screen.getByRole('textbox', { name: 'Maximum guests' }), {
      target: { value: '7' },
    });
    act(() => {
      for (const h of b.handlers.get('settings') ?? []) h({ ...factorySettings(), muted: true });
    });
    await tick();
    fireEvent.click(saveButton());
    await tick();
    const sent = b.sent('save_settings')[0]!.settings as Settings;
    expect([sent.maxGuests, sent.muted]).toEqual([7, true]);
  });

  it('fixed ports reserve 101 ports; a reversed range counts 0 and is dropped on save', async () => {
    const b = backend();
    await openDialog(b, 'network');
    fireEvent.click(screen.getByRole('switch', { name: /Fixed UDP ports/ }));
    expect(screen.getByText('101 ports reserved')).toBeTruthy();
    fireEvent.change(screen.getByRole('textbox', { name: 'Last port' }), {
      target: { value: '49000' },
    });
    expect(screen.getByText('0 ports reserved')).toBeTruthy();
    fireEvent.click(saveButton());
    await tick();
    const sent = b.sent('save_settings')[0]!.settings as Settings;
    expect([sent.udpPortMin, sent.udpPortMax]).toEqual([0, 0]);
  });

  it('a factory reset keeps the server and sends no revision', async () => {
    const custom = {
      ...factorySettings(),
      serverUrl: 'https://own.example',
      maxGuests: 2,
      revision: 3,
    };
    const b = backend();
    b.invoke = ((orig) =>
      function (this: RecordingBackend, command: string, args?: Record<string, unknown>) {
        if (command === 'bootstrap')
          return orig
            .call(this, command, args)
            .then((r) => ({ ...(r as object), settings: custom }));
        return orig.call(this, command, args);
      })(b.invoke);
    await openDialog(b);
    fireEvent.click(screen.getByRole('button', { name: 'Reset' }));
    expect(footer().textContent).toContain('Unsaved changes');
    fireEvent.click(saveButton());
    await tick();
    const sent = b.sent('save_settings')[0]!.settings as Record<string, unknown>;
    expect(sent.serverUrl).toBe('https://own.example');
    expect(sent.maxGuests).toBe(factorySettings().maxGuests);
    expect(sent.onboardingDone).toBe(true);
    expect('revision' in sent).toBe(false);
  });

  it('a reset followed by Cancel saves nothing', async () => {
    const b = backend();
    const onClose = await openDialog(b);
    fireEvent.click(screen.getByRole('button', { name: 'Reset' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await tick();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(b.sent('save_settings')).toEqual([]);
  });

  it('the language saves at once, alone, and the other edits stay pending', async () => {
    const b = backend();
    await openDialog(b, 'general');
    fireEvent.click(screen.getByRole('switch', { name: /Zoom with the wheel/ }));
    fireEvent.click(screen.getByRole('radio', { name: 'Français' }));
    await tick();
    expect(b.sent('save_settings')).toEqual([
      { settings: { ...factorySettings(), language: 'fr' } },
    ]);
    expect(footer().textContent).toMatch(/1/);
    setLanguage('en');
  });

  it('the tab list moves with the arrows and wraps; a tab with edits is marked', async () => {
    await openDialog(backend(), 'general');
    const list = screen.getByRole('tablist', { name: 'Categories' });
    fireEvent.keyDown(list, { key: 'ArrowUp' });
    expect(document.activeElement?.getAttribute('data-tab')).toBe('integrations');
    fireEvent.keyDown(list, { key: 'Home' });
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    fireEvent.keyDown(list, { key: 'ArrowDown' });
    expect(screen.getByRole('tab', { selected: true }).getAttribute('data-tab')).toBe('audio');
    fireEvent.click(screen.getByRole('switch', { name: /Mute/ }));
    const audioTab = within(list).getByRole('tab', { name: /Audio/ });
    expect(audioTab.querySelector('[data-tone="warn"]')).not.toBeNull();
    expect(
      within(list).getByRole('tab', { name: /Video/ }).querySelector('[data-tone]'),
    ).toBeNull();
  });
});
