import { useId, useMemo } from 'react';
import { translate, useLanguage } from '../i18n/runtime';

const BAR_HEIGHTS = [0.42, 0.72, 1, 0.58];

export function LogoMark({ size = 28, live = false }: { size?: number; live?: boolean }) {
  const full = 17;
  return (
    <svg aria-hidden width={size} height={size} viewBox="0 0 32 32" className="shrink-0">
      <rect
        x={0.5}
        y={0.5}
        width={31}
        height={31}
        rx={6.5}
        fill="#1a1a18"
        stroke="rgba(236,233,224,.13)"
      />
      {BAR_HEIGHTS.map((h, n) => {
        const x = 7.5 + n * 4.6;
        const height = h * full;
        const tallest = h === 1;
        const top = 24.5 - height + (tallest ? 3.8 : 0);
        return (
          <g key={n}>
            <rect
              x={x}
              y={top}
              width={2.4}
              height={24.5 - top}
              rx={0.4}
              fill="#ece9e0"
              fillOpacity={0.9}
            />
            {tallest && (
              <rect
                x={x}
                y={24.5 - height}
                width={2.4}
                height={2.4}
                fill={live ? 'var(--color-signal)' : 'var(--color-accent)'}
              />
            )}
          </g>
        );
      })}
    </svg>
  );
}

/** The product name with its trailing part muted. */
export function Wordmark({ size = 15 }: { size?: number }) {
  useLanguage();
  const name = translate('common.appName');
  const cut = Math.max(1, name.length - 4);
  return (
    <span className="font-medium tracking-[-.018em]" style={{ fontSize: size }}>
      {name.slice(0, cut)}
      <span className="text-muted">{name.slice(cut)}</span>
    </span>
  );
}

/** The bars of the decorative waveform: the same on every render. */
export function waveformLevels(bars = 200): number[] {
  let s = 7;
  const out: number[] = [];
  for (let i = 0; i < bars; i++) {
    const o = bars > 1 ? i / (bars - 1) : 0;
    s = (s * 16807) % 2147483647;
    const r = s / 2147483647;
    const l =
      0.55 * Math.exp(-((o - 0.12) ** 2) / 0.02) +
      0.42 * Math.exp(-((o - 0.62) ** 2) / 0.05) +
      0.18 * (1 - o);
    out.push(Math.min(1, Math.max(0.03, l * (0.62 + 0.5 * r))));
  }
  return out;
}

export function DecorativeWaveform({
  bars = 200,
  height = 120,
  accentFrom = 0.58,
  accentTo = 0.74,
}: {
  bars?: number;
  height?: number;
  accentFrom?: number;
  accentTo?: number;
}) {
  const id = useId().replace(/:/g, '');
  const levels = useMemo(() => waveformLevels(bars), [bars]);
  const slot = 1000 / bars;
  return (
    <svg
      aria-hidden
      viewBox={`0 0 1000 ${height}`}
      preserveAspectRatio="none"
      className="pointer-events-none block w-full"
      style={{ height }}
    >
      <defs>
        <linearGradient id={`${id}-v`} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor="#fff" />
          <stop offset="1" stopColor="#fff" stopOpacity={0.1} />
        </linearGradient>
        <linearGradient id={`${id}-h`} x1="0" y1="0" x2="1" y2="0">
          <stop offset="0" stopColor="#000" />
          <stop offset="0.18" stopColor="#fff" />
          <stop offset="0.82" stopColor="#fff" />
          <stop offset="1" stopColor="#000" />
        </linearGradient>
        <mask id={`${id}-mv`}>
          <rect width="1000" height={height} fill={`url(#${id}-v)`} />
        </mask>
        <mask id={`${id}-mh`}>
          <rect width="1000" height={height} fill={`url(#${id}-h)`} />
        </mask>
      </defs>
      <g mask={`url(#${id}-mh)`}>
        <g mask={`url(#${id}-mv)`}>
          {levels.map((l, i) => {
            const o = bars > 1 ? i / (bars - 1) : 0;
            const h = l * height;
            return (
              <rect
                key={i}
                x={i * slot + 0.32 * slot}
                y={height - h}
                width={0.36 * slot}
                height={h}
                fill="#ece9e0"
                fillOpacity={o >= accentFrom && o <= accentTo ? 0.11 : 0.045}
              />
            );
          })}
        </g>
      </g>
    </svg>
  );
}
