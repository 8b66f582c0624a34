// The host's session screen. A placeholder of its full form, which comes later.
import { invoke } from '../bridge/backend';
import { noticeText, translate, useLanguage } from '../i18n/runtime';
import type { HostView, SessionView } from '../types/view';
import { Button } from '../ui/Button';
import { ScreenHeader } from '../ui/containers';
import { Badge } from '../ui/status';
import { useApp } from '../app/AppProvider';

export function HostScreen({ view }: { view: SessionView }) {
  useLanguage();
  const { run } = useApp();
  const host = view as HostView;
  return (
    <div className="bg-stage flex h-full flex-col" data-screen="host">
      <ScreenHeader live={host.status === 'live'}>
        <Button variant="danger" size="sm" onClick={() => run(() => invoke('host_stop', {}))}>
          {translate('host.stop')}
        </Button>
      </ScreenHeader>
      <main className="flex flex-1 flex-col items-center justify-center gap-3">
        <Badge tone={host.status === 'live' ? 'live' : 'neutral'}>
          {translate(
            host.status === 'live'
              ? 'host.onAir'
              : host.status === 'error'
                ? 'host.error.eyebrow'
                : 'host.starting',
          )}
        </Badge>
        {host.code && <span className="type-display font-mono">{host.code}</span>}
        {host.status === 'error' && host.error && (
          <p className="type-small text-bad">{noticeText(host.error)}</p>
        )}
      </main>
    </div>
  );
}
