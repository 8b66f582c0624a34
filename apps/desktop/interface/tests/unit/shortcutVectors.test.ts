import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { canonicalCombo, parseCombo } from '../../src/shortcuts/combos';
import type { Platform } from '../../src/i18n/platform';

// The combination grammar's cases, shared with the desktop program's shortcut tests.
const root = process.env.KT_SOURCE_DIR ?? resolve(__dirname, '../../../../..');
const { cases } = JSON.parse(
  readFileSync(join(root, 'tests/vectors/shortcuts/grammar.json'), 'utf8'),
) as {
  cases: { text: string; canonical: string | null; interface?: string; linux?: string | null }[];
};

describe('shared shortcut grammar vectors', () => {
  it('the file holds cases of both kinds', () => {
    expect(cases.filter((c) => c.canonical === null).length).toBeGreaterThan(5);
    expect(cases.filter((c) => c.canonical !== null).length).toBeGreaterThan(5);
  });

  const expected = (c: (typeof cases)[number], platform: Platform) =>
    platform === 'linux' && c.linux !== undefined ? c.linux : (c.interface ?? c.canonical);
  it.each(
    cases.flatMap((c) =>
      (['windows', 'linux'] as const).map((p) => [c.text, p, expected(c, p)] as const),
    ),
  )('%j on %s reads as %j', (text, platform, canonical) => {
    expect(canonicalCombo(text, platform) ?? null).toBe(canonical);
    expect(parseCombo(text, platform).ok).toBe(canonical !== null);
  });
});
