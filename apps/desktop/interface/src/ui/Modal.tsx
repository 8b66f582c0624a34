import { useEffect, useId, useRef, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { AnimatePresence, motion } from 'motion/react';
import { X } from './icons';
import { translate, useLanguage } from '../i18n/runtime';
import { IconButton } from './Button';
import { usePresets } from './usePresets';
import { cx } from './cx';

// Open dialogs in the order they opened; Escape closes only the last one.
const stack: { id: string; close: () => void }[] = [];

function onKeyDown(e: KeyboardEvent): void {
  if (e.key !== 'Escape') return;
  const top = stack[stack.length - 1];
  if (!top) return;
  e.preventDefault();
  top.close();
}

function pushDialog(entry: { id: string; close: () => void }): void {
  if (stack.length === 0) window.addEventListener('keydown', onKeyDown);
  stack.push(entry);
}

function removeDialog(id: string): void {
  const i = stack.findIndex((d) => d.id === id);
  if (i >= 0) stack.splice(i, 1);
  if (stack.length === 0) window.removeEventListener('keydown', onKeyDown);
}

export function openDialogCount(): number {
  return stack.length;
}

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  title: string;
  description?: ReactNode;
  footer?: ReactNode;
  width?: number;
  side?: 'center' | 'right';
  align?: 'center' | 'top';
  hideTitle?: boolean;
  bare?: boolean;
  children?: ReactNode;
}

export function Modal(props: ModalProps) {
  const { presets } = usePresets();
  const id = useId();
  const panel = useRef<HTMLDivElement>(null);
  const closeRef = useRef(props.onClose);
  closeRef.current = props.onClose;

  // The stack and the focus follow `open` at once; the exit animation plays afterwards.
  useEffect(() => {
    if (!props.open) return;
    const previous = document.activeElement as HTMLElement | null;
    pushDialog({ id, close: () => closeRef.current() });
    const frame = requestAnimationFrame(() => {
      const p = panel.current;
      if (p && !p.contains(document.activeElement)) p.focus({ preventScroll: true });
    });
    return () => {
      cancelAnimationFrame(frame);
      removeDialog(id);
      if (previous && previous.isConnected) previous.focus({ preventScroll: true });
    };
  }, [props.open, id]);

  return createPortal(
    <AnimatePresence>
      {props.open && (
        <ModalPanel
          key="modal"
          {...props}
          presets={presets}
          panel={panel}
          titleId={id + '-title'}
          close={() => closeRef.current()}
        />
      )}
    </AnimatePresence>,
    document.body,
  );
}

function ModalPanel({
  title,
  description,
  footer,
  width = 520,
  side = 'center',
  align = 'center',
  hideTitle = false,
  bare = false,
  children,
  presets,
  panel,
  titleId,
  close,
}: ModalProps & {
  presets: ReturnType<typeof usePresets>['presets'];
  panel: RefObject<HTMLDivElement | null>;
  titleId: string;
  close: () => void;
}) {
  useLanguage();
  const right = side === 'right';
  const preset = right ? presets.sheet : presets.panel;

  return (
    <div className="fixed inset-0 z-50" data-modal-layer>
      <motion.div
        {...presets.backdrop}
        className="absolute inset-0 bg-[rgb(6_6_5/.7)]"
        onPointerDown={(e) => {
          if (e.target === e.currentTarget) close();
        }}
        data-backdrop
      />
      <div
        className={cx(
          'pointer-events-none absolute inset-0 flex',
          right ? 'justify-end p-3' : 'justify-center p-6',
          !right && align === 'center' && 'items-center',
          !right && align === 'top' && 'items-start pt-[14vh] short:pt-[9vh]',
        )}
      >
        <motion.div
          ref={panel}
          {...preset}
          role="dialog"
          aria-modal="true"
          aria-labelledby={titleId}
          tabIndex={-1}
          style={{ width, maxWidth: '100%' }}
          className={cx(
            'pointer-events-auto flex flex-col overflow-hidden rounded-[6px] border border-line-strong bg-surface shadow-overlay outline-none',
            right ? 'h-full' : 'max-h-[88vh]',
          )}
        >
          {bare ? (
            <>
              <h2 id={titleId} className="sr-only">
                {title}
              </h2>
              {children}
            </>
          ) : (
            <>
              <div
                className={cx(
                  'flex items-start gap-4 px-6 pt-5',
                  hideTitle ? 'pb-0' : children ? 'pb-4' : 'pb-5',
                )}
              >
                <div className={cx('min-w-0 flex-1', hideTitle && 'sr-only')}>
                  <h2 id={titleId} className="type-title">
                    {title}
                  </h2>
                  {description && <p className="type-small mt-1 text-muted">{description}</p>}
                </div>
                <IconButton
                  label={translate('common.actions.close')}
                  tooltip={false}
                  size="sm"
                  onClick={close}
                  className="ml-auto"
                >
                  <X size={14} aria-hidden />
                </IconButton>
              </div>
              {children && (
                <div className="min-h-0 flex-1 overflow-y-auto px-6 pb-6">{children}</div>
              )}
              {footer && (
                <div className="flex justify-end gap-2 border-t border-line px-6 py-3">
                  {footer}
                </div>
              )}
            </>
          )}
        </motion.div>
      </div>
    </div>
  );
}

export function Sheet({ width = 420, ...props }: Omit<ModalProps, 'side'>) {
  return <Modal {...props} side="right" width={width} />;
}
