// A drop-down list drawn by the page itself. WebKitGTK's native pop-up for <select> draws as an
// empty black box on an X11 display without a compositor, where keys and clicks choose nothing;
// this one is a select-only combobox whose list is an ordinary element above the dialogs.
import {
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type KeyboardEvent,
} from 'react';
import { createPortal } from 'react-dom';
import { cx } from './cx';
import { inputClasses, INPUT_SIZES, type FieldSize } from './fields';

export interface SelectOption {
  value: string;
  label: string;
  hint?: string;
  disabled?: boolean;
}

export interface SelectFieldProps {
  value: string;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
  label: string;
  name?: string;
  size?: FieldSize;
  disabled?: boolean;
  className?: string;
}

/** The option a key moves to from `from`, skipping disabled ones; `from` when there is none. */
export function stepOption(options: readonly SelectOption[], from: number, key: string): number {
  const enabled = options.map((o, i) => (o.disabled ? -1 : i)).filter((i) => i >= 0);
  if (enabled.length === 0) return from;
  if (key === 'Home' || key === 'PageUp') return enabled[0]!;
  if (key === 'End' || key === 'PageDown') return enabled[enabled.length - 1]!;
  const step = key === 'ArrowDown' ? 1 : key === 'ArrowUp' ? -1 : 0;
  const later = step > 0 ? enabled.filter((i) => i > from) : enabled.filter((i) => i < from);
  if (step === 0 || later.length === 0) return enabled.includes(from) ? from : enabled[0]!;
  return step > 0 ? later[0]! : later[later.length - 1]!;
}

export function SelectField({
  value,
  options,
  onChange,
  label,
  name,
  size = 'md',
  disabled = false,
  className,
}: SelectFieldProps) {
  const id = useId();
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [place, setPlace] = useState<CSSProperties>({});
  const chosen = options.findIndex((o) => o.value === value);
  const shown = chosen >= 0 ? options[chosen]!.label : value;

  // Home and End open the list on its first or last choice; other keys on the current one.
  const openList = (key = '') => {
    if (disabled) return;
    setActive(stepOption(options, Math.max(chosen, 0), key === 'Home' || key === 'End' ? key : ''));
    setOpen(true);
  };
  const choose = (i: number) => {
    const o = options[i];
    setOpen(false);
    if (o && !o.disabled && o.value !== value) onChange(o.value);
  };

  // Under the field, or above it when the window has no room below; fixed, so that the
  // dialog's scrolling body does not clip it.
  useLayoutEffect(() => {
    if (!open || !button.current) return;
    const r = button.current.getBoundingClientRect();
    const below = window.innerHeight - r.bottom - 8;
    const above = r.top - 8;
    const up = below < 160 && above > below;
    // Wide enough for a line and its hint, and pulled left rather than cut at the window's edge.
    const width = Math.min(Math.max(r.width, 260), window.innerWidth - 16);
    setPlace({
      left: Math.max(8, Math.min(r.left, window.innerWidth - 8 - width)),
      width,
      maxHeight: Math.min(280, up ? above : below),
      ...(up ? { bottom: window.innerHeight - r.top + 4 } : { top: r.bottom + 4 }),
    });
  }, [open]);

  // A press anywhere else closes the list, as a native one closes.
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!button.current?.contains(t) && !list.current?.contains(t)) setOpen(false);
    };
    document.addEventListener('pointerdown', onDown, true);
    return () => document.removeEventListener('pointerdown', onDown, true);
  }, [open]);

  useEffect(() => {
    if (!open) return;
    list.current
      ?.querySelector<HTMLElement>(`[data-index="${active}"]`)
      ?.scrollIntoView?.({ block: 'nearest' });
  }, [open, active]);

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    const key = e.key;
    if (!open) {
      if (['ArrowDown', 'ArrowUp', 'Enter', ' ', 'Home', 'End'].includes(key)) {
        e.preventDefault();
        openList(key);
      }
      return;
    }
    if (key === 'Escape') {
      // Closes the list only: the dialog around it must not see this Escape.
      e.preventDefault();
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
      setOpen(false);
    } else if (key === 'Enter' || key === ' ') {
      e.preventDefault();
      choose(active);
    } else if (key === 'Tab') {
      setOpen(false);
    } else if (['ArrowDown', 'ArrowUp', 'Home', 'End', 'PageUp', 'PageDown'].includes(key)) {
      e.preventDefault();
      setActive(stepOption(options, active, key));
    }
  };

  const optionId = (i: number) => `${id}-o${i}`;
  return (
    <span className={cx('relative flex items-center', className)}>
      <button
        ref={button}
        type="button"
        role="combobox"
        name={name}
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        aria-activedescendant={open ? optionId(active) : undefined}
        data-value={value}
        disabled={disabled}
        onClick={() => (open ? setOpen(false) : openList())}
        onKeyDown={onKeyDown}
        className={cx(
          inputClasses,
          INPUT_SIZES[size],
          'cursor-pointer truncate pr-8 text-left focus-visible:border-accent/70',
        )}
      >
        <bdi>{shown}</bdi>
      </button>
      <svg
        aria-hidden
        width="10"
        height="6"
        viewBox="0 0 10 6"
        className="pointer-events-none absolute right-[0.7rem] text-faint"
      >
        <path
          d="M1 1l4 4 4-4"
          fill="none"
          stroke="currentColor"
          strokeWidth="1.4"
          strokeLinecap="round"
          strokeLinejoin="round"
        />
      </svg>
      {open &&
        createPortal(
          <div
            ref={list}
            id={id}
            role="listbox"
            aria-label={label}
            data-select-list
            style={place}
            className="fixed z-[80] overflow-y-auto rounded-[4px] border border-line-strong bg-surface-3 py-1 shadow-overlay"
          >
            {options.map((o, i) => (
              <div
                key={o.value}
                id={optionId(i)}
                role="option"
                aria-selected={i === chosen}
                aria-disabled={o.disabled || undefined}
                data-index={i}
                data-value={o.value}
                title={o.hint}
                onMouseMove={() => !o.disabled && i !== active && setActive(i)}
                // The focus stays on the field, which reads the keys.
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => !o.disabled && choose(i)}
                className={cx(
                  'flex cursor-default flex-col px-3 py-1.5 text-[13px]',
                  i === active ? 'bg-sunken text-fg' : 'text-muted',
                  i === chosen && 'text-fg',
                  o.disabled && 'opacity-45',
                )}
              >
                <bdi className="truncate">{o.label}</bdi>
                {o.hint && <span className="text-[11.5px] text-faint">{o.hint}</span>}
              </div>
            ))}
          </div>,
          document.body,
        )}
    </span>
  );
}
