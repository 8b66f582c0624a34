// The guest's session screen. A placeholder of its full form, which comes later.
import { invoke } from '../bridge/backend';
import { noticeText, translate, useLanguage } from '../i18n/runtime';
import type { GuestView, SessionView } from '../types/view';
import { Button } from '../ui/Button';
import { ScreenHeader } from '../ui/containers';
import { Badge } from '../ui/status';
import { useApp } from '../app/AppProvider';

export function GuestScreen({ view }: { view: SessionView }) {
  useLanguage();
  const { run } = useApp();
  const guest = view as GuestView;
  const ended = guest.status === 'ended';
  return (
    <div className="bg-stage flex h-full flex-col" data-screen="guest">
      <ScreenHeader live={guest.status === 'connected'}>
        {!ended && (
          <Button variant="danger" size="sm" onClick={() => run(() => invoke('guest_leave', {}))}>
            {translate('guest.live.leave')}
          </Button>
        )}
      </ScreenHeader>
      <main className="flex flex-1 flex-col items-center justify-center gap-3">
        <span className="type-display font-mono">{guest.code}</span>
        {ended ? (
          <>
            <h1 className="type-title">
              {translate(guest.me === null ? 'guest.ended.failedTitle' : 'guest.ended.title')}
            </h1>
            {guest.endedReason && (
              <p className="type-small text-muted">{noticeText(guest.endedReason)}</p>
            )}
            <Button onClick={() => run(() => invoke('dismiss_session', {}))}>
              {translate('guest.ended.home')}
            </Button>
          </>
        ) : (
          <Badge tone={guest.status === 'connected' ? 'live' : 'neutral'}>
            {translate(
              guest.status === 'connected' ? 'guest.live.onAir' : 'guest.joining.connecting',
            )}
          </Badge>
        )}
      </main>
    </div>
  );
}
