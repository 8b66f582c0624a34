// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { setLanguage } from '../../src/i18n/runtime';
import {
  drawPeakBars,
  formatClock,
  pitchRange,
  rulerMarks,
  rulerTimeLabel,
  withAlpha,
} from '../../src/samples/canvas';
import { decibelText, hoverText, clockPosition } from '../../src/samples/PreviewDeck';

function recorder() {
  const rects: [number, number, number, number][] = [];
  return {
    rects,
    fillStyle: '' as string | CanvasGradient | CanvasPattern,
    fillRect(x: number, y: number, w: number, h: number) {
      rects.push([x, y, w, h]);
    },
  };
}

describe('peak bars', () => {
  it('merges peaks per bar and always reaches the centre line', () => {
    const ctx = recorder();
    // Four pairs over two bars: the first bar sees only positive levels, the second only negative.
    drawPeakBars(
      ctx,
      [
        [10, 127],
        [20, 60],
        [-127, -10],
        [-50, -5],
      ],
      3,
      100,
      '#fff',
      1,
      1,
    );
    expect(ctx.rects).toEqual([
      [0, Math.round(50 - 46), 1, 46],
      [2, 50, 1, Math.round(50 + 46) - 50],
    ]);
  });

  it('draws silence as one-pixel bars on the centre line', () => {
    const ctx = recorder();
    drawPeakBars(
      ctx,
      Array.from({ length: 512 }, () => [0, 0] as const),
      20,
      16,
      '#fff',
      1,
      1,
    );
    expect(ctx.rects).toHaveLength(10);
    expect(ctx.rects.every(([, y, , h]) => y === 8 && h === 1)).toBe(true);
  });
});

describe('ruler', () => {
  it.each([
    [8.02, 120, 600, { mode: 'bars', bars: 4, every: 1 }],
    [8.3, 120, 600, { mode: 'time', step: 1 }],
    [200 * 4 * (60 / 140), 140, 600, { mode: 'time', step: 60 }],
    [0.4, null, 600, { mode: 'time', step: 0.05 }],
    [120, null, 600, { mode: 'time', step: 15 }],
    [300, null, 600, { mode: 'time', step: 60 }],
    [64 * 2, 120, 600, { mode: 'bars', bars: 64, every: 4 }],
    [64 * 2, 120, 1500, { mode: 'bars', bars: 64, every: 2 }],
    [64 * 2, 120, 3000, { mode: 'bars', bars: 64, every: 1 }],
    [0, 120, 600, { mode: 'none' }],
  ])('%s s at %s BPM on %i px', (d, bpm, w, want) => {
    expect(rulerMarks(d, bpm, w, 1)).toEqual(want);
  });

  it.each([
    [0, '0 s'],
    [0.25, '0.25 s'],
    [1.5, '1.5 s'],
    [10, '10 s'],
    [60, '1:00'],
    [75, '1:15'],
  ])('label at %s s', (t, want) => {
    expect(rulerTimeLabel(t)).toBe(want);
  });
});

describe('clock', () => {
  it('reads minutes and seconds in the current language', () => {
    setLanguage('en');
    expect([formatClock(5.27), formatClock(83.4), formatClock(-1), formatClock(1.999)]).toEqual([
      '0:05.27',
      '1:23.40',
      '0:00.00',
      '0:01.99',
    ]);
    setLanguage('fr');
    expect(formatClock(5.27)).toBe('0:05,27');
    setLanguage('en');
  });

  it('names bar and beat when the tempo is known', () => {
    expect(hoverText(0.5, 8, 120)).toBe('3.1 · 0:04.00');
    expect(hoverText(0, 8, 120)).toBe('1.1 · 0:00.00');
    expect(hoverText(0.5, 8, null)).toBe('0:04.00');
  });

  it('interpolates between polls and wraps when looping', () => {
    const s = { path: 'a', positionS: 1.9, durationS: 2, playing: true, looping: true };
    expect(clockPosition({ s, at: 0 }, 0, 200).p).toBeCloseTo(0.1);
    expect(clockPosition({ s: { ...s, looping: false }, at: 0 }, 0, 200)).toEqual({
      p: 2,
      progress: 1,
    });
    expect(clockPosition({ s: { ...s, playing: false }, at: 0 }, 0, 200).p).toBe(0);
    expect(clockPosition({ s: { ...s, durationS: 0 }, at: 0 }, 4, 0).progress).toBeCloseTo(1.9 / 4);
  });

  it.each([
    [1, '0.0 dB'],
    [0.5, '−6.0 dB'],
    [0, '−∞ dB'],
  ])('volume %s reads %s', (v, want) => {
    expect(decibelText(v)).toBe(want);
  });
});

describe('piano roll', () => {
  it.each([
    [[60], { lo: 48, hi: 72 }],
    [[0, 127], { lo: 0, hi: 127 }],
    [[], null],
  ])('pitches %j show rows %j', (pitches, want) => {
    expect(pitchRange(pitches.map((pitch) => ({ pitch })))).toEqual(want);
  });
});

it('turns hexadecimal colours into rgba and leaves others alone', () => {
  expect(withAlpha('#eceadf', 0.5)).toBe('rgba(236,234,223,0.5)');
  expect(withAlpha('oklch(0.9 0 0)', 0.5)).toBe('oklch(0.9 0 0)');
});
