import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { canonicalCombo, parseCombo } from '../../src/shortcuts/combos';

// The combination grammar's cases, shared with the desktop program's shortcut tests.
const root = process.env.KT_SOURCE_DIR ?? resolve(__dirname, '../../../../..');
const { cases } = JSON.parse(
  readFileSync(join(root, 'tests/vectors/shortcuts/grammar.json'), 'utf8'),
) as { cases: { text: string; canonical: string | null; interface?: string }[] };

describe('shared shortcut grammar vectors', () => {
  it('the file holds cases of both kinds', () => {
    expect(cases.filter((c) => c.canonical === null).length).toBeGreaterThan(5);
    expect(cases.filter((c) => c.canonical !== null).length).toBeGreaterThan(5);
  });

  it.each(cases.map((c) => [c.text, c.interface ?? c.canonical] as const))(
    '%j reads as %j',
    (text, canonical) => {
      expect(canonicalCombo(text) ?? null).toBe(canonical);
      expect(parseCombo(text).ok).toBe(canonical !== null);
    },
  );
});
