// The four pictures of the sample browser, drawn in device pixels so that one-pixel lines stay
// sharp on dense displays: a row's waveform, the deck's waveform, the time ruler and the piano
// roll.
import { memo, useEffect, useRef, useState, type DependencyList } from 'react';
import { formats, translate, useLanguage } from '../i18n/runtime';
import type { MidiPreview, Peaks } from './types';

export interface Colours {
  fg: string;
  muted: string;
  faint: string;
  ghost: string;
  accent: string;
  sunken: string;
  surface2: string;
}

const FALLBACK: Colours = {
  fg: '#eceadf',
  muted: '#b0aca2',
  faint: '#8a867d',
  ghost: '#4a4843',
  accent: '#d4f25c',
  sunken: '#090908',
  surface2: '#1c1c1a',
};

let colours: Colours | null = null;

/** The theme's colours, read once: later changes of the page's properties are not followed. */
export function themeColours(): Colours {
  if (colours) return colours;
  const style = typeof document !== 'undefined' ? getComputedStyle(document.documentElement) : null;
  const read = (name: string, fallback: string) => style?.getPropertyValue(name).trim() || fallback;
  colours = {
    fg: read('--color-fg', FALLBACK.fg),
    muted: read('--color-muted', FALLBACK.muted),
    faint: read('--color-faint', FALLBACK.faint),
    ghost: read('--color-ghost', FALLBACK.ghost),
    accent: read('--color-accent', FALLBACK.accent),
    sunken: read('--color-sunken', FALLBACK.sunken),
    surface2: read('--color-surface-2', FALLBACK.surface2),
  };
  return colours;
}

export function withAlpha(colour: string, alpha: number): string {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour);
  if (!m) return colour;
  const [r, g, b] = [m[1], m[2], m[3]].map((h) => parseInt(h!, 16));
  return `rgba(${r},${g},${b},${alpha})`;
}

const labelFont = (r: number) =>
  `500 ${Math.round(9 * r)}px "Martian Mono Variable", ui-monospace, monospace`;

export type Draw = (ctx: CanvasRenderingContext2D, W: number, H: number, r: number) => void;

