// The join code as six cells in two groups of three. The real input lies invisible over the
// cells, so typing, pasting and the on-screen keyboard all behave as in any text field.
import { useRef, useState } from 'react';
import { translate, useLanguage } from '../i18n/runtime';
import { cx } from '../ui/cx';
import { formatJoinCode } from '../app/helpers';

export const CODE_CELLS = 6;

/** The cell the caret stands in, or null: unfocused, or every cell filled. */
export function caretCell(code: string, focused: boolean): number | null {
  const typed = code.replace('-', '').length;
  return focused && typed < CODE_CELLS ? typed : null;
}

export function JoinCodeField({ code, onEdit }: { code: string; onEdit: (code: string) => void }) {
  useLanguage();
  const [focused, setFocused] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const chars = code.replace('-', '');
  const caret = caretCell(code, focused);
  const label = translate('home.codeLabel');

  const cell = (i: number) => (
    <span key={i} className="flex w-7 flex-col items-center gap-1" data-cell={i}>
      <span className="h-6 font-mono text-[17px] leading-6">{chars[i] ?? ''}</span>
      <span
        data-line={caret === i ? 'caret' : chars[i] ? 'filled' : 'empty'}
        className={cx(
          'h-px w-4',
          caret === i ? 'bg-accent' : chars[i] ? 'bg-transparent' : 'bg-faint/50',
        )}
      />
    </span>
  );

  return (
    <div className="flex flex-1 flex-col gap-1.5">
      <label htmlFor="join-code" className="text-[12px] text-muted">
        {label}
      </label>
      <div
        className={cx(
          'relative flex h-11 cursor-text items-center justify-center gap-1 rounded-[4px] border bg-sunken px-3',
          focused ? 'border-accent/70' : 'border-line-strong',
        )}
        onPointerDown={() => input.current?.focus()}
        data-code-field
      >
        <span aria-hidden className="flex items-center gap-1">
          {[0, 1, 2].map(cell)}
          <span className="mx-1 h-px w-2 bg-muted" />
          {[3, 4, 5].map(cell)}
        </span>
        <input
          ref={input}
          id="join-code"
          name="code"
          value={code}
          placeholder="ABC-123"
          autoComplete="off"
          spellCheck={false}
          autoCapitalize="characters"
          inputMode="text"
          onFocus={() => setFocused(true)}
          onBlur={() => setFocused(false)}
          onChange={(e) => onEdit(formatJoinCode(e.target.value))}
          className="absolute inset-0 h-full w-full bg-transparent text-transparent caret-transparent outline-none placeholder:text-transparent"
        />
      </div>
    </div>
  );
}
