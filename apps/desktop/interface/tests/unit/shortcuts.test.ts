import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage, setPlatform } from '../../src/i18n/runtime';
import {
  actionForEvent,
  canonicalCombo,
  comboFromEvent,
  comboKeyLabels,
  defaultShortcuts,
  findConflict,
  normaliseShortcuts,
  parseCombo,
  shortcutActions,
  shortcutErrorText,
  type KeyLike,
} from '../../src/shortcuts/combos';
import { factorySettings } from '../../src/types/settings';

afterEach(() => {
  setLanguage('en');
  setPlatform('windows');
});

describe('the platform the program runs on', () => {
  it.each([
    // text, on Windows, on Linux (the X server keeps Ctrl+Alt+F1..F12 and Ctrl+Alt+Backspace)
    ['Ctrl+Alt+F1', 'Ctrl+Alt+F1', 'reserved'],
    ['Ctrl+Alt+Shift+F12', 'Ctrl+Alt+Shift+F12', 'reserved'],
    ['Ctrl+Alt+F13', 'Ctrl+Alt+F13', 'Ctrl+Alt+F13'],
    ['Ctrl+Alt+Backspace', 'Ctrl+Alt+Backspace', 'reserved'],
    ['Ctrl+Shift+F1', 'Ctrl+Shift+F1', 'Ctrl+Shift+F1'],
  ])('%s: %s on Windows, %s on Linux', (text, windows, linux) => {
    const read = (r: ReturnType<typeof parseCombo>) => (r.ok ? canonicalCombo(text) : r.error);
    setPlatform('windows');
    expect(read(parseCombo(text))).toBe(windows);
    setPlatform('linux');
    expect(read(parseCombo(text))).toBe(linux);
  });

  it('the display defaults avoid the reserved keys, and a Windows record takes them on Linux', () => {
    setPlatform('linux');
    const linux = defaultShortcuts();
    expect([linux.display1, linux.display2]).toEqual(['Ctrl+Shift+F1', 'Ctrl+Shift+F2']);
    expect(normaliseShortcuts({ ...linux })).toEqual(linux);
    expect(normaliseShortcuts({ display1: 'Ctrl+Alt+F1', display2: 'Ctrl+Alt+F2' })).toEqual(linux);
    setPlatform('windows');
    expect(defaultShortcuts().display1).toBe('Ctrl+Alt+F1');
    expect(normaliseShortcuts({ ...defaultShortcuts() })).toEqual(defaultShortcuts());
  });

  it.each(['windows', 'linux'] as const)(
    "the factory record on %s holds that platform's shortcuts, each one usable there",
    (platform) => {
      setPlatform(platform);
      const factory = factorySettings();
      expect(factory.shortcuts).toEqual(defaultShortcuts());
      for (const combo of Object.values(factory.shortcuts))
        expect([combo, parseCombo(combo).ok]).toEqual([combo, true]);
    },
  );
});

describe('combination grammar', () => {
  it.each([
    ['ctrl + shift + f12', 'Ctrl+Shift+F12'],
    ['Control+Maj+F12', 'Ctrl+Shift+F12'],
    ['CTL+shift+f12', 'Ctrl+Shift+F12'],
    ['Shift+Ctrl+F12', 'Ctrl+Shift+F12'],
    ['Ctrl+Ctrl+k', 'Ctrl+K'],
    ['Ctrl+return', 'Ctrl+Enter'],
    ['ctrl+pgdn', 'Ctrl+PageDown'],
    ['Ctrl+ArrowLeft', 'Ctrl+Left'],
    ['option+F01', 'Alt+F1'],
    ['F5', 'F5'],
    ['Shift+F5', 'Shift+F5'],
    ['Alt+A', 'Alt+A'],
    ['Ctrl+A', 'Ctrl+A'],
    ['Ctrl+Alt+F4', 'Ctrl+Alt+F4'],
    ['Ctrl+Alt+Tab', 'Ctrl+Alt+Tab'],
    ['Ctrl+Alt+Space', 'Ctrl+Alt+Space'],
    ['Ctrl+F4', 'Ctrl+F4'],
  ])('%s is %s', (text, canonical) => {
    expect(canonicalCombo(text)).toBe(canonical);
  });

  it.each([
    ['', 'empty'],
    ['+', 'empty'],
    ['Ctrl+', 'empty'],
    ['Ctrl+Shift', 'empty'],
    ['Win+A', 'key'],
    ['Ctrl+Super+A', 'key'],
    // Names of Object.prototype's members are not modifiers or keys.
    ['Ctrl+constructor+B', 'key'],
    ['Ctrl+toString+B', 'key'],
    ['Ctrl+B+constructor', 'key'],
    ['Ctrl+__proto__+B', 'key'],
    ['Ctrl+F25', 'key'],
    ['Ctrl+F0', 'key'],
    ['Ctrl+ä', 'key'],
    ['Ctrl+Escape', 'key'],
    ['A', 'modifier'],
    ['Shift+A', 'modifier'],
    ['Shift+Space', 'modifier'],
    ['Alt+F4', 'reserved'],
    ['Alt+Shift+Tab', 'reserved'],
    ['Alt+Space', 'reserved'],
    ['Ctrl+Alt+A', 'reserved'],
    ['Ctrl+Alt+5', 'reserved'],
    ['Ctrl+Alt+Delete', 'reserved'],
    ['Ctrl+Tab', 'reserved'],
    ['Ctrl+Shift+Tab', 'reserved'],
  ])('%j fails with %s', (text, error) => {
    expect(parseCombo(text)).toEqual({ ok: false, error });
  });

  it('errors read as their texts', () => {
    expect(shortcutErrorText('modifier')).toBe('Add Ctrl or Alt (except F1 to F24).');
  });
});

