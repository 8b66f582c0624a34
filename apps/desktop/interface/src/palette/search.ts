// The command palette's search: accents and case ignored, whole words and word starts ranked
// above letters merely found in order, a label above its keywords.

/** Decomposed, without combining accents, lower-cased. */
export function foldText(text: string): string {
  return text
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase();
}

const BOUNDARY = /[\s›:'-]/;

function boundaryBefore(text: string, p: number): boolean {
  return p === 0 || BOUNDARY.test(text[p - 1]!);
}

/** A word's score in a text, both folded; −1 when its letters are not all there in order. */
export function termScore(word: string, text: string): number {
  const n = text.indexOf(word);
  if (n >= 0) return 100 + 10 * word.length - Math.min(n, 40) + (boundaryBefore(text, n) ? 60 : 0);
  let start = 0;
  let run = 0;
  let total = 0;
  for (const x of word) {
    const e = text.indexOf(x, start);
    if (e < 0) return -1;
    run = e === start ? run + 1 : 0;
    total += 4 + 3 * run + (boundaryBefore(text, e) ? 6 : 0) - Math.min(4, e - start);
    start = e + 1;
  }
  return Math.max(0, total);
}

/** A command's score for a query: −1 when some word of the query is found nowhere. */
export function commandScore(query: string, label: string, keywords?: string): number {
  const words = foldText(query)
    .split(/\s+/)
    .filter((w) => w !== '');
  if (words.length === 0) return 0;
  const l = foldText(label);
  const k = keywords ? foldText(keywords) : '';
  const q = foldText(query).trim();
  let score = l.startsWith(q) ? 200 : l.includes(q) ? 100 : 0;
  for (const w of words) {
    const s = Math.max(termScore(w, l), k ? termScore(w, k) - 40 : -1);
    if (s < 0) return -1;
    score += s;
  }
  return score;
}

export interface Searchable {
  label: string;
  keywords?: string;
  group: string;
}

export const PALETTE_GROUPS = ['session', 'files', 'listen', 'quality', 'settings'] as const;

/** What the list shows: by group without a query, else the matches by score, ties in order. */
export function rankCommands<T extends Searchable>(commands: readonly T[], query: string): T[] {
  if (query.trim() === '') {
    const rank = (g: string) => {
      const i = (PALETTE_GROUPS as readonly string[]).indexOf(g);
      return i < 0 ? PALETTE_GROUPS.length : i;
    };
    return commands
      .map((c, i) => ({ c, i }))
      .sort((a, b) => rank(a.c.group) - rank(b.c.group) || a.i - b.i)
      .map((x) => x.c);
  }
  return commands
    .map((c, i) => ({ c, i, s: commandScore(query, c.label, c.keywords) }))
    .filter((x) => x.s >= 0)
    .sort((a, b) => b.s - a.s || a.i - b.i)
    .map((x) => x.c);
}