/** Calls `draw` whenever the canvas's size or one of `inputs` changes. */
export function useCanvas(draw: Draw, inputs: DependencyList) {
  const ref = useRef<HTMLCanvasElement | null>(null);
  const [size, setSize] = useState<{ w: number; h: number }>({ w: 0, h: 0 });
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () =>
      setSize((s) =>
        s.w === el.clientWidth && s.h === el.clientHeight
          ? s
          : { w: el.clientWidth, h: el.clientHeight },
      );
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  useEffect(() => {
    const el = ref.current;
    if (!el || size.w === 0 || size.h === 0) return;
    const ctx = el.getContext('2d');
    if (!ctx) return;
    const r = window.devicePixelRatio || 1;
    const W = Math.round(size.w * r);
    const H = Math.round(size.h * r);
    if (el.width !== W) el.width = W;
    if (el.height !== H) el.height = H;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, W, H);
    draw(ctx, W, H, r);
    // The inputs stand for what `draw` reads.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [size, ...inputs]);
  return ref;
}

/** A bar per step of the width, each the envelope of the peaks it covers and never off centre. */
export function drawPeakBars(
  ctx: Pick<CanvasRenderingContext2D, 'fillRect' | 'fillStyle'>,
  peaks: Peaks,
  width: number,
  height: number,
  fill: string | CanvasGradient,
  barW: number,
  gap: number,
  top = 0,
): void {
  const centre = top + height / 2;
  const step = barW + gap;
  const bars = Math.max(1, Math.floor((width + gap) / step));
  const count = peaks.length;
  ctx.fillStyle = fill;
  for (let n = 0; n < bars; n++) {
    const a = Math.floor((n * count) / bars);
    const b = Math.max(a + 1, Math.floor(((n + 1) * count) / bars));
    let lo = 0;
    let hi = 0;
    for (let i = a; i < b && i < count; i++) {
      lo = Math.min(lo, peaks[i]![0]);
      hi = Math.max(hi, peaks[i]![1]);
    }
    const y0 = Math.round(centre - (hi / 127) * (height / 2) * 0.92);
    const y1 = Math.round(centre - (lo / 127) * (height / 2) * 0.92);
    ctx.fillRect(n * step, y0, barW, Math.max(1, y1 - y0));
  }
}

const lineW = (r: number) => Math.max(1, Math.round(r));

export type StripTone = 'play' | 'sel' | 'rest';
const STRIP_ALPHA: Record<StripTone, number> = { play: 0.82, sel: 0.55, rest: 0.3 };

export const WaveStrip = memo(function WaveStrip({
  peaks,
  tone,
}: {
  peaks: Peaks | null;
  tone: StripTone;
}) {
  const ref = useCanvas(
    (ctx, W, H, r) => {
      const c = themeColours();
      const s = lineW(r);
      if (!peaks) {
        ctx.fillStyle = withAlpha(c.fg, 0.08);
        ctx.fillRect(0, Math.round(H / 2), W, s);
        return;
      }
      drawPeakBars(ctx, peaks, W, H, withAlpha(c.fg, STRIP_ALPHA[tone]), s, s);
    },
    [peaks, tone],
  );
  return <canvas ref={ref} aria-hidden className="block h-4 w-full" data-tone={tone} />;
});

export function DeckWaveform({ peaks, played = false }: { peaks: Peaks; played?: boolean }) {
  const ref = useCanvas(
    (ctx, W, H, r) => {
      const c = themeColours();
      const s = lineW(r);
      if (!played) {
        ctx.fillStyle = withAlpha(c.fg, 0.06);
        ctx.fillRect(0, Math.round(H / 2), W, s);
      }
      const [a, b] = played ? [0.62, 0.95] : [0.18, 0.34];
      const g = ctx.createLinearGradient(0, 0, 0, H);
      g.addColorStop(0, withAlpha(c.fg, a));
      g.addColorStop(0.5, withAlpha(c.fg, b));
      g.addColorStop(1, withAlpha(c.fg, a));
      drawPeakBars(ctx, peaks, W, H, g, 2 * s, s);
    },
    [peaks, played],
  );
  return <canvas ref={ref} aria-hidden className="absolute inset-0 block h-full w-full" />;
}

/** Minutes, a colon and seconds with two decimals in the current language: 0:05.27. */
export function formatClock(t: number): string {
  const v = Math.max(0, Number.isFinite(t) ? t : 0);
  const m = Math.floor(v / 60);
  let sec = v - m * 60;
  sec = Math.floor(sec * 100) / 100;
  const text = formats.num(sec, 2, 2);
  return `${m}:${sec < 10 ? '0' : ''}${text}`;
}

export type RulerMarks =
  { mode: 'none' } | { mode: 'bars'; bars: number; every: number } | { mode: 'time'; step: number };

const STEPS = [0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 15, 30, 60];

/** Bars when the file is a whole number of 4-beat bars at its tempo, else seconds. */
export function rulerMarks(
  durationS: number,
  bpm: number | null,
  W: number,
  r: number,
): RulerMarks {
  if (!(durationS > 0) || W <= 0) return { mode: 'none' };
  if (bpm) {
    const bars = durationS / ((4 * 60) / bpm);
    if (bars >= 1 && bars <= 64 && Math.abs(bars - Math.round(bars)) < 0.05) {
      const n = Math.round(bars);
      const w = W / n;
      return { mode: 'bars', bars: n, every: w < 18 * r ? 4 : w < 34 * r ? 2 : 1 };
    }
  }
  const span = (70 * r * durationS) / W;
  return { mode: 'time', step: STEPS.find((s) => s >= span) ?? 60 };
}

/** A ruler label in time mode: 0.25 s, 1.5 s, 10 s below a minute, 1:30 above. */
export function rulerTimeLabel(t: number): string {
  if (t >= 60) return formatClock(t).replace(/[.,]\d+$/, '');
  const rounded = Math.round(t * 100) / 100;
  return `${formats.num(rounded, 2, 0)} s`;
}

export function TimeRuler({ durationS, bpm }: { durationS: number; bpm: number | null }) {
  const ref = useCanvas(
    (ctx, W, H, r) => {
      const c = themeColours();
      const s = lineW(r);
      ctx.fillStyle = withAlpha(c.fg, 0.07);
      ctx.fillRect(0, H - s, W, s);
      const marks = rulerMarks(durationS, bpm, W, r);
      ctx.font = labelFont(r);
      ctx.textBaseline = 'middle';
      const label = (text: string, x: number) => {
        ctx.fillStyle = c.faint;
        ctx.fillText(text, x + Math.round(4 * r), H / 2);
      };
      const tick = (x: number) => {
        ctx.fillStyle = withAlpha(c.fg, 0.1);
        ctx.fillRect(Math.round(x), H - 4 * s, s, 3 * s);
      };
      const line = (x: number) => {
        ctx.fillStyle = withAlpha(c.fg, 0.22);
        ctx.fillRect(x, 0, s, H);
      };
      if (marks.mode === 'bars') {
        const w = W / marks.bars;
        for (let i = 0; i < marks.bars; i++) {
          const x = Math.round(i * w);
          for (let j = 1; j <= 3; j++) tick(x + (j * w) / 4);
          line(x);
          if (i % marks.every === 0) label(String(i + 1), x);
        }
      } else if (marks.mode === 'time') {
        for (let t = 0; t < durationS; t += marks.step) {
          const x = Math.round((t / durationS) * W);
          line(x);
          label(rulerTimeLabel(t), x);
          tick(x + (marks.step / 2 / durationS) * W);
        }
      }
    },
    [durationS, bpm],
  );
  return <canvas ref={ref} aria-hidden className="block h-[18px] w-full" />;
}

/** The pitches the roll shows: at least two octaves, centred on the notes. */
export function pitchRange(notes: readonly { pitch: number }[]): { lo: number; hi: number } | null {
  if (notes.length === 0) return null;
  let lo = 127;
  let hi = 0;
  for (const n of notes) {
    lo = Math.min(lo, n.pitch);
    hi = Math.max(hi, n.pitch);
  }
  const span = Math.max(24, hi - lo + 4);
  const from = Math.max(0, Math.floor((lo + hi) / 2 - span / 2));
  return { lo: from, hi: Math.min(127, from + span) };
}

const BLACK = new Set([1, 3, 6, 8, 10]);

export function PianoRoll({ midi }: { midi: MidiPreview }) {
  useLanguage();
  const ref = useCanvas(
    (ctx, W, H, r) => {
      const c = themeColours();
      const s = lineW(r);
      const R = Math.round(18 * r);
      const K = Math.round(14 * r);
      const G = W - K;
      const L = Math.max(1, midi.lengthBeats);
      const P = G / L;
      ctx.fillStyle = withAlpha(c.fg, 0.07);
      ctx.fillRect(0, R - s, W, s);
      ctx.font = labelFont(r);
      ctx.textBaseline = 'middle';
      for (let b = 0; b < L; b += 4) {
        const x = K + Math.round(b * P);
        ctx.fillStyle = withAlpha(c.fg, 0.22);
        ctx.fillRect(x, 0, s, R);
        ctx.fillStyle = c.faint;
        ctx.fillText(String(b / 4 + 1), x + Math.round(4 * r), R / 2);
      }
      const range = pitchRange(midi.notes);
      if (!range) return;
      const { lo, hi } = range;
      const T = R + Math.round(4 * r);
      const A = H - T - Math.round(4 * r);
      const h = A / (hi - lo + 1);
      const y = (p: number) => T + A - (p - lo + 1) * h;
      for (let p = lo; p <= hi; p++) {
        const black = BLACK.has(p % 12);
        if (black) {
          ctx.fillStyle = 'rgba(0,0,0,0.28)';
          ctx.fillRect(K, y(p), G, h);
        }
        if (p % 12 === 0) {
          ctx.fillStyle = withAlpha(c.fg, 0.06);
          ctx.fillRect(K, y(p) + h - s, G, s);
        }
        ctx.fillStyle = black ? c.surface2 : withAlpha(c.fg, 0.62);
        ctx.fillRect(
          0,
          Math.round(y(p)) + s,
          black ? Math.round(0.6 * K) : K - 2 * s,
          Math.max(s, Math.round(h) - s),
        );
      }
      for (let b = 0; b <= L; b++) {
        ctx.fillStyle = withAlpha(c.fg, b % 4 === 0 ? 0.12 : 0.04);
        ctx.fillRect(K + Math.round(b * P), T, s, A);
      }
      for (const n of midi.notes) {
        if (n.pitch < lo || n.pitch > hi) continue;
        const x = Math.round(K + n.start * P) + s;
        const ny = Math.round(y(n.pitch)) + s;
        const w = Math.max(2 * s, Math.round(n.len * P) - s);
        const nh = Math.max(2 * s, Math.round(h) - s);
        ctx.fillStyle = withAlpha(c.fg, 0.35 + (0.55 * n.vel) / 127);
        ctx.fillRect(x, ny, w, nh);
        ctx.fillStyle = withAlpha(c.fg, 0.95);
        ctx.fillRect(x, ny, s, nh);
      }
    },
    [midi],
  );
  return (
    <canvas
      ref={ref}
      role="img"
      aria-label={translate('samples.player.midiPreview')}
      className="block h-full w-full"
    />
  );
}
