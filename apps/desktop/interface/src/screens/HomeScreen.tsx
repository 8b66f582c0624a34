// Home: start hosting, join with a code, or join one of the recent sessions again.
import { useEffect, useRef, useState } from 'react';
import { useIsPresent } from 'motion/react';
import { invoke } from '../bridge/backend';
import { errorText, formats, translate, useLanguage } from '../i18n/runtime';
import { overlayStore } from '../store/overlays';
import { Button, IconButton } from '../ui/Button';
import { Eyebrow, ScreenHeader, StatusBar, Surface } from '../ui/containers';
import { ArrowRight, Radio, Settings as SettingsIcon } from '../ui/icons';
import { Avatar, KeyCombo, StatusDot } from '../ui/status';
import { Spinner } from '../ui/Button';
import { useApp } from '../app/AppProvider';
import { formatJoinCode } from '../app/helpers';
import { SampleBrowserButton } from '../app/SampleBrowserButton';
import { unavailableCodes, useHistory, type HistorySession } from './useHistory';
import { AccountDialog } from './AccountDialog';
import { PrecheckDialog } from './PrecheckDialog';
import { JoinCodeField } from './JoinCodeField';

export function HomeScreen() {
  useLanguage();
  const { user, run, toast, settings, pendingJoin, clearPendingJoin, offline, version } = useApp();
  const paletteCombo = settings?.shortcuts.palette ?? '';
  const [code, setCode] = useState('');
  const taken = useRef<string | null>(null);
  // A home screen that is fading out under a session screen must not take the code.
  const present = useIsPresent();

  const [joining, setJoining] = useState<string | null>(null);
  const [accountOpen, setAccountOpen] = useState(false);
  const [precheckOpen, setPrecheckOpen] = useState(false);

  // The palette's Host command reaches the screen that owns the pre-check dialog.
  useEffect(() => {
    const openPrecheck = () => setPrecheckOpen(true);
    window.addEventListener('kt:host', openPrecheck);
    return () => window.removeEventListener('kt:host', openPrecheck);
  }, []);

  const startHosting = async () => {
    try {
      await invoke('host_start', {});
      setPrecheckOpen(false);
    } catch (failure) {
      toast(errorText(failure), 'bad');
    }
  };
  const history = useHistory();

  const join = async (value: string) => {
    setJoining(value);
    await run(() => invoke('guest_join', { code: value }));
    setJoining(null);
  };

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
        {user && (
          <button
            type="button"
            title={translate('home.account')}
            data-action="account"
            onClick={() => setAccountOpen(true)}
            className="flex max-w-[200px] min-w-0 items-center gap-2 rounded-[4px] px-1.5 py-1 hover:bg-surface-2"
          >
            <Avatar name={user.displayName} size={24} />
            <span className="truncate text-[13px]" dir="auto">
              {user.displayName}
            </span>
          </button>
        )}
        <IconButton label={translate('home.settings')} onClick={() => overlayStore.openSettings()}>
          <SettingsIcon size={16} aria-hidden />
        </IconButton>
      </ScreenHeader>
      <AccountDialog open={accountOpen} onClose={() => setAccountOpen(false)} />
      <PrecheckDialog
        open={precheckOpen}
        onClose={() => setPrecheckOpen(false)}
        onStart={startHosting}
      />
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
              variant={code === '' ? 'primary' : 'secondary'}
              size="lg"
              className="self-start"
              data-action="host"
              onClick={() => setPrecheckOpen(true)}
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
                if (code.length === 7 && joining === null) void join(code);
              }}
            >
              <JoinCodeField code={code} onEdit={setCode} />
              <Button
                type="submit"
                size="lg"
                className="h-11"
                variant={code.length === 7 ? 'primary' : 'secondary'}
                loading={joining !== null}
                disabled={code.length !== 7}
              >
                {translate('home.joinButton')}
                <ArrowRight size={16} aria-hidden />
              </Button>
            </form>
          </Surface>
        </div>
        {history.sessions.length > 0 && (
          <RecentSessions
            sessions={history.sessions}
            joining={joining}
            onJoin={(c) => {
              setCode(c);
              void join(c);
            }}
            onClear={() => void run(history.clear, translate('home.historyCleared'))}
          />
        )}
      </main>
      <StatusBar
        left={
          paletteCombo && (
            <button
              type="button"
              data-action="palette"
              onClick={() => overlayStore.openPalette()}
              className="flex items-center gap-2 rounded-[3px] hover:text-fg"
            >
              <KeyCombo combo={paletteCombo} />
              <span>{translate('home.palette')}</span>
            </button>
          )
        }
        right={
          <>
            <StatusDot tone={offline ? 'warn' : 'ok'} size="sm" />
            <span>{translate(offline ? 'home.offline' : 'home.online')}</span>
            {version && <span className="font-mono">v{version}</span>}
          </>
        }
      />
    </div>
  );
}

export const RECENT_SHOWN = 5;

function RecentSessions({
  sessions,
  joining,
  onJoin,
  onClear,
}: {
  sessions: HistorySession[];
  joining: string | null;
  onJoin: (code: string) => void;
  onClear: () => void;
}) {
  const [all, setAll] = useState(false);
  const shown = all ? sessions : sessions.slice(0, RECENT_SHOWN);
  return (
    <section className="flex min-w-0 flex-col gap-3" data-recent-sessions>
      <div className="flex items-center gap-3">
        <h2 className="type-title">{translate('home.recents')}</h2>
        <Button variant="ghost" size="sm" className="ml-auto" onClick={onClear}>
          {translate('home.clearHistory')}
        </Button>
      </div>
      <p className="type-small -mt-2 text-muted">{translate('home.recentsLine')}</p>
      <ul aria-label={translate('home.recentsList')} className="flex flex-col divide-y divide-line">
        {shown.map((s) => {
          const host = s.hostName || translate('home.unknownHost');
          return (
            <li key={s.code + s.at}>
              <button
                type="button"
                aria-label={translate('home.joinRecent', { host, code: s.code })}
                disabled={joining !== null}
                onClick={() => onJoin(s.code)}
                className="group flex w-full min-w-0 items-center gap-3 py-2.5 text-left disabled:opacity-60"
              >
                <Avatar name={host} size={28} />
                <span className="flex min-w-0 flex-1 flex-col">
                  <span className="truncate text-[13px]" title={host} dir="auto">
                    {host}
                  </span>
                  {s.daw && <span className="truncate text-[12px] text-faint">{s.daw}</span>}
                </span>
                <span className="font-mono text-[12.5px]">{s.code}</span>
                <span className="w-[14ch] text-right text-[12px] text-faint">
                  {unavailableCodes.has(s.code) ? translate('home.unavailable') : formats.ago(s.at)}
                </span>
                {joining === s.code ? (
                  <Spinner />
                ) : (
                  <ArrowRight
                    size={14}
                    aria-hidden
                    className="opacity-0 group-hover:opacity-100 group-focus-visible:opacity-100"
                  />
                )}
              </button>
            </li>
          );
        })}
      </ul>
      {sessions.length > RECENT_SHOWN && (
        <Button
          variant="ghost"
          size="sm"
          className="self-start"
          aria-expanded={all}
          onClick={() => setAll(!all)}
        >
          {all ? translate('home.showLess') : translate('home.showAll', { count: sessions.length })}
        </Button>
      )}
    </section>
  );
}
