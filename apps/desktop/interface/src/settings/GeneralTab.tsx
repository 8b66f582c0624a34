// The general tab: language, start-up and display, notifications, and the upkeep actions.
import { useApp } from '../app/AppProvider';
import { invoke } from '../bridge/backend';
import { translate } from '../i18n/runtime';
import { Button } from '../ui/Button';
import { SegmentedControl, SwitchRow } from '../ui/fields';
import { isPending, side } from './sideData';
import { factorySettings, type NotificationCategory, type Settings } from '../types/settings';
import { Row, Section, t, type TabProps, switchRows } from './parts';

const NOTIFICATION_CATEGORIES: NotificationCategory[] = [
  'joinRequests',
  'guests',
  'files',
  'connection',
  'sessionEnd',
  'updates',
];

/** The factory record in place of the whole draft, keeping the server and carrying no revision. */
export function factoryReset(d: Settings): Settings {
  return { ...factorySettings(), serverUrl: d.serverUrl };
}

export function GeneralTab({
  d,
  set,
  replace,
  onLanguage,
  onRerunSetup,
}: TabProps & {
  replace: (next: Settings) => void;
  onLanguage: (language: string) => void;
  onRerunSetup: () => void;
}) {
  const { run, toast } = useApp();
  const sw = switchRows(d, set);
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
        <Row
          label={t('general.logs')}
          hint={side.paths.logs || '—'}
          mono
          busy={isPending('paths') && !side.paths.logs}
        >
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
}
