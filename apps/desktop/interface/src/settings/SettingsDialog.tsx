// The settings dialog: every setting edited in a draft and saved as one record. A failed save
// keeps the dialog and the draft, so the user's edits are never lost.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { invoke } from '../bridge/backend';
import { errorText, formats, translate, useLanguage } from '../i18n/runtime';
import { factorySettings, type NotificationCategory, type Settings } from '../types/settings';
import { Button } from '../ui/Button';
import { EmptyState } from '../ui/containers';
import { SegmentedControl, SwitchRow, TextField } from '../ui/fields';
import { SelectField } from '../ui/SelectField';
import { Settings as SettingsIcon } from '../ui/icons';
import { Modal } from '../ui/Modal';
import { StatusDot } from '../ui/status';
import { cx } from '../ui/cx';
import { useApp } from '../app/AppProvider';
import { defaultShortcuts, normaliseShortcuts } from '../shortcuts/combos';
import { FolderField } from './FolderField';
import { IntegrationsPanel } from './IntegrationsPanel';
import { ShortcutsPanel } from './ShortcutsPanel';
import { encoderOptions, loadSideData, side } from './sideData';
import {
  changedKeys,
  changedTabs,
  clampTo,
  formatGain,
  mergeOutside,
  normaliseNumber,
  parseNumberText,
  prepareForSave,
  settingsTabGroups,
  settingsTabs,
  type TabId,
} from './draft';

const NOTIFICATION_CATEGORIES: NotificationCategory[] = [
  'joinRequests',
  'guests',
  'files',
  'connection',
  'sessionEnd',
  'updates',
];
const FILE_GROUPS = ['audio', 'midi', 'presets', 'bitwig', 'ableton', 'fl'];
const t = (key: string, params?: Record<string, unknown>) => translate('settings.' + key, params);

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
      await saveSettings(prepareForSave(draft, factorySettings));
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

type SetDraft = (patch: Partial<Settings>) => void;

