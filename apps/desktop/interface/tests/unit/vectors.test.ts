import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { mergePatch } from '../../src/store/session';

// Diff vectors shared with the native side's JSON helper: {"base", "next", "patch"}. Applying
// "patch" to "base" must give "next". A null (or absent) patch marks a change that no patch can
// express (a member disappeared), for which the native side sends a full view instead.
const root = process.env.KT_SOURCE_DIR ?? resolve(__dirname, '../../../../..');
const dir = join(root, 'tests/vectors/view-patch');
const files = readdirSync(dir)
  .filter((f) => f.endsWith('.json'))
  .sort();

function lostMember(base: unknown, next: unknown): boolean {
  if (typeof base !== 'object' || base === null || Array.isArray(base)) return false;
  if (typeof next !== 'object' || next === null || Array.isArray(next)) return false;
  const n = next as Record<string, unknown>;
  return Object.entries(base as Record<string, unknown>).some(
    ([k, v]) => !(k in n) || lostMember(v, n[k]),
  );
}

describe('shared view-patch vectors', () => {
  it('the folder holds vectors', () => {
    expect(files.length).toBeGreaterThanOrEqual(5);
  });

  it.each(files)('%s', (file) => {
    const vector = JSON.parse(readFileSync(join(dir, file), 'utf8')) as {
      base: unknown;
      next: unknown;
      patch?: unknown;
    };
    expect(vector).toHaveProperty('base');
    expect(vector).toHaveProperty('next');
    if (vector.patch === undefined || vector.patch === null) {
      expect(lostMember(vector.base, vector.next)).toBe(true);
      return;
    }
    const before = JSON.stringify(vector.base);
    expect(mergePatch(vector.base, vector.patch)).toEqual(vector.next);
    expect(JSON.stringify(vector.base)).toBe(before);
  });
});
