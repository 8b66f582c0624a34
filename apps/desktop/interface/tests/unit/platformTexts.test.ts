// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { detectPlatform, linuxTexts } from '../../src/i18n/platform';
import { errorText, lookupText, setLanguage, setPlatform, translate } from '../../src/i18n/runtime';

afterEach(() => {
  setPlatform('windows');
  setLanguage('en');
});

const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('wording per platform', () => {
  it.each([
    [
      'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0',
      'linux',
    ],
    [
      'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0',
      'linux',
    ],
    [
      'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131.0 Edg/131.0',
      'windows',
    ],
  ] as const)('%s runs on %s', (ua, platform) => {
    expect(detectPlatform(ua)).toBe(platform);
  });

  it('replaces only texts the catalogue has, in both languages, with the same placeholders', () => {
    expect(Object.keys(linuxTexts.fr).sort()).toEqual(Object.keys(linuxTexts.en).sort());
    setPlatform('windows');
    for (const lang of ['en', 'fr'] as const)
      for (const [key, text] of Object.entries(linuxTexts[lang])) {
        const base = lookupText(lang, key);
        expect(typeof base, key).toBe('string');
        expect(placeholders(text), key).toEqual(placeholders(base as string));
      }
  });

  it.each([
    ['en', 'settings.general.launchAtStartup', 'Start with Windows', 'Start when you log in'],
    ['en', 'host.received.reveal', 'Show in Explorer', 'Show in the file manager'],
    [
      'fr',
      'settings.folder.openInExplorer',
      "Ouvrir dans l'Explorateur",
      'Ouvrir dans le gestionnaire de fichiers',
    ],
  ] as const)('%s %s: %s on Windows, %s on Linux', (lang, key, windows, linux) => {
    setLanguage(lang);
    setPlatform('windows');
    expect(translate(key)).toBe(windows);
    setPlatform('linux');
    expect(translate(key)).toBe(linux);
  });

  it("recognises the Linux installer's own failure text and shows it in the user's language", () => {
    setPlatform('linux');
    setLanguage('en');
    expect(errorText('pkexec introuvable : No such file')).toBe('pkexec not found: No such file');
  });
});
