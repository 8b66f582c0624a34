// The pieces every settings tab is built from: titled sections, labelled rows, switches and
// number fields that edit the draft.
import { useRef, useState, type ReactNode } from 'react';
import { translate } from '../i18n/runtime';
import type { Settings } from '../types/settings';
import { SwitchRow } from '../ui/fields';
import { cx } from '../ui/cx';
import { LoaderCircle } from '../ui/icons';
import { clampTo, normaliseNumber, parseNumberText } from './draft';

export const t = (key: string, params?: Record<string, unknown>) =>
  translate('settings.' + key, params);

export type SetDraft = (patch: Partial<Settings>) => void;

/** What every tab edits: the draft and the way to change it. */
export type TabProps = { d: Settings; set: SetDraft };

/** A switch bound to one boolean key of the draft; `fallback` stands for a key the record lacks. */
export function switchRows(d: Settings, set: SetDraft) {
  return (key: keyof Settings, label: string, hint?: string, fallback = false) => (
    <SwitchRow
      checked={typeof d[key] === 'boolean' ? (d[key] as boolean) : fallback}
      onChange={(v) => set({ [key]: v } as Partial<Settings>)}
      label={t(label)}
      hint={hint ? t(hint) : undefined}
    />
  );
}

export function Section({
  title,
  note,
  action,
  children,
}: {
  title: string;
  note?: ReactNode;
  action?: ReactNode;
  children: ReactNode;
}) {
  return (
    <section className="rounded-md border border-line bg-surface p-4" aria-label={title}>
      <div className="mb-2 flex items-center gap-2">
        <h4 className="type-label text-muted">{title}</h4>
        {typeof note === 'string' ? (
          <span className="ml-auto text-[11.5px] text-faint">{note}</span>
        ) : (
          note && <span className="ml-auto">{note}</span>
        )}
        {action}
      </div>
      <div className="flex flex-col divide-y divide-line">{children}</div>
    </section>
  );
}

/** Said in place of a row's hint or a section's note while the list it shows is on its way. */
export function Searching() {
  return (
    <span className="flex items-center gap-1.5 text-[12px] text-faint" role="status" data-searching>
      <LoaderCircle size={12} className="shrink-0 animate-spin" aria-hidden />
      <span className="truncate">{t('searching')}</span>
    </span>
  );
}

export function Row({
  label,
  hint,
  mono,
  busy = false,
  children,
}: {
  label: string;
  hint?: string;
  mono?: boolean;
  /** The choices behind the control are still being looked for. */
  busy?: boolean;
  children: ReactNode;
}) {
  return (
    <div className="flex items-center gap-6 py-2.5">
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="text-[13px]">{label}</span>
        {busy ? (
          <Searching />
        ) : (
          hint && (
            <span
              className={cx('truncate text-[12px] text-faint', mono && 'font-mono')}
              title={hint}
            >
              {hint}
            </span>
          )
        )}
      </span>
      <span className="shrink-0" aria-busy={busy || undefined}>
        {children}
      </span>
    </div>
  );
}

/**
 * A number as typed goes into the draft unclamped, so typing is never fought; leaving the
 * field clamps it and writes it back, and the save rounds and clamps whatever is left.
 */
export function NumberField({
  name,
  label,
  value,
  min,
  max,
  step = 1,
  unit,
  onChange,
}: {
  name: string;
  label: string;
  value: number;
  min: number;
  max: number;
  step?: number;
  unit?: string;
  onChange: (v: number) => void;
}) {
  const [text, setText] = useState(String(value));
  const shown = useRef(value);
  if (shown.current !== value && parseNumberText(text) !== value) {
    shown.current = value;
    setText(String(value));
  }
  return (
    <span className="relative inline-flex">
      <input
        name={name}
        aria-label={label}
        inputMode="decimal"
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          const n = parseNumberText(e.target.value);
          if (n !== null) {
            shown.current = n;
            onChange(n);
          }
        }}
        onBlur={() => {
          // What the field shows after leaving it is what the save keeps: a whole-number key
          // typed as a fraction is rounded here, not silently on the way to the file.
          const n = normaliseNumber(name, clampTo(parseNumberText(text) ?? value, min, max));
          shown.current = n;
          setText(String(n));
          onChange(n);
        }}
        onKeyDown={(e) => {
          if (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') return;
          e.preventDefault();
          const n = clampTo(value + (e.key === 'ArrowUp' ? step : -step), min, max);
          shown.current = n;
          setText(String(n));
          onChange(n);
        }}
        style={{ paddingRight: unit ? 18 + 6.6 * unit.length : undefined, width: 120 }}
        className="h-8 rounded-[4px] border border-line bg-sunken px-2 text-right font-mono text-[12.5px] focus-visible:outline-[1.5px] focus-visible:outline-accent"
      />
      {unit && (
        <span className="pointer-events-none absolute top-1/2 right-2 -translate-y-1/2 text-[11px] text-faint">
          {unit}
        </span>
      )}
    </span>
  );
}
