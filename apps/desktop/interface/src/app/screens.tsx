// The main window's screens as far as the frame needs them: sign-in, a home placeholder and
// placeholders for setup and the two session screens. Their full forms come with later work.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useIsPresent } from 'motion/react';
import { LogIn, Settings as SettingsIcon, Radio, ArrowRight } from '../ui/icons';
import { invoke } from '../bridge/backend';
import { noticeText, translate, useLanguage } from '../i18n/runtime';
import { overlayStore } from '../store/overlays';
import type { Account, GuestView, HostView, SessionView } from '../types/view';
import { Button, IconButton } from '../ui/Button';
import { LogoMark } from '../ui/brand';
import { Eyebrow, ScreenHeader, StatusBar, Surface } from '../ui/containers';
import { TextField } from '../ui/fields';
import { Badge, StatusDot } from '../ui/status';
import { useApp } from './AppProvider';
import { formatJoinCode, LegalConsent } from './helpers';
import { SampleBrowserButton } from './SampleBrowserButton';

export function AuthScreen() {
  useLanguage();
  const { run, setUser, pendingReset, clearPendingReset } = useApp();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    const account = await run(() => invoke<Account>('login', { email: email.trim(), password }));
    setBusy(false);
    if (account) {
      setPassword('');
      setUser(account);
    }
  };

  return (
    <div className="bg-stage flex h-full flex-col" data-screen="auth">
      <div className="flex flex-1 items-center justify-center p-6">
        <Surface variant="raised" className="w-full max-w-[380px] p-7">
          <div className="mb-6 flex items-center gap-3">
            <LogoMark size={28} />
            <div>
              <Eyebrow>{translate('common.appName')}</Eyebrow>
              <h1 className="type-title-lg mt-1.5">
                {translate(pendingReset ? 'auth.resetTitle' : 'auth.login')}
              </h1>
            </div>
          </div>
          {pendingReset ? (
            <Button variant="outline" onClick={clearPendingReset}>
              {translate('auth.backToLogin')}
            </Button>
          ) : (
            <form className="flex flex-col gap-4" onSubmit={submit}>
              <TextField
                label={translate('auth.email')}
                name="email"
                type="email"
                autoComplete="email"
                value={email}
                onChange={(e) => setEmail(e.target.value)}
                required
              />
              <TextField
                label={translate('auth.password')}
                name="password"
                type="password"
                autoComplete="current-password"
                hint={translate('auth.passwordHint')}
                value={password}
                onChange={(e) => setPassword(e.target.value)}
                required
              />
              <Button type="submit" variant="primary" size="lg" loading={busy} className="mt-1">
                <LogIn size={16} aria-hidden />
                {translate('auth.submitLogin')}
              </Button>
              <LegalConsent />
            </form>
          )}
        </Surface>
      </div>
    </div>
  );
}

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

export function SetupFlow() {
  useLanguage();
  const { settings, saveSettings, run } = useApp();
  return (
    <div className="bg-stage flex h-full items-center justify-center" data-screen="setup">
      <Surface variant="raised" className="flex w-[420px] flex-col gap-4 p-7">
        <Eyebrow tone="accent">{translate('onboarding.eyebrow')}</Eyebrow>
        <h1 className="type-title-lg">{translate('onboarding.lines.usage')}</h1>
        <Button
          variant="primary"
          className="self-start"
          onClick={() => settings && run(() => saveSettings({ ...settings, onboardingDone: true }))}
        >
          {translate('onboarding.finish')}
        </Button>
      </Surface>
    </div>
  );
}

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
