import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from 'react';
import { LoaderCircle } from './icons';
import { cx } from './cx';
import { Tooltip, type TooltipSide } from './Tooltip';

export type ButtonVariant = 'primary' | 'secondary' | 'outline' | 'ghost' | 'danger';
export type ButtonSize = 'xs' | 'sm' | 'md' | 'lg' | 'xl';

const SIZES: Record<ButtonSize, { base: string; pad: string; square: string; icon: number }> = {
  xs: { base: 'h-6 text-[12px] rounded-[3px]', pad: 'px-2', square: 'w-6', icon: 14 },
  sm: { base: 'h-7 text-[12.5px] rounded-[4px]', pad: 'px-2.5', square: 'w-7', icon: 14 },
  md: { base: 'h-8 text-[13px] rounded-[4px]', pad: 'px-3', square: 'w-8', icon: 16 },
  lg: { base: 'h-9 text-[13.5px] rounded-[4px]', pad: 'px-3.5', square: 'w-9', icon: 16 },
  xl: { base: 'h-10 text-[14px] rounded-[5px]', pad: 'px-4', square: 'w-10', icon: 16 },
};

const VARIANTS: Record<ButtonVariant, string> = {
  primary: 'bg-primary text-primary-ink hover:bg-primary-hi border border-transparent',
  secondary:
    'border border-line-strong bg-surface-2 text-fg hover:border-[rgb(236_233_224/.2)] hover:bg-surface-3',
  outline:
    'border border-line-strong text-fg hover:border-[rgb(236_233_224/.22)] hover:bg-white/[2.5%]',
  ghost: 'border border-transparent text-muted hover:bg-white/[4.5%] hover:text-fg',
  danger: 'border border-bad/30 text-bad hover:border-bad/50 hover:bg-bad/[7%]',
};

export function buttonClasses(variant: ButtonVariant, size: ButtonSize, square: boolean): string {
  const s = SIZES[size];
  return cx(
    'inline-flex shrink-0 items-center justify-center gap-2 whitespace-nowrap font-medium tracking-[-.006em]',
    'transition-[color,background-color,border-color] duration-(--duration-fast) ease-(--ease-emphasized)',
    'focus-visible:outline-[1.5px] focus-visible:outline-offset-2 focus-visible:outline-accent',
    'disabled:pointer-events-none disabled:opacity-40 cursor-default',
    s.base,
    square ? cx(s.square, 'px-0') : s.pad,
    VARIANTS[variant],
  );
}

export function iconSize(size: ButtonSize): number {
  return SIZES[size].icon;
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  loading?: boolean;
  square?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  {
    variant = 'secondary',
    size = 'md',
    loading = false,
    square = false,
    type = 'button',
    className,
    disabled,
    children,
    ...rest
  },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      disabled={disabled || loading}
      aria-busy={loading || undefined}
      className={cx(buttonClasses(variant, size, square), className)}
      {...rest}
    >
      {loading && <LoaderCircle size={iconSize(size)} className="animate-spin" aria-hidden />}
      {children}
    </button>
  );
});

export interface IconButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  label: string;
  tooltip?: boolean;
  variant?: ButtonVariant;
  size?: ButtonSize;
  side?: TooltipSide;
  children: ReactNode;
}

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  {
    label,
    tooltip = true,
    variant = 'ghost',
    size = 'md',
    side,
    type = 'button',
    className,
    children,
    ...rest
  },
  ref,
) {
  const button = (
    <button
      ref={ref}
      type={type}
      aria-label={label}
      className={cx(buttonClasses(variant, size, true), className)}
      {...rest}
    >
      {children}
    </button>
  );
  if (!tooltip) return button;
  return (
    <Tooltip label={label} side={side}>
      {button}
    </Tooltip>
  );
});

export function Spinner() {
  return <LoaderCircle size={16} className="animate-spin text-muted" aria-hidden />;
}
