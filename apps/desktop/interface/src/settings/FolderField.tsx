// A folder setting: the typed path, or the default folder when it is left empty, with Browse,
// Open and a return to the default.
import { useId } from 'react';
import { invoke } from '../bridge/backend';
import { translate } from '../i18n/runtime';
import { Button, IconButton } from '../ui/Button';
import { inputClasses } from '../ui/fields';
import { ExternalLink, RotateCcw } from '../ui/icons';
import { Badge } from '../ui/status';
import { Tooltip } from '../ui/Tooltip';
import { cx } from '../ui/cx';
import { useApp } from '../app/AppProvider';
import { Searching } from './parts';

/** The folder a field stands for: the typed path, or the default when nothing is typed. */
export function effectiveFolder(value: string, fallback: string): string {
  return value.trim() || fallback;
}

export function FolderField({
  label,
  hint,
  value,
  fallback,
  busy = false,
  onChange,
}: {
  label: string;
  hint?: string;
  value: string;
  fallback: string;
  /** The default folder is still being asked for. */
  busy?: boolean;
  onChange: (value: string) => void;
}) {
  const { run } = useApp();
  const inputId = useId();
  const path = effectiveFolder(value, fallback);
  const browse = async () => {
    const folder = await invoke<string | null>('pick_folder', { title: label, start: path }).catch(
      () => null,
    );
    if (typeof folder === 'string' && folder !== '') onChange(folder);
  };
  return (
    <div className="flex flex-col gap-1.5" data-folder-field>
      <div className="flex items-center gap-2">
        <label htmlFor={inputId} className="text-[13.5px]">
          {label}
        </label>
        <Badge size="sm" tone={value === '' ? 'neutral' : 'accent'}>
          {translate(value === '' ? 'settings.folder.default' : 'settings.folder.custom')}
        </Badge>
      </div>
      {busy ? <Searching /> : hint && <span className="text-[12px] text-faint">{hint}</span>}
      <div className="flex items-center gap-1.5">
        <input
          id={inputId}
          className={cx(
            inputClasses,
            'h-8 min-w-0 flex-1 px-2.5 font-mono text-[12px]',
            fallback === '' && 'placeholder:font-sans',
          )}
          spellCheck={false}
          value={value}
          // An empty field means the default folder: its path when known, else its name, so
          // that the field never reads as a folder left unset.
          placeholder={fallback || translate('settings.folder.defaultFolder')}
          title={path}
          onChange={(e) => onChange(e.target.value)}
        />
        <Button
          variant="outline"
          size="sm"
          aria-label={translate('settings.folder.browse', { label })}
          onClick={() => void browse()}
        >
          {translate('common.actions.browse')}
        </Button>
        <Tooltip label={translate('settings.folder.openInExplorer')}>
          <IconButton
            size="sm"
            tooltip={false}
            label={translate('settings.folder.open', { label })}
            disabled={path === ''}
            onClick={() => void run(() => invoke('open_path', { path }))}
          >
            <ExternalLink size={14} aria-hidden />
          </IconButton>
        </Tooltip>
        <Tooltip label={translate('settings.folder.defaultFolder')}>
          <IconButton
            size="sm"
            tooltip={false}
            label={translate('settings.folder.reset', { label })}
            disabled={value === ''}
            onClick={() => onChange('')}
          >
            <RotateCcw size={14} aria-hidden />
          </IconButton>
        </Tooltip>
      </div>
    </div>
  );
}
