import { useReducedMotion } from 'motion/react';
import { motionPresets, staggerVariants } from './motion';

/** The motion presets under the user's reduced-motion preference. */
export function usePresets() {
  const reduced = useReducedMotion() ?? false;
  return { reduced, presets: motionPresets(reduced), stagger: staggerVariants(reduced) };
}
