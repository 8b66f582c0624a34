import type { HTMLAttributes, ReactNode } from 'react';
import { cx } from './cx';
import { LogoMark, Wordmark } from './brand';

const SURFACES = {
  panel: 'rounded-[6px] border border-line bg-surface',
  raised: 'rounded-[6px] border border-line-strong bg-surface-2 shadow-raised',
  inset: 'rounded-[4px] bg-sunken shadow-well',
  outline: 'rounded-[6px] border border-line',
} as const;

export function Surface({
  variant = 'panel',
  className,
  ...rest
}: HTMLAttributes<HTMLDivElement> & { variant?: keyof typeof SURFACES }) {
  return <div className={cx(SURFACES[variant], className)} {...rest} />;
}

export function Divider({ fade = false }: { fade?: boolean }) {
  return <div role="separator" className={fade ? 'hairline-fade' : 'h-px bg-line'} />;
}

export function Eyebrow({ tone, children }: { tone?: 'accent' | 'signal'; children: ReactNode }) {
  return (
    <span
      className={cx(
        'type-label inline-flex items-center gap-2 [&_svg]:size-3',
        tone === 'accent' ? 'text-accent' : tone === 'signal' ? 'text-signal' : 'text-faint',
      )}
    >
      {children}
    </span>
  );
}

export function SectionHeader({
  eyebrow,
  icon,
  title,
  description,
  actions,
}: {
  eyebrow?: ReactNode;
  icon?: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
}) {
  return (
    <div className="flex items-start gap-4">
      <div className="min-w-0 flex-1">
        {(eyebrow || icon) && (
          <div className="mb-2.5">
            <Eyebrow>
              {icon}
              {eyebrow}
            </Eyebrow>
          </div>
        )}
        <h3 className="type-heading">{title}</h3>
        {description && <p className="type-small mt-1 text-muted">{description}</p>}
      </div>
      {actions && <div className="flex shrink-0 items-center gap-1.5">{actions}</div>}
    </div>
  );
}

export function EmptyState({
  icon,
  title,
  description,
  action,
}: {
  icon?: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
}) {
  return (
    <div className="flex flex-col items-center gap-3 px-6 py-10 text-center">
      {icon && (
        <span className="flex size-9 items-center justify-center rounded-[4px] border border-line text-faint [&_svg]:size-4">
          {icon}
        </span>
      )}
      <span className="type-heading">{title}</span>
      {description && <p className="type-small max-w-[42ch] text-muted">{description}</p>}
      {action}
    </div>
  );
}

export function ScreenHeader({
  brand,
  live = false,
  children,
}: {
  brand?: ReactNode;
  live?: boolean;
  children?: ReactNode;
}) {
  return (
    <header className="flex h-[52px] shrink-0 items-center px-5">
      <div className="flex items-center gap-2.5">
        {brand ?? (
          <>
            <LogoMark size={22} live={live} />
            <Wordmark size={14} />
          </>
        )}
      </div>
      <div className="ml-auto flex items-center gap-1">{children}</div>
    </header>
  );
}

export function StatusBar({ left, right }: { left?: ReactNode; right?: ReactNode }) {
  return (
    <footer className="flex h-8 shrink-0 items-center gap-3 border-t border-line px-5 text-[11px] text-faint">
      <div className="flex min-w-0 flex-1 items-center gap-2 overflow-hidden">{left}</div>
      <div className="flex shrink-0 items-center gap-3">{right}</div>
    </footer>
  );
}
