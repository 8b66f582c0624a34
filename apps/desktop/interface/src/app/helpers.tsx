import { Fragment } from 'react';
import { invoke } from '../bridge/backend';
import { currentLanguage, translate, useLanguage } from '../i18n/runtime';
import type { GuestView, LinkStats } from '../types/view';

/** Upper-cases, keeps letters and digits, six at most, with a dash after the third. */
export function formatJoinCode(text: string): string {
  const kept = text
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, '')
    .slice(0, 6);
  return kept.length > 3 ? kept.slice(0, 3) + '-' + kept.slice(3) : kept;
}

export type LinkQuality = 'idle' | 'ok' | 'warn' | 'bad';

export function linkQuality(
  stats: Pick<LinkStats, 'lossPct' | 'rttMs'> | null | undefined,
): LinkQuality {
  if (!stats) return 'idle';
  const loss = stats.lossPct ?? 0;
  const rtt = stats.rttMs ?? 0;
  if (loss > 3 || rtt > 150) return 'bad';
  if (loss > 0.5 || rtt > 70) return 'warn';
  return 'ok';
}

export interface DriveState {
  kind: 'viewer' | 'host' | 'me' | 'other' | 'free';
  tone: 'idle' | 'warn' | 'ok' | 'accent';
  label: string;
  hint: string;
}

export function driveState(view: GuestView): DriveState {
  if (!view.canRequestControl) {
    return {
      kind: 'viewer',
      tone: 'idle',
      label: translate('common.drive.viewer'),
      hint: translate('common.drive.viewerHint', {
        host: view.hostName ?? translate('common.theHost'),
      }),
    };
  }
  if (view.hostOverride) {
    return {
      kind: 'host',
      tone: 'warn',
      label: translate('common.drive.host'),
      hint: translate('common.drive.hostHint'),
    };
  }
  if (view.controlling) {
    return {
      kind: 'me',
      tone: 'ok',
      label: translate('common.drive.me'),
      hint: translate('common.drive.meHint'),
    };
  }
  if (view.holder !== null && view.holder !== view.me) {
    const name = view.holderName ? view.holderName : translate('common.anotherGuest');
    return {
      kind: 'other',
      tone: 'accent',
      label: translate('common.drive.other', { name }),
      hint: translate('common.drive.otherHint'),
    };
  }
  return {
    kind: 'free',
    tone: 'ok',
    label: translate('common.drive.free'),
    hint: translate('common.drive.freeHint'),
  };
}

/** A MIDI port's name without a trailing "MIDI" word. */
export function midiPortLabel(name: string): string {
  return name.replace(/\s*\bmidi$/i, '');
}

export function openLegal(page: 'terms' | 'privacy'): void {
  invoke('open_legal', { page, lang: currentLanguage() }).catch(() => {});
}

export function LegalLink({ page }: { page: 'terms' | 'privacy' }) {
  useLanguage();
  return (
    <button
      type="button"
      onClick={() => openLegal(page)}
      className="text-fg underline decoration-line-strong underline-offset-2 hover:decoration-fg"
    >
      {translate(page === 'terms' ? 'common.legal.terms' : 'common.legal.privacy')}
    </button>
  );
}

/** The consent sentence with both links where the current language puts them. */
export function LegalConsent() {
  useLanguage();
  const sentence = translate('common.legal.accept');
  const parts = sentence.split(/(\{terms\}|\{privacy\})/);
  return (
    <p className="type-caption text-faint">
      {parts.map((p, i) =>
        p === '{terms}' ? (
          <LegalLink key={i} page="terms" />
        ) : p === '{privacy}' ? (
          <LegalLink key={i} page="privacy" />
        ) : (
          <Fragment key={i}>{p}</Fragment>
        ),
      )}
    </p>
  );
}
