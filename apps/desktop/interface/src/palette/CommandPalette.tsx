// The keyboard's way to every action of the moment: type to narrow the list, arrows to choose,
// Enter to run; joining asks for the session code in a second step inside the same dialog.
import { Fragment, useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { invoke } from '../bridge/backend';
import { translate, useLanguage } from '../i18n/runtime';
import { formatJoinCode } from '../app/helpers';
import { useApp } from '../app/AppProvider';
import { Modal } from '../ui/Modal';
import { Button } from '../ui/Button';
import { KeyCap, KeyCombo } from '../ui/status';
import { Check, Search } from '../ui/icons';
import { cx } from '../ui/cx';
import { rankCommands } from './search';
import { usePaletteCommands, type PaletteCommand } from './commands';

export interface CommandPaletteProps {
  open: boolean;
  seq: number;
  onClose: () => void;
}

export function CommandPalette({ open, seq, onClose }: CommandPaletteProps) {
  useLanguage();
  const commands = usePaletteCommands();
  const { run } = useApp();
  const [query, setQuery] = useState('');
  const [index, setIndex] = useState(0);
  const [step, setStep] = useState<'list' | 'join'>('list');
  const [code, setCode] = useState('');
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const listId = useId();

  // Every opening starts afresh, even one that arrives while the palette is already open. The
  // reset happens in the opening's own render: reset in an effect, it would land in a later
  // render, after keys typed at once on a busy machine, and they would be appended to the last
  // search.
  const [openedSeq, setOpenedSeq] = useState(seq);
  if (openedSeq !== seq) {
    setOpenedSeq(seq);
    setQuery('');
    setIndex(0);
    setStep('list');
    setCode('');
  }

  useEffect(() => {
    if (!open) return;
    const frame = requestAnimationFrame(() => input.current?.focus({ preventScroll: true }));
    return () => cancelAnimationFrame(frame);
  }, [open, step, seq]);

  const shown = useMemo(() => rankCommands(commands, query), [commands, query]);
  const grouped = query.trim() === '';
  const selected = shown.length === 0 ? 0 : Math.min(index, shown.length - 1);

  useEffect(() => {
    const el = list.current?.querySelector<HTMLElement>(`[data-index="${selected}"]`);
    el?.scrollIntoView?.({ block: 'nearest' });
  }, [selected]);

  const runCommand = (c: PaletteCommand | undefined) => {
    if (!c) return;
    if (c.step) {
      setStep(c.step);
      return;
    }
    onClose();
    c.run();
  };

  const onListKey = (e: KeyboardEvent<HTMLInputElement>) => {
    const n = shown.length;
    let next: number | null = null;
    if (e.key === 'ArrowDown') next = n === 0 ? 0 : (selected + 1) % n;
    else if (e.key === 'ArrowUp') next = n === 0 ? 0 : (selected - 1 + n) % n;
    else if (e.key === 'Home' && e.ctrlKey) next = 0;
    else if (e.key === 'End' && e.ctrlKey) next = Math.max(0, n - 1);
    else if (e.key === 'Enter') {
      e.preventDefault();
      runCommand(shown[selected]);
      return;
    }
    if (next === null) return;
    e.preventDefault();
    setIndex(next);
  };

  const complete = code.length === 7;
  const join = () => {
    if (!complete) return;
    onClose();
    void run(() => invoke('guest_join', { code }));
  };

  const onJoinKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      join();
    } else if (e.key === 'Escape' || (e.key === 'Backspace' && code === '')) {
      // Back to the list, and the dialog's own Escape must not see it.
      e.preventDefault();
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
      setStep('list');
    }
  };

  const optionId = (i: number) => `${listId}-o${i}`;

  return (
    <Modal
      open={open}
      onClose={onClose}
      title={translate('palette.title')}
      width={600}
      align="top"
      bare
    >
      <div data-palette data-step={step} className="flex min-h-0 flex-col">
        {step === 'list' ? (
          <>
            <div className="flex items-center gap-3 border-b border-line px-4 py-3">
              <Search size={15} aria-hidden className="shrink-0 text-faint" />
              <input
                ref={input}
                role="combobox"
                aria-expanded="true"
                aria-controls={listId}
                aria-autocomplete="list"
                aria-activedescendant={shown.length > 0 ? optionId(selected) : undefined}
                aria-label={translate('palette.search')}
                placeholder={translate('palette.search')}
                spellCheck={false}
                autoComplete="off"
                value={query}
                onChange={(e) => {
                  setQuery(e.target.value);
                  setIndex(0);
                }}
                onKeyDown={onListKey}
                className="type-body min-w-0 flex-1 bg-transparent text-fg outline-none placeholder:text-faint"
              />
            </div>
            <div
              ref={list}
              id={listId}
              role="listbox"
              aria-label={translate('palette.commands')}
              className="max-h-[min(392px,52vh)] overflow-y-auto py-1"
            >
              {shown.length === 0 && (
                <p className="type-small px-4 py-6 text-center text-muted">
                  {translate('palette.empty')}
                </p>
              )}
              {shown.map((c, i) => {
                const heading = grouped && (i === 0 || shown[i - 1]!.group !== c.group);
                const Icon = c.icon;
                const on = i === selected;
                return (
                  <Fragment key={c.id}>
                    {heading && (
                      <div
                        role="presentation"
                        className="type-label px-4 pt-3 pb-1 text-faint"
                        data-group={c.group}
                      >
                        {translate('palette.groups.' + c.group)}
                      </div>
                    )}
                    <div
                      id={optionId(i)}
                      role="option"
                      aria-selected={on}
                      aria-label={c.label}
                      data-index={i}
                      data-command={c.id}
                      onMouseMove={() => !on && setIndex(i)}
                      onMouseDown={(e) => e.preventDefault()}
                      onClick={() => runCommand(c)}
                      className={cx(
                        'relative flex cursor-default items-center gap-3 px-4 py-2',
                        on ? 'bg-sunken text-fg' : 'text-muted',
                      )}
                    >
                      {on && (
                        <span aria-hidden className="absolute inset-y-1 left-0 w-[2px] bg-accent" />
                      )}
                      <Icon size={15} aria-hidden className="shrink-0" />
                      <span className="type-body min-w-0 flex-1 truncate">{c.label}</span>
                      {c.current && (
                        <span className="type-small flex items-center gap-1 text-accent">
                          <Check size={12} aria-hidden />
                          {translate('palette.current')}
                        </span>
                      )}
                      {c.shortcut && <KeyCombo combo={c.shortcut} />}
                    </div>
                  </Fragment>
                );
              })}
            </div>
            <Footer
              hints={[
                [['↑', '↓'], 'palette.hint.navigate'],
                [[translate('palette.keys.enter')], 'palette.hint.select'],
                [[translate('palette.keys.esc')], 'palette.hint.close'],
              ]}
            />
          </>
        ) : (
          <>
            <div className="flex items-center gap-3 border-b border-line px-4 py-3">
              <input
                ref={input}
                aria-label={translate('palette.codeLabel')}
                placeholder={translate('palette.codeLabel')}
                spellCheck={false}
                autoComplete="off"
                value={code}
                onChange={(e) => setCode(formatJoinCode(e.target.value))}
                onKeyDown={onJoinKey}
                name="palette-code"
                className="type-body min-w-0 flex-1 bg-transparent font-mono tracking-wider text-fg outline-none placeholder:text-faint"
              />
              <Button
                variant={complete ? 'primary' : 'secondary'}
                size="sm"
                disabled={!complete}
                onClick={join}
                data-action="palette-join"
              >
                {translate('common.actions.join')}
              </Button>
            </div>
            <Footer
              hints={[
                [[translate('palette.keys.enter')], 'palette.hint.join'],
                [[translate('palette.keys.esc')], 'palette.hint.back'],
              ]}
            />
          </>
        )}
      </div>
    </Modal>
  );
}

function Footer({ hints }: { hints: [string[], string][] }) {
  return (
    <div className="type-small flex items-center gap-4 border-t border-line px-4 py-2 text-faint">
      {hints.map(([caps, hint]) => (
        <span key={hint} className="flex items-center gap-1.5">
          {caps.map((c) => (
            <KeyCap key={c}>{c}</KeyCap>
          ))}
          {translate(hint)}
        </span>
      ))}
    </div>
  );
}
