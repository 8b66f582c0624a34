import { useEffect, useRef, useState, type ReactNode } from 'react';
import { AnimatePresence, motion } from 'motion/react';
import { usePresets } from './usePresets';
import { cx } from './cx';

export type TooltipSide = 'top' | 'bottom';

export interface TooltipProps {
  label: string;
  side?: TooltipSide;
  delay?: number;
  children: ReactNode;
}

/** A one-line label for its child: after `delay` ms of hover, at once on keyboard focus. */
export function Tooltip({ label, side = 'bottom', delay = 350, children }: TooltipProps) {
  const [shown, setShown] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const { presets } = usePresets();

  const cancel = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const hide = () => {
    cancel();
    setShown(false);
  };
  useEffect(() => cancel, []);

  return (
    <span
      className="relative inline-flex"
      onPointerEnter={() => {
        cancel();
        timer.current = setTimeout(() => setShown(true), delay);
      }}
      onPointerLeave={hide}
      onPointerDown={hide}
      onFocus={(e) => {
        const target = e.target as HTMLElement;
        if (target.matches?.(':focus-visible')) {
          cancel();
          setShown(true);
        }
      }}
      onBlur={hide}
    >
      {children}
      <AnimatePresence>
        {shown && (
          <motion.span
            aria-hidden
            data-tooltip
            {...presets.pop}
            className={cx(
              'pointer-events-none absolute left-1/2 z-[70] whitespace-nowrap rounded-[3px] border border-line-strong bg-surface-3 px-2 py-1 text-[11.5px] leading-tight text-fg shadow-overlay',
              side === 'bottom' ? 'top-[calc(100%+6px)]' : 'bottom-[calc(100%+6px)]',
            )}
            // The one horizontal shift: a translate class as well would add a second one (the
            // class sets `translate`, motion sets `transform`, and both apply).
            style={{ x: '-50%' }}
          >
            {label}
          </motion.span>
        )}
      </AnimatePresence>
    </span>
  );
}
