// Paths as the native side writes them: "\" and "/" are both separators, and a drive or "/"
// is a root with no parent.

const SEP = /[\\/]+/;
const trimEnd = (p: string) => p.replace(/[\\/]+$/, '');

/** Two paths name the same folder or file: separators, trailing separators and case aside. */
export function samePath(a: string | null | undefined, b: string | null | undefined): boolean {
  if (a == null || b == null) return false;
  const norm = (p: string) => trimEnd(p).replace(/\\/g, '/').toLowerCase();
  return norm(a) === norm(b);
}

const isDrive = (p: string) => /^[A-Za-z]:$/.test(p);
const sepOf = (p: string) => (p.includes('\\') ? '\\' : '/');

export function isRoot(p: string): boolean {
  return p === '/' || /^[A-Za-z]:[\\/]?$/.test(p);
}

export function parentPath(p: string): string | null {
  if (isRoot(p)) return null;
  const t = trimEnd(p);
  const cut = Math.max(t.lastIndexOf('/'), t.lastIndexOf('\\'));
  if (cut < 0) return null;
  const rest = t.slice(0, cut);
  if (rest === '') return '/';
  return isDrive(rest) ? rest + sepOf(p) : rest;
}

export interface Crumb {
  label: string;
  path: string;
}

export function pathCrumbs(p: string): Crumb[] {
  const parts = p.split(SEP).filter((x) => x !== '');
  const sep = sepOf(p);
  const crumbs: Crumb[] = [];
  parts.forEach((part, i) => {
    let path: string;
    if (i === 0) path = isDrive(part) ? part + sep : p.startsWith('/') ? '/' + part : part;
    else path = trimEnd(crumbs[i - 1]!.path) + sep + part;
    crumbs.push({ label: part, path });
  });
  return crumbs;
}

export function baseName(p: string): string {
  const t = trimEnd(p);
  const parts = t.split(SEP);
  const last = parts[parts.length - 1] ?? '';
  return last === '' ? p : last;
}

/** The crumbs the bar shows: all of up to four, else the first, a gap and the last three. */
export function shownCrumbs(crumbs: Crumb[]): (Crumb | null)[] {
  if (crumbs.length <= 4) return crumbs;
  return [crumbs[0]!, null, ...crumbs.slice(-3)];
}
