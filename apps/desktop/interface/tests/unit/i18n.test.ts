// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fr } from '../../src/i18n/fr';
import {
  currentLanguage,
  errorCode,
  errorText,
  fillPlaceholders,
  formats,
  localiseBackendText,
  matchBackendText,
  noticeKey,
  noticeText,
  onLanguageChange,
  pluralForm,
  resolveLanguage,
  setLanguage,
  translate,
  translateOr,
} from '../../src/i18n/runtime';

afterEach(() => setLanguage('en'));

const frFill = (template: string, params: Record<string, string>) =>
  template.replace(/\{(\w+)\}/g, (_, n: string) => params[n] ?? '');

describe('language choice', () => {
  it.each([
    ['auto', ['fr-CA', 'en-US'], 'fr'],
    ['auto', ['en-GB', 'fr-FR'], 'en'],
    ['auto', [], 'en'],
    ['de', ['fr-FR'], 'fr'],
    ['fr', ['en-US'], 'fr'],
    ['en', ['fr-FR'], 'en'],
  ])('%s with %j gives %s', (value, preferred, expected) => {
    expect(resolveLanguage(value, preferred)).toBe(expected);
  });

  it('switching to the current language calls nobody; a switch sets the document language and calls listeners', () => {
    setLanguage('en');
    const l = vi.fn();
    const off = onLanguageChange(l);
    setLanguage('en');
    expect(l).not.toHaveBeenCalled();
    setLanguage('fr');
    expect(l).toHaveBeenCalledTimes(1);
    expect(document.documentElement.lang).toBe('fr');
    expect(currentLanguage()).toBe('fr');
    off();
  });
});

describe('translate', () => {
  it.each([
    ['en', 'samples.items', { count: '1', n: 1 }, '1 item'],
    ['fr', 'samples.items', { count: '1', n: 1 }, '1 élément'],
    ['en', 'samples.items', { count: '0', n: 0 }, '0 items'],
    ['fr', 'samples.items', { count: '0', n: 0 }, '0 élément'],
    ['fr', 'samples.items', { count: 1.5, n: 1.5 }, '1,5 élément'],
    ['en', 'samples.items', { count: 'many', n: 3 }, '3 items'],
    ['en', 'host.guest.dropouts', { count: 1 }, '1 dropout'],
    ['en', 'notify.filesReceived', undefined, '{count} files received'],
    ['en', 'guest.drive.me', undefined, 'You have control'],
    ['en', 'notify.joined', undefined, '{name} joined the session.'],
    ['en', 'notify.joined', { name: null }, '{name} joined the session.'],
    ['en', 'no.such.key', { x: 1 }, 'no.such.key'],
    ['en', 'common', undefined, 'common'],
    ['en', 'common.actions', undefined, 'common.actions'],
    ['en', 'notify.from', { names: '{names}' }, 'From {names}.'],
  ])('%s %s %j → %s', (lang, key, params, expected) => {
    setLanguage(lang as 'en' | 'fr');
    expect(translate(key, params as never)).toBe(expected);
  });

  it('formats numeric parameters with two fraction digits at most and the locale grouping', () => {
    setLanguage('en');
    expect(fillPlaceholders('{n}', { n: 1234.567 })).toBe('1,234.57');
    setLanguage('fr');
    expect(fillPlaceholders('{n}', { n: 1234.5 })).toBe('1\u202f234,5');
    expect(fillPlaceholders('{a} {b} {c}', { a: true, b: 0 })).toBe('true 0 {c}');
    expect(fillPlaceholders('{x}')).toBe('{x}');
  });

  it('plural rules: only 1 is "one" in English, 0 up to 2 in French', () => {
    setLanguage('en');
    expect([0, 1, 1.5, 2].map(pluralForm)).toEqual(['other', 'one', 'other', 'other']);
    setLanguage('fr');
    expect([0, 1, 1.5, 2, Number.NaN, '1'].map(pluralForm)).toEqual([
      'one',
      'one',
      'one',
      'other',
      'other',
      'other',
    ]);
  });

  it('translateOr falls back to the given text, not to French', () => {
    setLanguage('en');
    expect(translateOr('checks.stun', 'Direct')).toBe('Direct connection');
    expect(translateOr('checks.unknownRow', 'Native label')).toBe('Native label');
  });
});

