import {
  forwardRef,
  useId,
  type InputHTMLAttributes,
  type KeyboardEvent,
  type ReactNode,
} from 'react';
import { motion } from 'motion/react';
import { cx } from './cx';
import { spring } from './motion';
import { usePresets } from './usePresets';

export type FieldSize = 'sm' | 'md' | 'lg';

export const INPUT_SIZES: Record<FieldSize, string> = {
  sm: 'h-7 px-2.5 text-[12.5px]',
  md: 'h-9 px-3 text-[13.5px]',
  lg: 'h-10 px-3 text-[14px]',
};

export const inputClasses =
  'w-full rounded-[4px] border border-line-strong bg-sunken text-fg placeholder:text-faint outline-none ' +
  'transition-[border-color] duration-(--duration-fast) ease-(--ease-emphasized) ' +
  'hover:border-[rgb(236_233_224/.2)] focus:border-accent/70 focus-visible:outline-none ' +
  'aria-[invalid=true]:border-bad/60 disabled:opacity-50';

export interface TextFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'size'> {
  label?: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  icon?: ReactNode;
  mono?: boolean;
  size?: FieldSize;
}

export const TextField = forwardRef<HTMLInputElement, TextFieldProps>(function TextField(
  { label, hint, error, icon, mono = false, size = 'md', id, name, className, ...rest },
  ref,
) {
  const generated = useId();
  const inputId = id ?? name ?? generated;
  const note = error ?? hint;
  const noteId = inputId + '-hint';
  return (
    <div className={cx('flex flex-col gap-1.5', className)}>
      {label && (
        <label htmlFor={inputId} className="text-[12px] text-muted">
          {label}
        </label>
      )}
      <span className="relative flex items-center">
        {icon && (
          <span className="pointer-events-none absolute left-3 flex text-faint [&_svg]:size-4">
            {icon}
          </span>
        )}
        <input
          ref={ref}
          id={inputId}
          name={name}
          aria-describedby={note ? noteId : undefined}
          aria-invalid={error ? true : undefined}
          className={cx(
            inputClasses,
            INPUT_SIZES[size],
            icon ? 'pl-9' : false,
            mono && 'font-mono text-[12.5px]',
          )}
          {...rest}
        />
      </span>
      {note && (
        <span id={noteId} className={cx('text-[12px]', error ? 'text-bad' : 'text-faint')}>
          {note}
        </span>
      )}
    </div>
  );
});

export function FieldGroup({
  label,
  hint,
  children,
}: {
  label: ReactNode;
  hint?: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className="flex flex-col gap-1.5">
      <span className="text-[12px] text-muted">{label}</span>
      {children}
      {hint && <span className="text-[12px] text-faint">{hint}</span>}
    </div>
  );
}

export interface SegmentOption<T extends string> {
  value: T;
  label: ReactNode;
  hint?: string;
  disabled?: boolean;
}

export interface SegmentedControlProps<T extends string> {
  value: T;
  options: readonly SegmentOption<T>[];
  onChange: (value: T) => void;
  size?: 'sm' | 'md';
  label: string;
  fullWidth?: boolean;
}

export function SegmentedControl<T extends string>({
  value,
  options,
  onChange,
  size = 'md',
  label,
  fullWidth = false,
}: SegmentedControlProps<T>) {
  const pillId = useId();
  const { reduced } = usePresets();
  // One tab stop for the group, as a radio group is: the arrows move the choice within it.
  const enabled = options.filter((o) => !o.disabled);
  const stop = enabled.some((o) => o.value === value) ? value : enabled[0]?.value;
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
    if (step === undefined || enabled.length === 0) return;
    e.preventDefault();
    const at = enabled.findIndex((o) => o.value === stop);
    const next = enabled[(at + step + enabled.length) % enabled.length]!;
    onChange(next.value);
    const radios = e.currentTarget.querySelectorAll<HTMLButtonElement>('[role="radio"]');
    [...radios].find((b) => b.dataset.value === next.value)?.focus();
  };
  return (
    <div
      role="radiogroup"
      aria-label={label}
      onKeyDown={onKeyDown}
      className={cx(
        'rounded-[4px] bg-sunken p-0.5 shadow-well',
        fullWidth ? 'grid w-full' : 'inline-flex w-fit',
      )}
      style={
        fullWidth ? { gridTemplateColumns: `repeat(${options.length}, minmax(0, 1fr))` } : undefined
      }
    >
      {options.map((o) => {
        const selected = o.value === value;
        return (
          <button
            key={o.value}
            type="button"
            role="radio"
            aria-checked={selected}
            data-value={o.value}
            tabIndex={o.value === stop ? 0 : -1}
            title={o.hint}
            disabled={o.disabled}
            onClick={() => onChange(o.value)}
            className={cx(
              'relative rounded-[3px] px-3 transition-colors duration-(--duration-fast) ease-(--ease-emphasized) disabled:opacity-40',
              size === 'sm' ? 'h-6 text-[12px]' : 'h-7 text-[12.5px]',
              selected ? 'text-fg' : 'text-faint hover:text-muted',
            )}
          >
            {selected && (
              <motion.span
                layoutId={pillId}
                transition={spring('snap', reduced)}
                className="absolute inset-0 rounded-[3px] border border-line-strong bg-surface-3"
              />
            )}
            <span className="relative">{o.label}</span>
          </button>
        );
      })}
    </div>
  );
}

export function Switch({ checked }: { checked: boolean }) {
  const { reduced } = usePresets();
  return (
    <span
      aria-hidden
      className={cx(
        'flex h-4 w-7 shrink-0 items-center rounded-full p-0.5 transition-colors duration-(--duration-fast) ease-(--ease-emphasized)',
        checked
          ? 'bg-accent'
          : 'bg-surface-3 shadow-[inset_0_0_0_1px_rgb(236_233_224/.1)] group-hover:bg-[#2b2b28]',
      )}
    >
      <motion.span
        initial={false}
        animate={{ x: checked ? 12 : 0 }}
        transition={spring('snap', reduced)}
        className={cx('block size-3 rounded-full', checked ? 'bg-accent-ink' : 'bg-muted')}
      />
    </span>
  );
}

export interface SwitchRowProps {
  checked: boolean;
  onChange: (value: boolean) => void;
  label: ReactNode;
  hint?: ReactNode;
  disabled?: boolean;
}

export function SwitchRow({ checked, onChange, label, hint, disabled }: SwitchRowProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className="group flex w-full items-center gap-6 py-2.5 text-left disabled:opacity-45"
    >
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="text-[13px] text-fg">{label}</span>
        {hint && <span className="text-[12px] leading-snug text-faint">{hint}</span>}
      </span>
      <Switch checked={checked} />
    </button>
  );
}
