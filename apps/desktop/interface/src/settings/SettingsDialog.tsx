// The settings dialog: every setting edited in a draft and saved as one record. A failed save
// keeps the dialog and the draft, so the user's edits are never lost. Each tab's content lives
// in a file of its own beside this one.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { errorText, useLanguage } from '../i18n/runtime';
import { factorySettings, type Settings } from '../types/settings';
import { Button } from '../ui/Button';
import { EmptyState } from '../ui/containers';
import { Settings as SettingsIcon } from '../ui/icons';
import { Modal } from '../ui/Modal';
import { StatusDot } from '../ui/status';
import { cx } from '../ui/cx';
import { useApp } from '../app/AppProvider';
import { normaliseShortcuts } from '../shortcuts/combos';
import { AudioTab } from './AudioTab';
import { FilesTab } from './FilesTab';
import { GeneralTab } from './GeneralTab';
import { HostingTab } from './HostingTab';
import { IntegrationsPanel } from './IntegrationsPanel';
import { MidiTab } from './MidiTab';
import { NetworkTab } from './NetworkTab';
import { Section, t, type SetDraft } from './parts';
import { ShortcutsPanel } from './ShortcutsPanel';
import { VideoTab } from './VideoTab';
import { loadSideData } from './sideData';
import {
  changedKeys,
  changedTabs,
  mergeOutside,
  prepareForSave,
  settingsTabGroups,
  settingsTabs,
  type TabId,
} from './draft';

