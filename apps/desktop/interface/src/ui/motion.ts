import type { TargetAndTransition, Transition } from 'motion/react';

export const durations = { fast: 0.11, base: 0.16, slow: 0.24 } as const;
export const emphasizedEase: [number, number, number, number] = [0.2, 0, 0, 1];

export const springs = {
  snap: { type: 'spring', stiffness: 600, damping: 37, mass: 0.5 },
  ui: { type: 'spring', stiffness: 400, damping: 43, mass: 1 },
  soft: { type: 'spring', stiffness: 240, damping: 34, mass: 1 },
} as const satisfies Record<string, Transition>;

/** Every transition when the system asks for reduced motion. */
export const REDUCED: Transition = { duration: 0.001 };

const ease = (duration: number): Transition => ({ duration, ease: emphasizedEase });

export interface MotionPreset {
  initial: TargetAndTransition;
  animate: TargetAndTransition;
  exit: TargetAndTransition;
  transition: Transition;
}

/**
 * The presets, or their reduced form: with `reduced` every duration is 1 ms and springs become
 * timed transitions of the same length.
 */
export function motionPresets(
  reduced = false,
): Record<'backdrop' | 'panel' | 'sheet' | 'pop', MotionPreset> {
  const r = (t: Transition): Transition => (reduced ? REDUCED : t);
  return {
    backdrop: {
      initial: { opacity: 0 },
      animate: { opacity: 1 },
      exit: { opacity: 0, transition: r(ease(durations.base)) },
      transition: r(ease(durations.base)),
    },
    panel: {
      initial: { opacity: 0, y: 6 },
      animate: { opacity: 1, y: 0 },
      exit: { opacity: 0, y: 3, transition: r(ease(durations.fast)) },
      transition: reduced ? REDUCED : { y: springs.ui, opacity: ease(durations.base) },
    },
    sheet: {
      initial: { opacity: 0, x: 12 },
      animate: { opacity: 1, x: 0 },
      exit: { opacity: 0, x: 8, transition: r(ease(durations.fast)) },
      transition: reduced ? REDUCED : { x: springs.ui, opacity: ease(durations.base) },
    },
    pop: {
      initial: { opacity: 0, y: 2 },
      animate: { opacity: 1, y: 0 },
      exit: { opacity: 0, transition: r(ease(durations.fast)) },
      transition: reduced ? REDUCED : { y: springs.snap, opacity: ease(durations.fast) },
    },
  };
}

export function staggerVariants(reduced = false) {
  return {
    parent: {
      hidden: {},
      show: { transition: reduced ? REDUCED : { delayChildren: 0.02, staggerChildren: 0.035 } },
    },
    item: {
      hidden: { opacity: 0, y: 4 },
      show: {
        opacity: 1,
        y: 0,
        transition: reduced ? REDUCED : { y: springs.soft, opacity: ease(durations.slow) },
      },
    },
    fade: {
      hidden: { opacity: 0 },
      show: { opacity: 1, transition: reduced ? REDUCED : ease(durations.slow) },
    },
  };
}

/** A timed transition of the given duration with the emphasized ease, or 1 ms when reduced. */
export function timed(duration: number, reduced: boolean, delay = 0): Transition {
  return reduced ? REDUCED : { duration, delay, ease: emphasizedEase };
}

export function spring(name: keyof typeof springs, reduced: boolean): Transition {
  return reduced ? REDUCED : springs[name];
}

export type Tone = 'accent' | 'ok' | 'warn' | 'bad' | 'info' | 'live' | 'idle';

export const toneColours: Record<Tone, string> = {
  accent: 'var(--color-accent)',
  ok: 'var(--color-ok)',
  warn: 'var(--color-warn)',
  bad: 'var(--color-bad)',
  info: 'var(--color-info)',
  live: 'var(--color-signal)',
  idle: 'var(--color-ghost)',
};
