// The rules of the file lists of both sides, kept apart from the cards so that the tables of
// cases can check them without rendering.
import type { Transfer, TransferBatch } from '../types/view';

/** Audio, by extension and regardless of letter case. */
export const receivedAudioPattern = /\.(wav|wave|aif|aiff|flac|mp3|ogg)$/i;

export function isAudioName(name: string): boolean {
  return receivedAudioPattern.test(name);
}

/** A received file the preview player can open. */
export function isPreviewable(file: {
  name: string;
  path: string | null;
  status: string;
}): boolean {
  return file.path !== null && file.status !== 'failed' && isAudioName(file.name);
}

/** Paths compared as the preview player reports them: slash direction and case aside. */
export function samePath(a: string | null | undefined, b: string | null | undefined): boolean {
  if (a == null || b == null) return false;
  const norm = (p: string) => p.replace(/\\/g, '/').toLowerCase();
  return norm(a) === norm(b);
}

const ACTIVE: readonly Transfer['status'][] = ['queued', 'sending', 'paused'];

export function isActiveTransfer(t: Pick<Transfer, 'status'>): boolean {
  return ACTIVE.includes(t.status);
}

export function activeTransferIds(transfers: readonly Transfer[]): number[] {
  return transfers.filter(isActiveTransfer).map((t) => t.id);
}

/** The transfers worth a row: older ones drop off as new ones arrive. */
export function shownTransfers(transfers: readonly Transfer[]): Transfer[] {
  return transfers.slice(-5);
}

export function batchFinished(b: Pick<TransferBatch, 'active'>): boolean {
  return b.active === 0;
}

export function batchAllPaused(b: Pick<TransferBatch, 'paused' | 'active'>): boolean {
  return b.paused > 0 && b.paused === b.active;
}

export function batchPercent(
  b: Pick<TransferBatch, 'bytesDone' | 'bytesTotal' | 'active'>,
): number {
  if (b.bytesTotal !== 0) return (b.bytesDone / b.bytesTotal) * 100;
  return batchFinished(b) ? 100 : 0;
}

/** The bar's fill, in per cent: clamped, and never less than a sliver once started. */
export function progressFill(percentage: number): number {
  const p = Number.isFinite(percentage) ? Math.min(100, Math.max(0, percentage)) : 0;
  return Math.max(p, 2);
}

/** A transfer's percentage for its bar: a small mark while the size is still unknown. */
export function transferBarPercent(t: Pick<Transfer, 'sent' | 'total'>): number {
  return t.total === 0 ? 4 : (t.sent / t.total) * 100;
}

/** A transfer's right-hand cell while it runs: the whole percentage, or "…" without a size. */
export function transferPercentText(t: Pick<Transfer, 'sent' | 'total'>): string {
  return t.total === 0 ? '…' : String(Math.round((t.sent / t.total) * 100));
}

/** The names of the skipped notice: four at most, then an ellipsis. */
export function skippedNames(names: readonly string[]): string {
  const shown = names.slice(0, 4).join(', ');
  return names.length > 4 ? shown + '…' : shown;
}