export function SettingsDialog({
  open,
  onClose,
  initialTab = 'general',
}: {
  open: boolean;
  onClose: () => void;
  initialTab?: TabId;
}) {
  useLanguage();
  const { settings, saveSettings, run, toast, version } = useApp();
  const [draft, setDraft] = useState<Settings | null>(null);
  const [tab, setTab] = useState<TabId>(initialTab);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [, setSideSeq] = useState(0);
  const remembered = useRef<Settings | null>(null);
  const tabRefs = useRef(new Map<TabId, HTMLButtonElement>());

  // A new draft at each opening, and when the palette reopens it on another tab.
  useEffect(() => {
    if (!open || !settings) return;
    setDraft(settings);
    remembered.current = settings;
    setTab(initialTab);
    setSaveError(null);
    const stored = () => setSideSeq((n) => n + 1);
    loadSideData(stored);
    // Drawn again at once, so that the lists on their way say so even when the draft is the same.
    stored();
    // The saved record is read at the opening only; later changes are merged below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, initialTab]);

  // A record saved elsewhere while the dialog is open: its changed keys enter the draft.
  useEffect(() => {
    if (!settings || settings === remembered.current) return;
    const before = remembered.current;
    remembered.current = settings;
    if (open) setDraft((d) => (d ? mergeOutside(d, before, settings) : settings));
  }, [settings, open]);

  if (!settings || !draft) return null;
  const changed = changedKeys(draft, settings);
  const marked = changedTabs(changed);
  const set = (patch: Partial<Settings>) => setDraft((d) => (d ? { ...d, ...patch } : d));

  const save = async () => {
    if (saving) return;
    setSaving(true);
    setSaveError(null);
    try {
      await saveSettings(prepareForSave(draft, factorySettings()));
      toast(t('toasts.saved'), 'ok');
      onClose();
    } catch (e) {
      // The dialog stays with the draft as it was; the error says why the save failed.
      setSaveError(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  const onKeys = (e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 's') {
      e.preventDefault();
      void save();
    }
  };
  const onTabKey = (e: KeyboardEvent) => {
    const ids = settingsTabs.map((x) => x.id);
    const i = ids.indexOf(tab);
    const target =
      e.key === 'ArrowDown'
        ? ids[(i + 1) % ids.length]
        : e.key === 'ArrowUp'
          ? ids[(i - 1 + ids.length) % ids.length]
          : e.key === 'Home'
            ? ids[0]
            : e.key === 'End'
              ? ids[ids.length - 1]
              : undefined;
    if (!target) return;
    e.preventDefault();
    setTab(target);
    tabRefs.current.get(target)?.focus();
  };
  const saveNow = (patch: Partial<Settings>, ok?: string) =>
    run(() => saveSettings({ ...settings, ...patch }), ok);

  return (
    <Modal
      open={open}
      onClose={onClose}
      title={t('title')}
      width={920}
      footer={
        <div className="flex w-full items-center gap-3" data-settings-footer>
          {changed.length > 0 ? (
            <span className="flex items-center gap-2 text-[12px] text-warn">
              <StatusDot tone="warn" size="sm" />
              {t('footer.unsaved')}
              <span className="type-data" data-changed={changed.length}>
                {changed.length}
              </span>
              <Button variant="ghost" size="sm" onClick={() => setDraft(settings)}>
                {t('footer.revert')}
              </Button>
            </span>
          ) : (
            <span className="text-[12px] text-faint">Kestrune {version}</span>
          )}
          {saveError && (
            <span
              role="alert"
              className="min-w-0 flex-1 truncate text-[12px] text-bad"
              title={saveError}
            >
              {saveError}
            </span>
          )}
          <span className="ml-auto flex gap-2">
            <Button variant="ghost" onClick={onClose}>
              {t('footer.cancel')}
            </Button>
            <Button variant="primary" onClick={save} disabled={saving} data-action="save-settings">
              {t('footer.save')}
            </Button>
          </span>
        </div>
      }
    >
      <div
        className="grid min-h-[460px] grid-cols-[200px_minmax(0,1fr)] gap-5 max-[1000px]:grid-cols-[176px_minmax(0,1fr)]"
        onKeyDown={onKeys}
      >
        <div
          role="tablist"
          aria-orientation="vertical"
          aria-label={t('categories')}
          onKeyDown={onTabKey}
        >
          {settingsTabGroups.map((g) => (
            <div key={g} className="mb-3 flex flex-col gap-0.5">
              <span className="type-label px-2 pb-1 text-faint">{t('groups.' + g)}</span>
              {settingsTabs
                .filter((x) => x.group === g)
                .map((x) => (
                  <button
                    key={x.id}
                    ref={(el) => {
                      if (el) tabRefs.current.set(x.id, el);
                    }}
                    type="button"
                    role="tab"
                    id={'settings-tab-' + x.id}
                    data-tab={x.id}
                    aria-selected={tab === x.id}
                    aria-controls="settings-panel"
                    tabIndex={tab === x.id ? 0 : -1}
                    onClick={() => setTab(x.id)}
                    className={cx(
                      'flex h-8 items-center gap-2 rounded-[4px] px-2 text-left text-[13px] focus-visible:outline-[1.5px] focus-visible:outline-accent',
                      tab === x.id ? 'bg-surface-3 text-fg' : 'text-muted hover:text-fg',
                    )}
                  >
                    <span className="min-w-0 flex-1 truncate">{t('tabs.' + x.id + '.label')}</span>
                    {marked.has(x.id) && <StatusDot tone="warn" size="sm" />}
                  </button>
                ))}
            </div>
          ))}
        </div>
        <div
          role="tabpanel"
          id="settings-panel"
          aria-labelledby={'settings-tab-' + tab}
          className="flex max-h-[60vh] min-w-0 flex-col gap-4 overflow-y-auto pr-1"
          data-panel={tab}
        >
          <header>
            <h3 className="type-heading">{t('tabs.' + tab + '.label')}</h3>
            <p className="type-small text-muted">{t('tabs.' + tab + '.description')}</p>
          </header>
          <TabContent
            tab={tab}
            d={draft}
            set={set}
            replace={setDraft}
            onLanguage={(language) => {
              set({ language });
              void saveNow({ language });
            }}
            onRerunSetup={() => {
              onClose();
              void saveNow({ onboardingDone: false });
            }}
          />
        </div>
      </div>
    </Modal>
  );
}

export { factoryReset } from './GeneralTab';
export { NumberField } from './parts';

function TabContent({
  tab,
  d,
  set,
  replace,
  onLanguage,
  onRerunSetup,
}: {
  tab: TabId;
  d: Settings;
  set: SetDraft;
  replace: (next: Settings) => void;
  onLanguage: (language: string) => void;
  onRerunSetup: () => void;
}) {
  switch (tab) {
    case 'general':
      return (
        <GeneralTab
          d={d}
          set={set}
          replace={replace}
          onLanguage={onLanguage}
          onRerunSetup={onRerunSetup}
        />
      );
    case 'audio':
      return <AudioTab d={d} set={set} />;
    case 'video':
      return <VideoTab d={d} set={set} />;
    case 'midi':
      return <MidiTab d={d} set={set} />;
    case 'files':
      return <FilesTab d={d} set={set} />;
    case 'hosting':
      return <HostingTab d={d} set={set} />;
    case 'network':
      return <NetworkTab d={d} set={set} />;
    case 'shortcuts':
      return (
        <ShortcutsPanel
          value={normaliseShortcuts({ ...d.shortcuts })}
          onChange={(shortcuts) => set({ shortcuts })}
          Section={Section}
        />
      );
    case 'integrations':
      return <IntegrationsPanel />;
    default:
      return (
        <EmptyState
          icon={<SettingsIcon aria-hidden />}
          title={t('tabs.' + tab + '.label')}
          description={t('tabs.' + tab + '.description')}
        />
      );
  }
}
