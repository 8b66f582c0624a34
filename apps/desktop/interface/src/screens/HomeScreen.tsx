// Home: start hosting or join with a code. A placeholder of its full form, which comes later.
import { useEffect, useRef, useState } from 'react';
import { useIsPresent } from 'motion/react';
import { invoke } from '../bridge/backend';
import { translate, useLanguage } from '../i18n/runtime';
import { overlayStore } from '../store/overlays';
import { Button, IconButton } from '../ui/Button';
import { Eyebrow, ScreenHeader, StatusBar, Surface } from '../ui/containers';
import { TextField } from '../ui/fields';
import { ArrowRight, Radio, Settings as SettingsIcon } from '../ui/icons';
import { StatusDot } from '../ui/status';
import { useApp } from '../app/AppProvider';
import { formatJoinCode } from '../app/helpers';
import { SampleBrowserButton } from '../app/SampleBrowserButton';

export function HomeScreen() {
  useLanguage();
  const { user, run, pendingJoin, clearPendingJoin, offline, version } = useApp();
  const [code, setCode] = useState('');
  const taken = useRef<string | null>(null);
  // A home screen that is fading out under a session screen must not take the code.
  const present = useIsPresent();

  const join = (value: string) => run(() => invoke('guest_join', { code: value }));

  useEffect(() => {
    // The ref keeps a code from being joined twice when an effect runs again for the same value.
    if (!present || pendingJoin === null || taken.current === pendingJoin) return;
    taken.current = pendingJoin;
    const value = formatJoinCode(pendingJoin);
    setCode(value);
    clearPendingJoin();
    void join(value);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pendingJoin, present]);

  return (
    <div className="bg-stage flex h-full flex-col" data-screen="home">
      <ScreenHeader>
        <SampleBrowserButton compact />
        <IconButton label={translate('home.settings')} onClick={() => overlayStore.openSettings()}>
          <SettingsIcon size={16} aria-hidden />
        </IconButton>
      </ScreenHeader>
      <main className="mx-auto flex w-full max-w-[880px] flex-1 flex-col gap-8 overflow-y-auto px-10 py-10">
        <div>
          <Eyebrow>{user?.displayName}</Eyebrow>
          <h1 className="type-display mt-3">{translate('home.title')}</h1>
        </div>
        <div className="grid grid-cols-2 gap-4 max-[1000px]:grid-cols-1">
          <Surface className="flex flex-col gap-4 p-6">
            <div>
              <h2 className="type-title">{translate('home.hostTitle')}</h2>
              <p className="type-small mt-1 text-muted">{translate('home.hostLine')}</p>
            </div>
            <Button
              variant="primary"
              size="lg"
              className="self-start"
              data-action="host"
              onClick={() => run(() => invoke('host_start', {}))}
            >
              <Radio size={16} aria-hidden />
              {translate('home.hostButton')}
            </Button>
          </Surface>
          <Surface className="flex flex-col gap-4 p-6">
            <div>
              <h2 className="type-title">{translate('home.joinTitle')}</h2>
              <p className="type-small mt-1 text-muted">{translate('home.joinLine')}</p>
            </div>
            <form
              className="flex items-end gap-2"
              onSubmit={(e) => {
                e.preventDefault();
                void join(code);
              }}
            >
              <TextField
                className="flex-1"
                label={translate('home.codeLabel')}
                name="code"
                mono
                placeholder="ABC-123"
                value={code}
                onChange={(e) => setCode(formatJoinCode(e.target.value))}
              />
              <Button type="submit" size="md" className="h-9" disabled={code.length !== 7}>
                {translate('home.joinButton')}
                <ArrowRight size={16} aria-hidden />
              </Button>
            </form>
          </Surface>
        </div>
      </main>
      <StatusBar
        left={
          <>
            <StatusDot tone={offline ? 'bad' : 'ok'} size="sm" />
            <span>{translate(offline ? 'home.offline' : 'home.online')}</span>
          </>
        }
        right={<span className="font-mono">{version}</span>}
      />
    </div>
  );
}
