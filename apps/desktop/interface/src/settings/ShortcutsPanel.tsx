// The shortcuts tab: one row per action, each recording a new combination from the keyboard,
// refusing what the grammar or another action already holds, and restoring its default.
import { useEffect, useState, type KeyboardEvent } from 'react';
import { translate, useLanguage } from '../i18n/runtime';
import {
  actionLabel,
  canonicalCombo,
  comboFromEvent,
  defaultShortcuts,
  findConflict,
  isModifierEvent,
  keyCapLabel,
  parseCombo,
  setShortcutRecording,
  shortcutActions,
  shortcutErrorText,
  type ActionId,
} from '../shortcuts/combos';
import type { Shortcuts } from '../types/settings';
import { Button, IconButton } from '../ui/Button';
import { KeyCap, KeyCombo } from '../ui/status';
import { RefreshCw, X } from '../ui/icons';
import { Tooltip } from '../ui/Tooltip';
import { cx } from '../ui/cx';

const t = (key: string, params?: Record<string, unknown>) =>
  translate('settings.shortcuts.' + key, params);

/** An action keeps its default when its text is the default, or reads as the same combination. */
export function hasDefault(id: ActionId, text: string): boolean {
  const def = defaultShortcuts()[id];
  if (text === def) return true;
  const a = canonicalCombo(text);
  return a !== undefined && a === canonicalCombo(def);
}

export function ShortcutsPanel({
  value,
  onChange,
  Section,
}: {
  value: Shortcuts;
  onChange: (next: Shortcuts) => void;
  Section: (p: {
    title: string;
    note?: string;
    action?: React.ReactNode;
    children: React.ReactNode;
  }) => React.ReactNode;
}) {
  useLanguage();
  const set = (id: ActionId) => (text: string) => onChange({ ...value, [id]: text });
  const allDefault = shortcutActions.every((a) => hasDefault(a.id, value[a.id] ?? ''));
  const row = (id: ActionId) => <ShortcutRow key={id} id={id} record={value} onChange={set(id)} />;
  return (
    <>
      <Section
        title={t('session')}
        note={t('sessionNote')}
        action={
          !allDefault && (
            <Button variant="ghost" size="sm" onClick={() => onChange({ ...defaultShortcuts() })}>
              {t('resetAll')}
            </Button>
          )
        }
      >
        {shortcutActions.filter((a) => a.video).map((a) => row(a.id))}
      </Section>
      <Section title={t('mainWindow')} note={t('mainNote')}>
        {shortcutActions.filter((a) => !a.video).map((a) => row(a.id))}
      </Section>
    </>
  );
}

function heldModifiers(e: { ctrlKey: boolean; altKey: boolean; shiftKey: boolean }): string {
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  return parts.join('+');
}

export function ShortcutRow({
  id,
  record,
  onChange,
}: {
  id: ActionId;
  record: Shortcuts;
  onChange: (text: string) => void;
}) {
  const entry = shortcutActions.find((a) => a.id === id)!;
  const label = actionLabel(id);
  const text = record[id] ?? '';
  const [recording, setRecording] = useState(false);
  const [partial, setPartial] = useState('');
  const [error, setError] = useState<string | null>(null);

  // The main window's shortcuts stay silent while any row records.
  useEffect(() => {
    if (!recording) return;
    setShortcutRecording(true);
    return () => setShortcutRecording(false);
  }, [recording]);

  const stop = () => {
    setRecording(false);
    setPartial('');
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (!recording) {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        setRecording(true);
        setError(null);
      }
      return;
    }
    e.preventDefault();
    e.stopPropagation();
    const bare = !e.ctrlKey && !e.altKey && !e.shiftKey;
    if (e.key === 'Escape' && bare) return stop();
    if ((e.key === 'Backspace' || e.key === 'Delete') && bare) {
      stop();
      if (entry.required) setError(t('cannotRemove'));
      else {
        setError(null);
        onChange('');
      }
      return;
    }
    if (isModifierEvent(e)) return setPartial(heldModifiers(e));
    const combo = comboFromEvent(e);
    if (combo === undefined) return setError(translate('shortcuts.errors.key'));
    const parsed = parseCombo(combo);
    if (!parsed.ok) {
      setPartial('');
      return setError(shortcutErrorText(parsed.error));
    }
    const other = findConflict({ ...record }, combo, id);
    if (other) {
      setPartial('');
      return setError(t('inUse', { action: actionLabel(other) }));
    }
    setError(null);
    stop();
    onChange(canonicalCombo(combo)!);
  };
  const onKeyUp = (e: KeyboardEvent) => {
    if (recording && isModifierEvent(e)) setPartial(heldModifiers(e));
  };
  const defaultTaken = findConflict({ ...record }, defaultShortcuts()[id], id) !== undefined;
  const helpId = 'shortcut-help-' + id;
  return (
    <div className="flex items-center gap-4 py-2.5" data-shortcut={id}>
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="text-[13px]">{label}</span>
        {error ? (
          <span role="alert" className="text-[12px] text-bad">
            {error}
          </span>
        ) : (
          entry.required && <span className="text-[12px] text-faint">{t('alwaysOn')}</span>
        )}
      </span>
      <button
        type="button"
        aria-label={t('shortcut', { label })}
        aria-pressed={recording}
        aria-describedby={recording ? helpId : undefined}
        onKeyDown={onKeyDown}
        onKeyUp={onKeyUp}
        onBlur={stop}
        onClick={() => {
          setRecording((r) => !r);
          setError(null);
          setPartial('');
        }}
        className={cx(
          'flex h-8 w-[168px] items-center justify-center gap-1 rounded-[4px] border bg-sunken text-[12px] focus-visible:outline-[1.5px] focus-visible:outline-accent',
          recording ? 'border-accent' : error ? 'border-bad' : 'border-line',
        )}
      >
        {recording ? (
          partial ? (
            <>
              {partial.split('+').map((p) => (
                <KeyCap key={p}>{keyCapLabel(p)}</KeyCap>
              ))}
              <span className="text-faint">+</span>
            </>
          ) : (
            <span className="text-muted">{t('newCombo')}</span>
          )
        ) : text ? (
          <KeyCombo combo={text} />
        ) : (
          <span className="text-faint">{t('none')}</span>
        )}
      </button>
      {recording && (
        <span id={helpId} hidden>
          {t('recordingHelp')}
        </span>
      )}
      <Tooltip label={t('default')}>
        <IconButton
          size="sm"
          tooltip={false}
          label={t('resetOne', { label })}
          disabled={text === defaultShortcuts()[id] || defaultTaken}
          onClick={() => {
            setError(null);
            onChange(defaultShortcuts()[id]);
          }}
        >
          <RefreshCw size={13} aria-hidden />
        </IconButton>
      </Tooltip>
      <Tooltip label={t('remove')}>
        <IconButton
          size="sm"
          tooltip={false}
          label={t('removeOne', { label })}
          disabled={entry.required || text === ''}
          onClick={() => {
            setError(null);
            onChange('');
          }}
        >
          <X size={13} aria-hidden />
        </IconButton>
      </Tooltip>
    </div>
  );
}
