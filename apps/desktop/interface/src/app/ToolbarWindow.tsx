// The guest's floating strip. It runs without the application context: its own store
// subscription, its own "bootstrap", its own keys, and no toasts — a failed command is left for
// the next view to show.
import { useEffect, useState, type ReactNode } from 'react';
import { invoke, listen } from '../bridge/backend';
import { formats, resolveLanguage, setLanguage, translate, useLanguage } from '../i18n/runtime';
import { actionForEvent } from '../shortcuts/combos';
import { sessionStore } from '../store/session';
import type { Settings } from '../types/settings';
import type { GuestView, SessionView } from '../types/view';
import { LogoMark } from '../ui/brand';
import { cx } from '../ui/cx';
import { DoorOpen, Play, Square } from '../ui/icons';
import { StatusDot } from '../ui/status';
import { driveState, linkQuality } from './helpers';

/** Marks what the shell lets the user drag to move the toolbar window. */
const DRAG = { 'data-kt-drag-region': '' };
const quiet = (p: Promise<unknown>) => p.catch(() => undefined);
const send = (command: string, args: Record<string, unknown> = {}) =>
  void quiet(invoke(command, args));

export function ToolbarWindow() {
  useLanguage();
  const [view, setView] = useState<SessionView>(() => sessionStore().state);
  const [shown, setShown] = useState(true);
  const [shortcuts, setShortcuts] = useState<Settings['shortcuts'] | null>(null);

  useEffect(() => {
    document.documentElement.classList.add('toolbar-root');
    const store = sessionStore();
    const unsubscribe = store.subscribe(setView);
    const apply = (s: Settings | null | undefined) => {
      if (!s) return;
      setShortcuts(s.shortcuts ?? null);
      setLanguage(resolveLanguage(s.language));
    };
    let undo: (() => void) | null = null;
    let live = true;
    listen('settings', (s) => apply(s as Settings)).then(
      (u) => (live ? (undo = u) : u()),
      () => {},
    );
    invoke<{ settings: Settings | null; session: SessionView }>('bootstrap', {}).then(
      (info) => {
        if (!live) return;
        store.seed(info.session);
        setView(store.state);
        apply(info.settings);
      },
      () => {},
    );
    const timer = setTimeout(() => setShown(false), 2500);
    return () => {
      live = false;
      unsubscribe();
      undo?.();
      clearTimeout(timer);
      document.documentElement.classList.remove('toolbar-root');
    };
  }, []);

  useEffect(() => {
    if (!shortcuts) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.repeat) return;
      const action = actionForEvent({ ...shortcuts }, e);
      if (!action) return;
      e.preventDefault();
      send('app_action', { action });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [shortcuts]);

  const g = view.kind === 'guest' && view.status === 'connected' ? (view as GuestView) : null;
  return (
    <div
      className="flex h-full justify-center"
      data-screen="toolbar"
      onPointerEnter={() => setShown(true)}
      onPointerLeave={() => setShown(false)}
    >
      {g && <Strip g={g} opaque={shown || !!g.dropTarget} />}
    </div>
  );
}

const DRIVE_TONE = { me: 'ok', host: 'warn', other: 'info', free: 'idle', viewer: 'idle' } as const;

