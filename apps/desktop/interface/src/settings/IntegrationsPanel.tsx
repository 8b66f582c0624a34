// The DAW integrations this computer can take: what the native side found and compared, and the
// buttons that copy the files. The checks themselves live on the native side; this only shows
// their answers and starts installs.
import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../bridge/backend';
import { noticeText, translate, useLanguage } from '../i18n/runtime';
import { useApp } from '../app/AppProvider';
import { Button } from '../ui/Button';
import { Badge, StatusDot, type BadgeTone } from '../ui/status';
import type { Tone } from '../ui/motion';
import { Download } from '../ui/icons';
import { cx } from '../ui/cx';

export type IntegrationStatus = 'installed' | 'outdated' | 'missing' | 'unavailable';

export interface IntegrationEntry {
  id: string;
  name: string;
  detected: boolean;
  status: IntegrationStatus;
  path: string;
  hint: string;
  system: boolean;
}

const BADGES: Record<IntegrationStatus, { tone: BadgeTone; dot: Tone }> = {
  installed: { tone: 'ok', dot: 'ok' },
  outdated: { tone: 'warn', dot: 'warn' },
  missing: { tone: 'neutral', dot: 'idle' },
  unavailable: { tone: 'bad', dot: 'bad' },
};

/** The badge and dot of an entry; a DAW that is not here is never shown as healthy or broken. */
export function integrationBadge(e: Pick<IntegrationEntry, 'status' | 'detected'>): {
  tone: BadgeTone;
  dot: Tone;
  text: string;
} {
  const b = BADGES[e.status] ?? BADGES.unavailable;
  return {
    tone: b.tone,
    dot: e.detected ? b.dot : 'idle',
    text: translate('integrations.status.' + e.status),
  };
}

/** Detected DAWs first, each group in the order the native side answered. */
export function orderEntries(entries: readonly IntegrationEntry[]): IntegrationEntry[] {
  return [...entries.filter((e) => e.detected), ...entries.filter((e) => !e.detected)];
}

// The last list shown, so that coming back to the tab shows the earlier rows while the fresh
// answer is on its way instead of the searching caption again.
let lastEntries: IntegrationEntry[] | null = null;

export function useIntegrations(enabled: boolean) {
  const [entries, setState] = useState<IntegrationEntry[] | null>(lastEntries);
  const setEntries = useCallback(
    (next: (list: IntegrationEntry[] | null) => IntegrationEntry[] | null) =>
      setState((list) => (lastEntries = next(list))),
    [],
  );
  const reload = useCallback(() => {
    invoke<IntegrationEntry[]>('integrations_status').then(
      (list) => setEntries(() => (Array.isArray(list) ? list : [])),
      () => setEntries(() => []),
    );
  }, [setEntries]);
  // Every showing of the tab asks again: the user may have installed a DAW in between.
  useEffect(() => {
    if (enabled) reload();
  }, [enabled, reload]);
  return { entries, setEntries, reload };
}

export function IntegrationsPanel({ open = true }: { open?: boolean }) {
  useLanguage();
  const { run } = useApp();
  const { entries, setEntries, reload } = useIntegrations(open);
  const [busy, setBusy] = useState<string | null>(null);

  if (entries === null) {
    return <p className="type-small text-muted">{translate('integrations.searching')}</p>;
  }

  const replace = (entry: IntegrationEntry | undefined) => {
    if (!entry) return;
    setEntries((list) => (list ?? []).map((e) => (e.id === entry.id ? entry : e)));
  };

  const install = async (id: string) => {
    setBusy(id);
    replace(
      await run(
        () => invoke<IntegrationEntry>('integrations_install', { id }),
        translate('integrations.installedToast'),
      ),
    );
    setBusy(null);
  };

  const installSystem = async () => {
    setBusy('plugin-system');
    replace(
      await run(
        () => invoke<IntegrationEntry>('integrations_install_system', {}),
        translate('integrations.installedSystem'),
      ),
    );
    setBusy(null);
  };

  return (
    <div className="flex flex-col gap-3">
      <ul data-testid="integrations" className="flex flex-col divide-y divide-line">
        {orderEntries(entries).map((e) => {
          const badge = integrationBadge(e);
          const offer = e.status === 'missing' || e.status === 'outdated';
          return (
            <li key={e.id} data-integration={e.id} data-status={e.status} className="py-3">
              <div className="flex items-center gap-3">
                <StatusDot tone={badge.dot} />
                <div className="min-w-0 flex-1">
                  <div className="type-body flex items-baseline gap-2">
                    <span className={cx(!e.detected && 'text-faint')}>{e.name}</span>
                    {!e.detected && (
                      <span className="type-caption text-faint">
                        {translate('integrations.notDetected')}
                      </span>
                    )}
                  </div>
                  {/* The interface's tooltip wraps inline and would stop the path from truncating. */}
                  <div className="type-caption truncate font-mono text-muted" title={e.path}>
                    {e.path}
                  </div>
                </div>
                <Badge tone={badge.tone}>{badge.text}</Badge>
                {offer && (
                  <Button
                    size="sm"
                    variant="secondary"
                    loading={busy === e.id}
                    aria-label={translate('integrations.installAria', { name: e.name })}
                    onClick={() => void install(e.id)}
                  >
                    {busy !== e.id && <Download size={13} aria-hidden />}
                    {translate(
                      e.status === 'outdated' ? 'integrations.update' : 'integrations.install',
                    )}
                  </Button>
                )}
              </div>
              {e.status === 'installed' && e.hint && (
                <p className="type-small mt-1 pl-5 text-muted" data-hint>
                  {noticeText(e.hint)}
                </p>
              )}
              {e.id === 'plugin' && e.status === 'installed' && !e.system && (
                <div className="mt-2 flex items-center gap-3 pl-5" data-system-line>
                  <span className="type-caption flex-1 text-faint">
                    {translate('integrations.scanNote')}
                  </span>
                  <Button
                    size="xs"
                    variant="outline"
                    loading={busy === 'plugin-system'}
                    onClick={() => void installSystem()}
                  >
                    {translate('integrations.forAll')}
                  </Button>
                </div>
              )}
            </li>
          );
        })}
      </ul>
      <div>
        <Button size="sm" variant="ghost" onClick={reload} data-action="integrations-refresh">
          {translate('integrations.refresh')}
        </Button>
      </div>
    </div>
  );
}
