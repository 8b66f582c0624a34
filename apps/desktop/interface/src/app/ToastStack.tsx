import { AnimatePresence, motion } from 'motion/react';
import { ToastCard } from '../ui/ToastCard';
import { durations, spring, timed } from '../ui/motion';
import { usePresets } from '../ui/usePresets';
import { TOAST_BAD_MS, TOAST_MS, useApp } from './AppProvider';

export function ToastStack() {
  const { toasts, dismissToast } = useApp();
  const { reduced } = usePresets();
  return (
    <div className="pointer-events-none fixed right-5 bottom-12 z-[60] flex w-[340px] flex-col gap-1.5">
      <AnimatePresence initial={false}>
        {toasts.map((t) => (
          <motion.div
            key={t.id}
            layout
            role="status"
            className="pointer-events-auto"
            initial={{ opacity: 0, y: 6 }}
            animate={{ opacity: 1, y: 0 }}
            exit={{ opacity: 0, transition: timed(durations.fast, reduced) }}
            transition={
              reduced
                ? { duration: 0.001 }
                : {
                    y: spring('ui', false),
                    opacity: timed(durations.base, false),
                    layout: spring('ui', false),
                  }
            }
          >
            <ToastCard
              tone={t.tone}
              onClose={() => dismissToast(t.id)}
              duration={t.tone === 'bad' ? TOAST_BAD_MS : TOAST_MS}
            >
              {t.text}
            </ToastCard>
          </motion.div>
        ))}
      </AnimatePresence>
    </div>
  );
}