describe('native texts', () => {
  it('a nested French text is translated at both levels, the innermost parameter left as sent', () => {
    setLanguage('en');
    const inner = frFill(fr.wire.serverDown, { error: 'délai dépassé' });
    const outer = frFill(fr.backend.end.connectFailed, { error: inner });
    expect(localiseBackendText(outer)).toBe(
      'Could not connect: Server unreachable (délai dépassé)',
    );
  });

  it('a template matches with or without its final point and with spaces around; parameters stay texts', () => {
    const text = frFill(fr.wire.fileTooLarge, { size: '12', max: '10' });
    for (const t of [text, text.slice(0, -1), `  ${text}  `]) {
      expect(matchBackendText(t)).toEqual({
        key: 'wire.fileTooLarge',
        params: { size: '12', max: '10' },
      });
    }
  });

  it('two placeholders split at the first separator; a final point is not part of the last one', () => {
    const m = matchBackendText(
      frFill(fr.wire.installMissing, { path: 'C:\\a (b)', error: 'accès refusé' }),
    );
    expect(m).toEqual({
      key: 'wire.installMissing',
      params: { path: 'C:\\a (b)', error: 'access denied' },
    });
    // The reason itself is a failure line, so it is localised in turn.
    setLanguage('en');
    expect(matchBackendText('kick.wav : a : b.')).toEqual({
      key: 'wire.failureLine',
      params: { name: 'kick.wav', reason: 'a: b' },
    });
  });

  it('a failure line carrying a known reason is shown in English with the same numbers', () => {
    setLanguage('en');
    const reason = frFill(fr.wire.fileTooLarge, { size: '12', max: '10' });
    expect(localiseBackendText(`kick.wav : ${reason}`)).toBe(
      'kick.wav: File too large (12 MB, max 10 MB).',
    );
  });

  it('a plain French backend text is recognised as its key', () => {
    setLanguage('en');
    expect(noticeText(fr.backend.end.left)).toBe('You left the session.');
    expect(noticeKey(fr.backend.end.left)).toBe('backend.end.left');
    expect(noticeKey('texte inconnu')).toBeUndefined();
    expect(noticeKey(null)).toBeUndefined();
  });

  it('notices: key, unknown key falls back to the sent text, plain text unchanged when unknown', () => {
    setLanguage('fr');
    expect(
      noticeText({ key: 'backend.notice.banned', params: { name: 'Bo' }, text: 'Bo is excluded…' }),
    ).toBe("Bo est exclu jusqu'à la fin de la session.");
    expect(noticeText({ key: 'backend.notice.somethingNew', text: 'Sent text.' })).toBe(
      'Sent text.',
    );
    expect(noticeText('  Rien à voir ')).toBe('  Rien à voir ');
    expect(noticeText(null)).toBe('');
  });
});

describe('errors', () => {
  it.each([
    ['a shell string', 'missing field `code`', null, 'missing field `code`'],
    [
      'a failure line with a code text',
      { code: 'network', message: 'x : y' },
      'network',
      'Server unreachable. Check your connection or the server address in the settings.',
    ],
    [
      'a code message without a template',
      { code: 'bad_code', message: 'Code invalide (format ABC-123).' },
      'bad_code',
      'Invalid code (format ABC-123).',
    ],
    [
      'an unknown code with a server error',
      { code: 'http', message: 'Erreur serveur (502)' },
      'http',
      'Server error (502)',
    ],
    [
      'an unknown code and message',
      { code: 'odd', message: 'Quelque chose' },
      'odd',
      'Quelque chose',
    ],
    [
      'a failure line without a code text stays as sent',
      { code: 'odd', message: 'a.wav : raison' },
      'odd',
      'a.wav : raison',
    ],
    ['an object with nothing', {}, null, '[object Object]'],
  ])('%s', (_n, value, code, text) => {
    setLanguage('en');
    expect(errorCode(value)).toBe(code);
    expect(errorText(value)).toBe(text);
  });
});

describe('formats', () => {
  it('sizes', () => {
    setLanguage('en');
    expect([0, 100, 1536, 1048576].map((v) => formats.bytes(v))).toEqual([
      '1 kB',
      '1 kB',
      '2 kB',
      '1 MB',
    ]);
    expect(formats.mb(1536)).toBe('1.5 GB');
    expect(formats.mb(1023)).toBe('1,023 MB');
    expect(formats.percent(12.34)).toBe('12.3%');
    expect(formats.num(1.2345, 2)).toBe('1.23');
    expect(formats.list(['a', 'b', 'c'])).toBe('a, b, and c');
  });

  it('relative times', () => {
    setLanguage('en');
    const at = (h: number, m: number, dayOffset = 0) =>
      new Date(2026, 5, 15 + dayOffset, h, m).getTime();
    expect(formats.ago(at(10, 0) - 59_999, at(10, 0))).toBe('just now');
    expect(formats.ago(at(10, 0) - 60_000, at(10, 0))).toBe('1 minute ago');
    expect(formats.ago(at(23, 30, -1), at(0, 10))).toBe('40 minutes ago');
    expect(formats.ago(at(22, 0, -1), at(0, 30))).toBe('yesterday');
    expect(formats.ago(at(8, 0), at(10, 30))).toBe('2 hours ago');
    expect(formats.ago(at(0, 0, -3), at(10, 0))).toBe('3 days ago');
    expect(formats.ago(at(10, 0, -8), at(10, 0))).toBe('Jun 7');
    expect(formats.ago(at(10, 0) + 5000, at(10, 0))).toBe('just now');
    setLanguage('fr');
    expect(formats.ago(at(10, 0) - 1000, at(10, 0))).toBe("à l'instant");
  });
});