/** The factory record in place of the whole draft, keeping the server and carrying no revision. */
export function factoryReset(d: Settings): Settings {
  const { revision: _revision, ...rest } = factorySettings as Settings & { revision?: number };
  void _revision;
  // The shortcut defaults depend on the platform the program runs on.
  return { ...rest, serverUrl: d.serverUrl, shortcuts: defaultShortcuts() } as Settings;
}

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
  const { run, toast } = useApp();
  const sw = (key: keyof Settings, label: string, hint?: string, fallback = false) => (
    <SwitchRow
      checked={typeof d[key] === 'boolean' ? (d[key] as boolean) : fallback}
      onChange={(v) => set({ [key]: v } as Partial<Settings>)}
      label={t(label)}
      hint={hint ? t(hint) : undefined}
    />
  );
  switch (tab) {
    case 'general':
      return (
        <>
          <Section title={t('general.interface')}>
            <Row label={translate('language.label')} hint={t('general.languageHint')}>
              {/* Choices in the page, not a native drop-down: WebKitGTK's pop-up draws as an
                  empty black box on an X11 desktop without a compositor. */}
              <SegmentedControl
                label={translate('language.label')}
                size="sm"
                value={['auto', 'fr', 'en'].includes(d.language) ? d.language : 'auto'}
                options={['auto', 'fr', 'en'].map((l) => ({
                  value: l,
                  label: translate('language.' + l),
                }))}
                onChange={onLanguage}
              />
            </Row>
          </Section>
          <Section title={t('general.startup')}>
            {sw('launchAtStartup', 'general.launchAtStartup', 'general.launchAtStartupHint')}
            {sw('startFullscreen', 'general.autoFullscreen', 'general.autoFullscreenHint')}
            {sw('wheelZoom', 'general.wheelZoom', 'general.wheelZoomHint')}
            {sw('followWindows', 'general.followWindows', 'general.followWindowsHint')}
            <Row label={t('general.displayMode')} hint={t('general.displayModeHint')}>
              <SegmentedControl
                size="sm"
                label={t('general.displayMode')}
                value={d.displayMode === 'windows' ? 'windows' : 'tabs'}
                options={[
                  { value: 'tabs', label: t('general.displayTabs') },
                  { value: 'windows', label: t('general.displayWindows') },
                ]}
                onChange={(displayMode) => set({ displayMode })}
              />
            </Row>
            <Row label={t('general.sharpening')} hint={t('general.sharpeningHint')}>
              <SegmentedControl
                size="sm"
                label={t('general.sharpening')}
                value={['off', 'light', 'strong'].includes(d.sharpening) ? d.sharpening : 'light'}
                options={(['off', 'light', 'strong'] as const).map((v) => ({
                  value: v,
                  label: t('general.sharpening' + v[0]!.toUpperCase() + v.slice(1)),
                }))}
                onChange={(sharpening) => set({ sharpening })}
              />
            </Row>
          </Section>
          <Section title={t('general.notifications')} note={t('general.notificationsAside')}>
            {NOTIFICATION_CATEGORIES.map((c) => (
              <SwitchRow
                key={c}
                checked={d.notifications?.[c] !== false}
                onChange={(v) => set({ notifications: { ...d.notifications, [c]: v } })}
                label={t('notify.' + c + '.label')}
                hint={t('notify.' + c + '.hint')}
              />
            ))}
          </Section>
          <Section title={t('general.maintenance')}>
            <Row label={t('general.logs')} hint={side.paths.logs || '—'} mono>
              <Button
                size="sm"
                variant="secondary"
                aria-label={t('general.openLogs')}
                disabled={!side.paths.logs}
                onClick={() => run(() => invoke('open_path', { path: side.paths.logs }))}
              >
                {t('general.open')}
              </Button>
            </Row>
            <Row label={t('general.report')} hint={t('general.reportHint')}>
              <Button
                size="sm"
                variant="secondary"
                aria-label={t('general.exportReport')}
                onClick={async () => {
                  const path = await run(() =>
                    invoke<string | null>('export_report', {
                      title: translate('common.dialogs.exportReport'),
                      filter: translate('common.dialogs.zipArchive'),
                    }),
                  );
                  if (typeof path === 'string' && path)
                    toast(t('toasts.reportSaved', { name: path.split(/[\\/]/).pop() }), 'ok');
                }}
              >
                {t('general.export')}
              </Button>
            </Row>
            <Row label={t('general.factory')} hint={t('general.factoryHint')}>
              <Button
                size="sm"
                variant="secondary"
                data-action="factory"
                onClick={() => replace(factoryReset(d))}
              >
                {t('general.reset')}
              </Button>
            </Row>
            <Row label={t('general.setup')} hint={t('general.setupHint')}>
              <Button size="sm" variant="secondary" onClick={onRerunSetup}>
                {t('general.rerunSetup')}
              </Button>
            </Row>
          </Section>
        </>
      );
    case 'audio':
      return (
        <>
          <Section title={t('audio.listen')}>
            <Row label={t('audio.output')}>
              <SelectField
                label={t('audio.output')}
                name="audioDevice"
                value={d.audioDevice ?? ''}
                options={[
                  { value: '', label: t('audio.systemDefault') },
                  ...side.outputs.map((o) => ({ value: o, label: o })),
                ]}
                onChange={(next) => set({ audioDevice: next || null })}
              />
            </Row>
            {sw('audioExclusive', 'audio.exclusive', 'audio.exclusiveHint')}
            <Row label={t('audio.volume')} hint={t('audio.volumeHint')}>
              <span className="flex items-center gap-3">
                <input
                  type="range"
                  min={0}
                  max={100}
                  step={1}
                  aria-label={t('audio.volume')}
                  disabled={d.muted}
                  value={Math.round((d.volume ?? 1) * 100)}
                  onChange={(e) => set({ volume: Number(e.target.value) / 100 })}
                  className="w-40 accent-[var(--color-accent)]"
                />
                <span className={cx('type-data text-[12px]', d.muted ? 'text-warn' : 'text-muted')}>
                  {d.muted
                    ? t('audio.muted')
                    : formatGain(d.volume ?? 1, (n) => formats.num(n, 1, 1))}
                </span>
              </span>
            </Row>
            {sw('muted', 'audio.mute')}
            {sw('hearingProtection', 'audio.hearingProtection', 'audio.hearingProtectionHint')}
            <Row label={t('audio.buffer')} hint={t('audio.bufferHint')}>
              <SegmentedControl
                size="sm"
                label={t('audio.bufferShort')}
                value={d.bufferMode}
                options={(['stable', 'balanced', 'reactive'] as const).map((v) => ({
                  value: v,
                  label: t('audio.' + v),
                }))}
                onChange={(bufferMode) => set({ bufferMode })}
              />
            </Row>
            <Row label={t('audio.midiTiming')} hint={t('audio.midiTimingHint')}>
              <SegmentedControl
                size="sm"
                label={t('audio.midiTiming')}
                value={d.midiTiming === 'tight' ? 'tight' : 'stable'}
                options={(['tight', 'stable'] as const).map((v) => ({
                  value: v,
                  label: t('audio.' + v),
                }))}
                onChange={(midiTiming) => set({ midiTiming })}
              />
            </Row>
          </Section>
          <Section title={t('audio.capture')}>
            {sw('allowLoopback', 'audio.loopback', 'audio.loopbackHint')}
            {sw('allowLossless', 'audio.allowLossless', 'audio.allowLosslessHint')}
          </Section>
        </>
      );
    case 'video':
      return (
        <>
          <Section title={t('video.source')}>
            <Row label={t('video.quality')} hint={t('video.qualityHint')}>
              <SegmentedControl
                size="sm"
                label={t('video.quality')}
                value={d.quality}
                options={(['auto', 'studio', 'eco'] as const).map((v) => ({
                  value: v,
                  label: translate('common.quality.' + v),
                }))}
                onChange={(quality) => set({ quality })}
              />
            </Row>
            {side.displays.length > 1 && (
              <Row label={t('video.display')}>
                <SelectField
                  label={t('video.display')}
                  name="displayIndex"
                  value={String(d.displayIndex)}
                  options={side.displays.map((x) => ({
                    value: String(x.index),
                    label: `${x.name} · ${x.width}×${x.height}${x.primary ? t('video.primary') : ''}`,
                  }))}
                  onChange={(next) => set({ displayIndex: Number(next) })}
                />
              </Row>
            )}
          </Section>
          <Section title={t('video.encoding')}>
            <Row label={t('video.fps')}>
              <SegmentedControl
                size="sm"
                label="FPS"
                value={String(d.fps)}
                options={['30', '60', '120'].map((v) => ({ value: v, label: v }))}
                onChange={(v) => set({ fps: Number(v) })}
              />
            </Row>
            <Row label={t('video.bitrate')} hint={t('video.bitrateHint')}>
              <NumberField
                name="maxBitrateMbps"
                label={t('video.bitrate')}
                value={d.maxBitrateMbps}
                min={0}
                max={400}
                unit={t('units.mbps')}
                onChange={(maxBitrateMbps) => set({ maxBitrateMbps })}
              />
            </Row>
            <Row label={t('video.encoder')} hint={t('video.encoderHint')}>
              <SelectField
                label={t('video.encoder')}
                name="encoder"
                value={d.encoder}
                options={encoderOptions(side.encoders, d.encoder)}
                onChange={(encoder) => set({ encoder })}
              />
            </Row>
            {sw('force420', 'video.force420', 'video.force420Hint')}
          </Section>
        </>
      );
    case 'midi':
      return (
        <>
          <Section title={t('midi.input')} note={t('midi.detected', { count: side.inputs.length })}>
            <Row label={t('midi.keyboard')} hint={t('midi.keyboardHint')}>
              <SelectField
                label={t('midi.keyboard')}
                name="midiInput"
                value={d.midiInput}
                options={[
                  { value: 'auto', label: t('midi.automatic') },
                  { value: 'off', label: t('midi.none') },
                  ...side.inputs.map((p) => ({ value: p, label: p })),
                ]}
                onChange={(midiInput) => set({ midiInput })}
              />
            </Row>
          </Section>
          <Section title={t('midi.output')}>
            <Row label={t('midi.guestsMidi')} hint={t('midi.guestsMidiHint')}>
              <SelectField
                label={t('midi.guestsPort')}
                name="midiPort"
                value={d.midiPort}
                options={[
                  { value: 'auto', label: t('midi.autoPort') },
                  { value: 'off', label: t('midi.pluginOnly') },
                  ...side.ports.map((p) => ({ value: p, label: p })),
                ]}
                onChange={(midiPort) => set({ midiPort })}
              />
            </Row>
            <Row label={t('midi.smoothing')} hint={t('midi.smoothingHint')}>
              <NumberField
                name="midiDelayMs"
                label={t('midi.smoothing')}
                value={d.midiDelayMs}
                min={0}
                max={50}
                unit="ms"
                onChange={(midiDelayMs) => set({ midiDelayMs })}
              />
            </Row>
          </Section>
        </>
      );
    case 'files': {
      const disabled = Array.isArray(d.disabledFileGroups) ? d.disabledFileGroups : [];
      const mb = d.maxFileMb;
      const size =
        mb >= 1024
          ? formats.unit(Math.round((mb / 1024) * 10) / 10, 'gigabyte', 1)
          : formats.unit(Math.round(mb), 'megabyte');
      return (
        <>
          <Section title={t('files.receive')}>
            <FolderField
              label={t('files.inbox')}
              value={d.inboxDir}
              fallback={side.paths.inbox}
              onChange={(inboxDir) => set({ inboxDir })}
            />
            <Row label={t('files.layout')}>
              <SegmentedControl
                size="sm"
                label={t('files.layoutLabel')}
                value={
                  ['guest', 'date', 'session'].includes(d.inboxLayout) ? d.inboxLayout : 'guest'
                }
                options={[
                  { value: 'guest', label: t('files.byGuest') },
                  { value: 'date', label: t('files.byDate') },
                  { value: 'session', label: t('files.bySession') },
                ]}
                onChange={(inboxLayout) => set({ inboxLayout })}
              />
            </Row>
            <Row label={t('files.maxSize')} hint={t('files.maxSizeHint', { size })}>
              <NumberField
                name="maxFileMb"
                label={t('files.maxSize')}
                value={d.maxFileMb}
                min={1}
                max={16384}
                unit={t('units.mb')}
                onChange={(maxFileMb) => set({ maxFileMb })}
              />
            </Row>
            <Row label={t('files.cleanup')} hint={t('files.cleanupHint')}>
              <NumberField
                name="inboxRetentionDays"
                label={t('files.cleanup')}
                value={d.inboxRetentionDays}
                min={0}
                max={3650}
                unit={t('files.days')}
                onChange={(inboxRetentionDays) => set({ inboxRetentionDays })}
              />
            </Row>
            {sw('allowDirectDrop', 'files.directDrop', 'files.directDropHint')}
          </Section>
          <Section
            title={t('files.types')}
            note={`${FILE_GROUPS.filter((g) => !disabled.includes(g)).length} / ${FILE_GROUPS.length}`}
          >
            <div className="grid grid-cols-3 gap-2 max-[1000px]:grid-cols-2">
              {FILE_GROUPS.map((g) => {
                const on = !disabled.includes(g);
                const label = t('fileGroups.' + g + '.label');
                return (
                  <button
                    key={g}
                    type="button"
                    role="checkbox"
                    aria-checked={on}
                    aria-label={t('acceptType', { label })}
                    onClick={() =>
                      set({
                        disabledFileGroups: on ? [...disabled, g] : disabled.filter((x) => x !== g),
                      })
                    }
                    className={cx(
                      'flex flex-col rounded-md border p-2 text-left focus-visible:outline-[1.5px] focus-visible:outline-accent',
                      on ? 'border-accent/50 bg-accent/5' : 'border-line opacity-70',
                    )}
                  >
                    <span className="text-[13px]">{label}</span>
                    <span className="text-[11.5px] text-faint">
                      {t('fileGroups.' + g + '.hint')}
                    </span>
                  </button>
                );
              })}
            </div>
          </Section>
        </>
      );
    }
    case 'hosting':
      return (
        <>
          <Section title={t('hosting.admission')}>
            {sw('autoAccept', 'hosting.autoAccept', 'hosting.autoAcceptHint')}
            <Row label={t('hosting.maxGuests')}>
              <NumberField
                name="maxGuests"
                label={t('hosting.maxGuests')}
                value={d.maxGuests}
                min={1}
                max={8}
                unit="/ 8"
                onChange={(maxGuests) => set({ maxGuests })}
              />
            </Row>
          </Section>
          <Section title={t('hosting.rights')}>
            {sw('defaultCanControl', 'hosting.canControl')}
            {sw('defaultCanSendFiles', 'hosting.canSendFiles')}
            {sw('defaultCanSendMidi', 'hosting.canSendMidi')}
            {sw('defaultCanDownload', 'hosting.canDownload')}
          </Section>
          <Section title={t('hosting.control')}>
            {sw('askControl', 'hosting.askControl', 'hosting.askControlHint')}
            {sw('guestCursors', 'hosting.guestCursors', 'hosting.guestCursorsHint')}
            {sw('dawOnly', 'hosting.dawOnly', 'hosting.dawOnlyHint', true)}
            <Row label={t('hosting.grace')} hint={t('hosting.graceHint')}>
              <NumberField
                name="overrideGraceMs"
                label={t('hosting.graceLabel')}
                value={d.overrideGraceMs}
                min={200}
                max={10000}
                step={100}
                unit="ms"
                onChange={(overrideGraceMs) => set({ overrideGraceMs })}
              />
            </Row>
          </Section>
        </>
      );
    case 'network': {
      const fixed = d.udpPortMin > 0;
      return (
        <>
          <Section title={t('network.connection')}>
            {sw('forceRelay', 'network.forceRelay', 'network.forceRelayHint')}
            <SwitchRow
              checked={fixed}
              onChange={(on) =>
                set(
                  on ? { udpPortMin: 50000, udpPortMax: 50100 } : { udpPortMin: 0, udpPortMax: 0 },
                )
              }
              label={t('network.fixedPorts')}
              hint={t('network.fixedPortsHint')}
            />
            {fixed && (
              <Row
                label={t('network.ports')}
                hint={t('network.portsReserved', {
                  count: Math.max(0, d.udpPortMax - d.udpPortMin + 1),
                })}
              >
                <span className="flex gap-2">
                  <NumberField
                    name="udpPortMin"
                    label={t('network.portMin')}
                    value={d.udpPortMin}
                    min={1024}
                    max={65535}
                    onChange={(udpPortMin) => set({ udpPortMin })}
                  />
                  <NumberField
                    name="udpPortMax"
                    label={t('network.portMax')}
                    value={d.udpPortMax}
                    min={1024}
                    max={65535}
                    onChange={(udpPortMax) => set({ udpPortMax })}
                  />
                </span>
              </Row>
            )}
          </Section>
          <Section title={t('network.advanced')}>
            <Row label={t('network.server')} hint={t('network.serverHint')}>
              <TextField
                aria-label={t('network.server')}
                mono
                spellCheck={false}
                value={d.serverUrl}
                onChange={(e) => set({ serverUrl: e.target.value })}
              />
            </Row>
          </Section>
        </>
      );
    }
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

function Section({
  title,
  note,
  action,
  children,
}: {
  title: string;
  note?: string;
  action?: ReactNode;
  children: ReactNode;
}) {
  return (
    <section className="rounded-md border border-line bg-surface p-4" aria-label={title}>
      <div className="mb-2 flex items-center gap-2">
        <h4 className="type-label text-muted">{title}</h4>
        {note && <span className="ml-auto text-[11.5px] text-faint">{note}</span>}
        {action}
      </div>
      <div className="flex flex-col divide-y divide-line">{children}</div>
    </section>
  );
}

function Row({
  label,
  hint,
  mono,
  children,
}: {
  label: string;
  hint?: string;
  mono?: boolean;
  children: ReactNode;
}) {
  return (
    <div className="flex items-center gap-6 py-2.5">
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="text-[13px]">{label}</span>
        {hint && (
          <span className={cx('truncate text-[12px] text-faint', mono && 'font-mono')} title={hint}>
            {hint}
          </span>
        )}
      </span>
      <span className="shrink-0">{children}</span>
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