function Strip({ g, opaque }: { g: GuestView; opaque: boolean }) {
  const drive = driveState(g);
  const zoom = typeof g.viewZoom === 'number' && Number.isFinite(g.viewZoom) ? g.viewZoom : 1;
  const studio = g.audioQuality === 'studio';
  const live = g.live ?? null;
  const displays = Array.isArray(g.displays) ? g.displays : [];
  const unavailable = Array.isArray(g.unavailableDisplays) ? g.unavailableDisplays : [];
  const rtt = g.stats?.rttMs;
  const host = g.hostName ?? '';
  const controlText =
    drive.kind === 'other'
      ? translate('toolbar.control.other', { name: g.holderName || translate('toolbar.guest') })
      : translate('toolbar.control.' + drive.kind);
  const soundLabel =
    studio && g.audioLimit
      ? translate('toolbar.studioLimited', {
          reason: translate('guest.audioLimit.' + g.audioLimit),
        })
      : translate(studio ? 'toolbar.studioOn' : 'toolbar.studioOff');
  const sendFiles = async () => {
    const paths = await invoke<string[] | null>('pick_files', {
      title: translate('common.dialogs.pickFiles'),
      filter: translate('common.dialogs.fileFilter'),
    }).catch(() => null);
    if (Array.isArray(paths) && paths.length > 0) send('guest_send_files', { paths });
  };
  return (
    <div
      role="toolbar"
      aria-label={translate('toolbar.label')}
      {...DRAG}
      className="mt-1 flex h-11 max-w-[752px] min-w-0 items-center rounded-[6px] border border-line-strong bg-surface-2/95 px-2 backdrop-blur-sm transition-opacity duration-300 ease-(--ease-emphasized)"
      style={{ opacity: opaque ? 1 : 0.4 }}
      data-opaque={opaque || undefined}
    >
      <span className="flex min-w-0 items-center gap-2" {...DRAG}>
        <LogoMark size={20} live />
        <span className="max-w-[128px] truncate text-[12px]" title={host} dir="auto">
          {host}
        </span>
        <span
          className="flex items-center gap-1.5 font-mono text-[11px]"
          title={translate('toolbar.latency')}
        >
          <StatusDot tone={g.reconnecting ? 'warn' : linkQuality(g.stats)} size="sm" />
          {g.reconnecting ? (
            <span className="text-warn">{translate('toolbar.reconnecting')}</span>
          ) : (
            `${typeof rtt === 'number' ? Math.round(rtt) : '—'} ms`
          )}
        </span>
      </span>
      <Separator />
      {g.dropTarget ? (
        <span className="flex items-center gap-2 text-[12px]" data-drop>
          <StatusDot tone="accent" size="sm" />
          {translate('toolbar.dropHere')}
          <span className="font-mono text-faint">{g.dropTarget.join(', ')}</span>
        </span>
      ) : (
        <span className="flex min-w-0 items-center gap-2 text-[12px]" title={drive.hint} {...DRAG}>
          <StatusDot tone={DRIVE_TONE[drive.kind]} size="sm" />
          <span
            className={cx(
              'max-w-[144px] truncate',
              drive.kind === 'host' ? 'text-warn' : drive.kind === 'me' ? 'text-fg' : 'text-muted',
            )}
          >
            {controlText}
          </span>
        </span>
      )}
      {zoom > 1.01 && !g.dropTarget && (
        <>
          <Separator />
          <ToolbarButton
            label={translate('toolbar.fullView')}
            onClick={() => send('guest_reset_view')}
          >
            <span className="font-mono text-[11px]">×{formats.num(zoom, 1, 1)}</span>
          </ToolbarButton>
        </>
      )}
      {live?.control === true && (
        <>
          <Separator />
          <ToolbarButton
            square
            pressed={live.playing}
            label={translate(live.playing ? 'toolbar.stop' : 'toolbar.play')}
            onClick={() => send('guest_daw', { cmd: live.playing ? 'stop' : 'play' })}
          >
            {live.playing ? (
              <Square size={14} fill="currentColor" aria-hidden />
            ) : (
              <Play size={14} fill="currentColor" aria-hidden />
            )}
          </ToolbarButton>
          <span className="ml-1 font-mono text-[12px]" title={translate('toolbar.tempo')}>
            {Number.isFinite(live.tempo) ? formats.num(live.tempo, 1) : '—'}{' '}
            <span className="text-[10px] text-faint">BPM</span>
          </span>
        </>
      )}
      {g.multiDisplay && displays.length >= 2 && (
        <>
          <Separator />
          <div role="tablist" aria-label={translate('toolbar.displays')} className="flex gap-0.5">
            {displays.map((d) => {
              const off = unavailable.includes(d.index);
              const selected = d.index === g.displayIndex;
              const text = [
                translate('toolbar.display', { n: d.index + 1 }),
                `${d.width}×${d.height}`,
                d.hasDaw ? translate('toolbar.daw') : null,
                off ? translate('toolbar.unavailable') : null,
              ]
                .filter(Boolean)
                .join(' · ');
              return (
                <button
                  key={d.index}
                  type="button"
                  role="tab"
                  aria-selected={selected}
                  aria-label={text}
                  title={text}
                  disabled={off}
                  onClick={() => send('guest_show_display', { index: d.index })}
                  className={cx(
                    'relative size-7 rounded-[4px] font-mono text-[11px] disabled:opacity-35',
                    selected ? 'bg-surface-3 text-fg' : 'text-muted hover:text-fg',
                  )}
                >
                  {d.index + 1}
                  {d.hasDaw && (
                    <span
                      className={cx(
                        'absolute bottom-0.5 left-1/2 size-[3px] -translate-x-1/2 rounded-full',
                        selected ? 'bg-accent' : 'bg-faint',
                      )}
                    />
                  )}
                </button>
              );
            })}
          </div>
          <ToolbarButton
            square
            pressed={g.displayMode === 'windows'}
            label={translate('toolbar.windows')}
            onClick={() =>
              send('guest_set_display_mode', {
                mode: g.displayMode === 'windows' ? 'tabs' : 'windows',
              })
            }
          >
            <span className="text-[11px]">⧉</span>
          </ToolbarButton>
        </>
      )}
      <Separator />
      <span className="flex items-center">
        {g.canSendFiles && (
          <ToolbarButton
            square
            label={translate('toolbar.sendFiles')}
            onClick={() => void sendFiles()}
          >
            <span className="text-[13px]">↑</span>
          </ToolbarButton>
        )}
        <ToolbarButton
          pressed={studio}
          label={soundLabel}
          onClick={() =>
            send('guest_set_audio_quality', { quality: studio ? 'standard' : 'studio' })
          }
        >
          <span className="font-mono text-[11px]">HQ</span>
          <span
            className={cx(
              'ml-1 size-1 rounded-full',
              studio ? (g.audioLimit ? 'bg-warn' : 'bg-accent') : 'bg-faint',
            )}
          />
        </ToolbarButton>
        <ToolbarButton
          square
          label={translate(
            g.fullscreen ? 'shortcuts.actions.exitFullscreen' : 'shortcuts.actions.fullscreen',
          )}
          onClick={() => send('guest_fullscreen', { value: !g.fullscreen })}
        >
          <span className="text-[13px]">{g.fullscreen ? '⤡' : '⤢'}</span>
        </ToolbarButton>
        <ToolbarButton
          square
          danger
          label={translate('shortcuts.actions.leave')}
          onClick={() => send('guest_leave')}
        >
          <DoorOpen size={16} aria-hidden />
        </ToolbarButton>
      </span>
    </div>
  );
}

function ToolbarButton({
  label,
  pressed,
  danger,
  square,
  onClick,
  children,
}: {
  label: string;
  pressed?: boolean;
  danger?: boolean;
  square?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      aria-pressed={pressed}
      onClick={onClick}
      className={cx(
        'inline-flex h-8 items-center justify-center rounded-[4px]',
        square ? 'w-8' : 'px-2.5',
        danger ? 'text-bad hover:bg-bad/10' : pressed ? 'text-fg' : 'text-muted hover:text-fg',
      )}
    >
      {children}
    </button>
  );
}

function Separator() {
  return <span className="mx-2.5 h-5 w-px shrink-0 bg-line" aria-hidden {...DRAG} />;
}
