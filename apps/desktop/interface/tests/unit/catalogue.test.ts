import { describe, expect, it } from 'vitest';
import { en } from '../../src/i18n/en';
import { fr } from '../../src/i18n/fr';
import { backendPatterns } from '../../src/i18n/runtime';

type Tree = { [k: string]: string | Tree };

function isForm(n: unknown): n is Record<string, string> {
  return typeof n === 'object' && n !== null && typeof (n as Tree).other === 'string';
}

/** Every leaf key with its texts: a text, or each member of a form object. */
function leaves(t: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(t)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === 'string') out.set(key, v);
    else for (const [kk, vv] of leaves(v, key)) out.set(kk, vv);
  }
  return out;
}

function countLeaves(t: Tree | string): number {
  if (typeof t === 'string' || isForm(t)) return 1;
  return Object.values(t).reduce((a, c) => a + countLeaves(c), 0);
}

function forms(t: Tree, prefix = '', out: string[] = []): string[] {
  for (const [k, v] of Object.entries(t)) {
    if (typeof v === 'string') continue;
    const key = prefix ? `${prefix}.${k}` : k;
    if (isForm(v)) out.push(key);
    else forms(v, key, out);
  }
  return out;
}

const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('text tables', () => {
  const E = leaves(en as Tree);
  const F = leaves(fr as Tree);

  it('have the same keys in the same order', () => {
    expect([...F.keys()]).toEqual([...E.keys()]);
  });

  it('have the same placeholders in every text', () => {
    const differ = [...E]
      .filter(([k, v]) => placeholders(v).join() !== placeholders(F.get(k) ?? '').join())
      .map(([k]) => k);
    expect(differ).toEqual([]);
  });

  it('hold the namespaces with their number of leaves, 1,048 in all with 18 form objects', () => {
    const expected = {
      common: 53,
      errors: 19,
      backend: 38,
      checks: 7,
      wire: 63,
      notify: 17,
      shortcuts: 12,
      language: 4,
      account: 24,
      auth: 22,
      guest: 116,
      home: 23,
      host: 110,
      integrations: 18,
      onboarding: 32,
      palette: 72,
      precheck: 14,
      samples: 82,
      settings: 217,
      studio: 83,
      toolbar: 20,
      update: 3,
    };
    for (const table of [en, fr] as Tree[]) {
      expect(Object.keys(table)).toEqual(Object.keys(expected));
      expect(
        Object.fromEntries(Object.entries(table).map(([k, v]) => [k, countLeaves(v)])),
      ).toEqual(expected);
      expect(forms(table)).toHaveLength(18);
    }
  });

  it('give every plural object both forms in both languages', () => {
    const keyed = new Set(['common.drive', 'guest.drive', 'toolbar.control']);
    const plural = forms(en as Tree).filter((k) => !keyed.has(k));
    expect(plural).toHaveLength(15);
    for (const table of [E, F])
      for (const k of plural) expect(table.has(`${k}.one`) && table.has(`${k}.other`)).toBe(true);
  });

  it('write texts as single lines without markup, and keep the boundary spaces', () => {
    for (const v of [...E.values(), ...F.values()]) expect(v).not.toMatch(/\n|<\/?[a-z]|^\s*$/);
    expect(en.update.availableBefore).toBe('Kestrune ');
    expect(en.update.availableAfter).toBe(' is available');
    expect(fr.update.availableAfter).toBe(' est disponible');
    expect(fr.settings.video.primary.startsWith(' ')).toBe(true);
    expect(fr.studio.batch.existing.startsWith(' · ')).toBe(true);
    expect(en.common.appName).toBe(fr.common.appName);
  });

  it('turn the French native texts into 100 patterns, failure line last', () => {
    const p = backendPatterns();
    expect(p).toHaveLength(100);
    expect(p.slice(0, 37).every((x) => x.key.startsWith('backend.'))).toBe(true);
    expect(p[99]!.key).toBe('wire.failureLine');
  });
});
