import type { ReactNode } from 'react';
import { motion } from 'motion/react';
import { CircleCheck, CircleX, Info, TriangleAlert, X } from './icons';
import { translate } from '../i18n/runtime';
import { IconButton } from './Button';
import { usePresets } from './usePresets';

export type ToastTone = 'info' | 'ok' | 'warn' | 'bad';

const ICONS = {
  info: { Icon: Info, colour: 'text-info' },
  ok: { Icon: CircleCheck, colour: 'text-ok' },
  warn: { Icon: TriangleAlert, colour: 'text-warn' },
  bad: { Icon: CircleX, colour: 'text-bad' },
} as const;

export function ToastCard({
  tone,
  children,
  onClose,
  duration,
}: {
  tone: ToastTone;
  children: ReactNode;
  onClose: () => void;
  duration?: number;
}) {
  const { Icon, colour } = ICONS[tone];
  const { reduced } = usePresets();
  return (
    <div
      data-tone={tone}
      className="relative flex gap-2.5 overflow-hidden rounded-[5px] border border-line-strong bg-surface-2 py-2.5 pr-2 pl-3 shadow-overlay"
    >
      <Icon size={15} strokeWidth={1.75} className={`mt-[3px] shrink-0 ${colour}`} aria-hidden />
      <div className="type-small min-w-0 flex-1 text-fg">{children}</div>
      <IconButton
        label={translate('common.actions.dismissToast')}
        tooltip={false}
        size="xs"
        onClick={onClose}
      >
        <X size={14} aria-hidden />
      </IconButton>
      {duration !== undefined && (
        <motion.span
          aria-hidden
          className="absolute bottom-0 left-0 h-px w-full origin-left bg-line-strong"
          initial={{ scaleX: 1 }}
          animate={{ scaleX: 0 }}
          transition={{ duration: reduced ? 0.001 : duration / 1000, ease: 'linear' }}
        />
      )}
    </div>
  );
}