describe('normalisation', () => {
  const norm = (over: Record<string, string>) =>
    normaliseShortcuts({ ...defaultShortcuts(), ...over });

  it.each([
    ['a missing record gives the defaults', undefined, defaultShortcuts()],
    [
      'a combination taken earlier falls back to the default',
      { mute: 'Ctrl+M', leave: 'ctrl+m' },
      { ...defaultShortcuts(), mute: 'Ctrl+M' },
    ],
    [
      "another action's default falls back to its own",
      { fullscreen: 'Ctrl+Shift+F12' },
      defaultShortcuts(),
    ],
    ['exitFullscreen is never empty', { exitFullscreen: '' }, defaultShortcuts()],
    [
      'an empty optional action stays empty',
      { samples: '' },
      { ...defaultShortcuts(), samples: '' },
    ],
    ['a reserved combination takes the default', { samples: 'Ctrl+Alt+B' }, defaultShortcuts()],
    [
      '…or nothing when the default is taken',
      { mute: 'Ctrl+B', samples: 'Ctrl+Alt+B' },
      { ...defaultShortcuts(), mute: 'Ctrl+B', samples: '' },
    ],
    [
      'values are written canonically',
      { palette: ' shift+ctrl+p ' },
      { ...defaultShortcuts(), palette: 'Ctrl+Shift+P' },
    ],
  ])('%s', (_n, over, expected) => {
    expect(
      over === undefined ? normaliseShortcuts(undefined) : norm(over as Record<string, string>),
    ).toEqual(expected);
  });

  it('never leaves two actions on one combination', () => {
    const r = normaliseShortcuts(
      Object.fromEntries(shortcutActions.map((a) => [a.id, 'Ctrl+Shift+F12'])),
    );
    const kept = Object.values(r).filter((v) => v !== '');
    expect(new Set(kept).size).toBe(kept.length);
    expect(r.exitFullscreen).toBe('Ctrl+Shift+F12');
  });

  it('finds a conflict with another action only', () => {
    expect(
      findConflict({ ...defaultShortcuts() }, 'k+ctrl'.split('+').reverse().join('+'), 'samples'),
    ).toBe('palette');
    expect(findConflict({ ...defaultShortcuts() }, 'Ctrl+K', 'palette')).toBeUndefined();
    expect(findConflict({ ...defaultShortcuts() }, 'Ctrl+', 'samples')).toBeUndefined();
  });
});

const ev = (over: Partial<KeyLike>): KeyLike => ({
  key: '',
  code: '',
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...over,
});

describe('keyboard events', () => {
  it.each([
    ['B with Ctrl (QWERTY or AZERTY)', ev({ key: 'b', code: 'KeyB', ctrlKey: true }), 'Ctrl+B'],
    [
      'the top-row 1 with Ctrl on AZERTY',
      ev({ key: '&', code: 'Digit1', ctrlKey: true }),
      'Ctrl+1',
    ],
    ['numeric pad Enter', ev({ key: 'Enter', code: 'NumpadEnter', ctrlKey: true }), 'Ctrl+Enter'],
    ['a non-Latin layout letter', ev({ key: 'л', code: 'KeyK', ctrlKey: true }), 'Ctrl+K'],
    [
      'F-key with every modifier',
      ev({ key: 'F12', code: 'F12', ctrlKey: true, altKey: true, shiftKey: true }),
      'Ctrl+Alt+Shift+F12',
    ],
    ['arrow', ev({ key: 'ArrowLeft', code: 'ArrowLeft', altKey: true }), 'Alt+Left'],
    ['Control alone', ev({ key: 'Control', code: 'ControlLeft', ctrlKey: true }), undefined],
    ['an unknown key', ev({ key: 'Escape', code: 'Escape' }), undefined],
  ])('%s', (_n, e, combo) => {
    expect(comboFromEvent(e)).toBe(combo);
  });

  it('finds the action of a key-down', () => {
    const rec = { ...defaultShortcuts(), palette: 'ctrl+k' };
    expect(actionForEvent(rec, ev({ key: 'k', code: 'KeyK', ctrlKey: true }))).toBe('palette');
    expect(
      actionForEvent({ ...rec, palette: '' }, ev({ key: 'k', code: 'KeyK', ctrlKey: true })),
    ).toBeUndefined();
    expect(
      actionForEvent({ ...rec, palette: 'Ctrl+' }, ev({ key: 'k', code: 'KeyK', ctrlKey: true })),
    ).toBeUndefined();
  });
});

describe('key caps', () => {
  it('arrows as symbols, named keys in the current language, others as written', () => {
    expect(comboKeyLabels('Ctrl+Shift+Left')).toEqual(['Ctrl', 'Shift', '←']);
    setLanguage('fr');
    expect(comboKeyLabels('Ctrl+Shift+Left')).toEqual(['Ctrl', 'Maj', '←']);
    expect(comboKeyLabels('Ctrl+PageUp')).toEqual(['Ctrl', 'Pg préc.']);
    expect(comboKeyLabels('')).toEqual([]);
    expect(comboKeyLabels(null)).toEqual([]);
    expect(shortcutActions[0]!.label).toBe('Quitter le plein écran');
  });
});
