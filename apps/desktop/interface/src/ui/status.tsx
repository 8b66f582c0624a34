import type { ReactNode } from 'react';
import { cx } from './cx';
import { keyCapLabel } from '../shortcuts/combos';
import { useLanguage } from '../i18n/runtime';
import { toneColours, type Tone } from './motion';
import { Eyebrow } from './containers';

export function StatusDot({
  tone,
  pulse = false,
  size = 'md',
}: {
  tone: Tone;
  pulse?: boolean;
  size?: 'sm' | 'md';
}) {
  const px = size === 'sm' ? 6 : 8;
  const colour = toneColours[tone];
  return (
    <span
      className="relative inline-flex shrink-0"
      style={{ width: px, height: px }}
      data-tone={tone}
    >
      {pulse && (
        <span
          className="absolute inset-0 animate-pulse-3 rounded-full"
          style={{ background: colour }}
        />
      )}
      <span
        className="relative inline-block size-full rounded-full"
        style={{ background: colour }}
      />
    </span>
  );
}

export type BadgeTone = 'neutral' | 'accent' | 'ok' | 'warn' | 'bad' | 'info' | 'live';

const BADGE_TONES: Record<BadgeTone, string> = {
  neutral: 'border-line-strong text-muted',
  accent: 'border-accent/30 text-accent',
  ok: 'border-ok/30 text-ok',
  warn: 'border-warn/30 text-warn',
  bad: 'border-bad/30 text-bad',
  info: 'border-info/30 text-info',
  live: 'border-signal/40 text-signal',
};

export function Badge({
  tone = 'neutral',
  mono = false,
  size = 'md',
  children,
}: {
  tone?: BadgeTone;
  mono?: boolean;
  size?: 'sm' | 'md';
  children: ReactNode;
}) {
  return (
    <span
      className={cx(
        'inline-flex items-center gap-1 rounded-[3px] border px-1.5 font-medium [&_svg]:size-3',
        size === 'md' ? 'h-5 text-[11px]' : 'h-[18px] text-[10.5px]',
        mono && 'font-mono text-[10px] font-normal tracking-[.01em]',
        BADGE_TONES[tone],
      )}
    >
      {children}
    </span>
  );
}

export interface LevelMeterProps {
  value: number;
  segments?: number;
  tone?: Tone;
  warnAt?: number;
  badAt?: number;
  label: string;
}

export function meterBars(value: number, segments: number): number {
  const v = Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
  return Math.round(v * segments);
}

export function LevelMeter({
  value,
  segments = 12,
  tone,
  warnAt = 0.7,
  badAt = 0.9,
  label,
}: LevelMeterProps) {
  const v = Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
  const lit = meterBars(v, segments);
  return (
    <span
      role="meter"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(v * 100)}
      className="inline-flex items-end gap-0.5"
    >
      {Array.from({ length: segments }, (_, k) => {
        const i = k + 1;
        const barTone: Tone =
          tone ?? (i / segments > badAt ? 'bad' : i / segments > warnAt ? 'warn' : 'ok');
        const on = i <= lit;
        return (
          <span
            key={k}
            data-lit={on || undefined}
            data-tone={barTone}
            className="h-2 w-[3px] transition-colors duration-(--duration-fast)"
            style={{ background: on ? toneColours[barTone] : 'rgb(255 255 255 / 7%)' }}
          />
        );
      })}
    </span>
  );
}

const STAT_TONES: Record<string, string> = {
  ok: 'text-ok',
  warn: 'text-warn',
  bad: 'text-bad',
  accent: 'text-accent',
};

export function Stat({
  label,
  icon,
  value,
  unit,
  tone,
}: {
  label: ReactNode;
  icon?: ReactNode;
  value: ReactNode;
  unit?: ReactNode;
  tone?: string;
}) {
  return (
    <div className="flex flex-col gap-1.5">
      <Eyebrow>
        {icon}
        {label}
      </Eyebrow>
      <span className="flex items-baseline gap-1">
        <span className={cx('type-data text-[13px]', (tone && STAT_TONES[tone]) || 'text-fg')}>
          {value}
        </span>
        {unit && <span className="text-[11px] text-faint">{unit}</span>}
      </span>
    </div>
  );
}

export function avatarInitial(name: string): string {
  const first = [...name.trim()][0];
  return first ? first.toUpperCase() : '?';
}

export function Avatar({
  name,
  size = 32,
  tone = 'neutral',
}: {
  name: string;
  size?: number;
  tone?: 'neutral' | 'accent';
}) {
  return (
    <span
      aria-hidden
      className={cx(
        'inline-flex shrink-0 items-center justify-center rounded-full bg-surface-3 font-medium',
        tone === 'accent'
          ? 'text-accent shadow-[inset_0_0_0_1px_rgb(197_211_142/.45)]'
          : 'text-fg shadow-[inset_0_0_0_1px_rgb(236_233_224/.1)]',
      )}
      style={{ width: size, height: size, fontSize: Math.round(size * 0.42) }}
    >
      {avatarInitial(name)}
    </span>
  );
}

export function KeyCap({ children }: { children: ReactNode }) {
  return (
    <kbd className="inline-flex h-[18px] min-w-[18px] items-center justify-center rounded-[3px] border border-line-strong px-1 font-mono text-[9.5px] font-normal text-muted">
      {children}
    </kbd>
  );
}

export function KeyCombo({ combo }: { combo: string }) {
  useLanguage();
  if (!combo) return null;
  const labels = combo.split('+').map(keyCapLabel);
  return (
    <span role="img" aria-label={labels.join(' + ')} className="inline-flex items-center gap-[3px]">
      {labels.map((l, i) => (
        <KeyCap key={i}>{l}</KeyCap>
      ))}
    </span>
  );
}
