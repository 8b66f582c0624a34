// What the palette offers and what the application's actions do: both depend only on the session
// view, the settings and the account, so the list is a plain function of them and the hooks only
// bind it to the live context.
import { useCallback, useMemo } from 'react';
import type { LucideIcon } from 'lucide-react';
import { invoke } from '../bridge/backend';
import { translate, useLanguage } from '../i18n/runtime';
import { overlayStore, type SettingsTab } from '../store/overlays';
import { openBrowser } from '../store/sampleBrowser';
import type { Settings } from '../types/settings';
import type { SessionView } from '../types/view';
import type { ToastTone } from '../app/AppProvider';
import { useApp } from '../app/AppProvider';
import {
  Copy,
  DoorOpen,
  FolderOpen,
  Inbox,
  Keyboard,
  Library,
  Link,
  LogIn,
  Maximize,
  Minimize,
  Play,
  Radio,
  Settings as SettingsIcon,
  Sparkles,
  Square,
  Upload,
  Volume2,
  VolumeX,
  Music,
} from '../ui/icons';

export type PaletteGroup = 'session' | 'files' | 'listen' | 'quality' | 'settings';

export interface PaletteCommand {
  id: string;
  label: string;
  group: PaletteGroup;
  icon: LucideIcon;
  keywords?: string;
  shortcut?: string;
  current?: boolean;
  step?: 'join';
  run: () => void;
}

/** The effects the commands have on the world, so that tests can watch them. */
export interface PaletteEnv {
  view: SessionView;
  settings: Settings | null;
  signedIn: boolean;
  run<T>(action: () => Promise<T>): Promise<T | undefined>;
  toast(text: string, tone?: ToastTone): void;
  runAppAction(action: string): boolean;
}

export const SETTINGS_TABS: readonly SettingsTab[] = [
  'general',
  'shortcuts',
  'audio',
  'video',
  'midi',
  'files',
  'hosting',
  'network',
  'integrations',
];

const TAB_KEYWORDS: Partial<Record<SettingsTab, string>> = {
  shortcuts: 'palette.cmd.shortcutsKw',
  general: 'palette.cmd.generalKw',
  integrations: 'palette.cmd.advancedKw',
};

/** Opens the given folder, else the chosen inbox, else the default one; silent when none is known. */
export async function openInbox(
  env: Pick<PaletteEnv, 'run' | 'settings'>,
  path?: string,
): Promise<void> {
  let target = path || env.settings?.inboxDir || '';
  if (!target) {
    try {
      const paths = await invoke<{ inbox?: string }>('default_paths');
      target = paths?.inbox ?? '';
    } catch {
      target = '';
    }
  }
  if (target) await env.run(() => invoke('open_path', { path: target }));
}

/** Writes to the clipboard and says so; without a clipboard there is nothing to say. */
export async function copyText(
  toast: PaletteEnv['toast'],
  text: string,
  done: string,
): Promise<void> {
  const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
  if (!clipboard?.writeText) return;
  try {
    await clipboard.writeText(text);
    toast(done, 'ok');
  } catch {
    toast(translate('palette.cmd.copyFailed'), 'bad');
  }
}

function inboxCommand(run: () => void): PaletteCommand {
  return {
    id: 'inbox',
    group: 'files',
    label: translate('palette.cmd.inbox'),
    keywords: translate('palette.cmd.inboxKw'),
    icon: Inbox,
    run,
  };
}

/** Ending a hosted session and leaving a joined one both ask first, in the leave dialog. */
function leaveCommand(id: 'end' | 'leave', shortcut: string): PaletteCommand {
  return {
    id,
    group: 'session',
    label: translate('palette.cmd.' + id),
    keywords: translate('palette.cmd.' + id + 'Kw'),
    shortcut,
    icon: DoorOpen,
    run: () => overlayStore.openLeaveDialog(),
  };
}

/** One command per quality the session offers, the one in force marked current. */
function qualityChoices<Q extends string>(
  qualities: readonly Q[],
  current: Q,
  how: { idPrefix: string; label: (q: Q) => string; icon: LucideIcon; pick: (q: Q) => void },
): PaletteCommand[] {
  return qualities.map((quality) => ({
    id: how.idPrefix + quality,
    group: 'quality',
    label: how.label(quality),
    icon: how.icon,
    current: current === quality,
    run: () => how.pick(quality),
  }));
}

/** The palette's commands for this situation, in list order; none before sign-in and settings. */
export function paletteCommands(env: PaletteEnv): PaletteCommand[] {
  const { view, settings } = env;
  if (!env.signedIn || !settings) return [];
  const keys = settings.shortcuts;
  const t = translate;
  const out: PaletteCommand[] = [];
  const invokeRun = (command: string, args: Record<string, unknown> = {}) => {
    void env.run(() => invoke(command, args));
  };

  if (view.kind === 'idle') {
    out.push({
      id: 'host',
      group: 'session',
      label: t('palette.cmd.host'),
      icon: Radio,
      run: () => window.dispatchEvent(new Event('kt:host')),
    });
    out.push({
      id: 'join',
      group: 'session',
      label: t('palette.cmd.join'),
      keywords: t('palette.cmd.joinKw'),
      icon: LogIn,
      step: 'join',
      run: () => {},
    });
    out.push(inboxCommand(() => void openInbox(env)));
  } else if (view.kind === 'host' && view.status !== 'error') {
    const code = view.code;
    if (code) {
      out.push({
        id: 'copy-code',
        group: 'session',
        label: t('palette.cmd.copyCode'),
        keywords: code,
        icon: Copy,
        run: () => void copyText(env.toast, code, t('palette.cmd.codeCopied')),
      });
      out.push({
        id: 'copy-link',
        group: 'session',
        label: t('palette.cmd.copyLink'),
        keywords: t('palette.cmd.inviteKw'),
        icon: Link,
        run: () => void copyText(env.toast, 'kestrune://join/' + code, t('palette.cmd.linkCopied')),
      });
    }
    out.push(inboxCommand(() => void openInbox(env, view.inbox)));
    out.push(
      ...qualityChoices(['auto', 'studio', 'eco'], view.quality, {
        idPrefix: 'q-',
        label: (quality) => t('palette.cmd.quality', { quality: t('common.quality.' + quality) }),
        icon: Sparkles,
        pick: (quality) => invokeRun('host_set_quality', { quality }),
      }),
      leaveCommand('end', keys.leave),
    );
  } else if (view.kind === 'guest' && view.status === 'connected') {
    out.push(
      view.fullscreen
        ? {
            id: 'fs',
            group: 'session',
            label: t('palette.cmd.exitFullscreen'),
            shortcut: keys.exitFullscreen,
            icon: Minimize,
            run: () => invokeRun('guest_fullscreen', { value: false }),
          }
        : {
            id: 'fs',
            group: 'session',
            label: t('palette.cmd.fullscreen'),
            keywords: t('palette.cmd.fullscreenKw'),
            shortcut: keys.fullscreen,
            icon: Maximize,
            run: () => invokeRun('guest_fullscreen', { value: true }),
          },
    );
    const live = view.live;
    if (live?.control) {
      out.push({
        id: 'play',
        group: 'session',
        label: t(live.playing ? 'palette.cmd.stopPlayback' : 'palette.cmd.play'),
        keywords: t('palette.cmd.playKw'),
        icon: live.playing ? Square : Play,
        run: () => invokeRun('guest_daw', { cmd: live.playing ? 'stop' : 'play' }),
      });
    }
    if (view.canSendFiles) {
      out.push({
        id: 'send-files',
        group: 'files',
        label: t('palette.cmd.sendFiles'),
        keywords: t('palette.cmd.sendFilesKw'),
        icon: Upload,
        run: () =>
          void (async () => {
            // A failed picker is a cancelled choice.
            const paths = await invoke<string[] | null>('pick_files', {
              title: t('common.dialogs.pickFiles'),
              filter: t('common.dialogs.fileFilter'),
            }).catch(() => null);
            if (paths && paths.length > 0) invokeRun('guest_send_files', { paths });
          })(),
      });
      out.push({
        id: 'send-folder',
        group: 'files',
        label: t('palette.cmd.sendFolder'),
        keywords: t('palette.cmd.sendFolderKw'),
        icon: FolderOpen,
        run: () =>
          void (async () => {
            const folder = await invoke<string | null>('pick_folder', {
              title: t('palette.cmd.sendFolderTitle'),
              start: null,
            }).catch(() => null);
            if (folder) invokeRun('guest_send_files', { paths: [folder] });
          })(),
      });
    }
    out.push(
      ...qualityChoices(['studio', 'standard'], view.audioQuality, {
        idPrefix: 'aq-',
        label: (quality) => t('palette.cmd.audioQuality', { quality: t('guest.audio.' + quality) }),
        icon: Music,
        pick: (quality) => invokeRun('guest_set_audio_quality', { quality }),
      }),
      leaveCommand('leave', keys.leave),
    );
  }

  out.push({
    id: 'samples',
    group: 'files',
    label: t('palette.cmd.samples'),
    keywords: t('palette.cmd.samplesKw'),
    shortcut: keys.samples,
    icon: Library,
    run: () => {
      overlayStore.closePalette();
      openBrowser();
    },
  });
  out.push({
    id: 'mute',
    group: 'listen',
    label: t(settings.muted ? 'palette.cmd.unmute' : 'palette.cmd.mute'),
    keywords: t('palette.cmd.muteKw'),
    shortcut: keys.mute,
    icon: settings.muted ? VolumeX : Volume2,
    run: () => void env.runAppAction('mute'),
  });
  for (const tab of SETTINGS_TABS) {
    const kw = TAB_KEYWORDS[tab];
    out.push({
      id: 'set-' + tab,
      group: 'settings',
      label: t('palette.cmd.settings', { tab: t('palette.tabs.' + tab) }),
      keywords: kw ? t(kw) : undefined,
      icon: tab === 'shortcuts' ? Keyboard : SettingsIcon,
      run: () => overlayStore.openSettings(tab),
    });
  }
  return out;
}

/** Whether the leave shortcut has anything to leave: a running host session or a guest one. */
export function leavable(view: SessionView): boolean {
  if (view.kind === 'host') return view.status !== 'error';
  if (view.kind === 'guest') return view.status !== 'ended';
  return false;
}

export interface ActionEnv {
  view: SessionView;
  settings: Settings | null;
  signedIn: boolean;
  run<T>(action: () => Promise<T>): Promise<T | undefined>;
  toast(text: string, tone?: ToastTone): void;
  saveSettings(settings: Settings): Promise<Settings>;
}

/** Carries out an application action when it makes sense now; answers whether it did. */
export function applyAppAction(env: ActionEnv, action: string): boolean {
  const { view, settings } = env;
  const guest = view.kind === 'guest' && view.status === 'connected' ? view : null;
  switch (action) {
    case 'palette':
      if (!env.signedIn) return false;
      overlayStore.togglePalette();
      return true;
    case 'samples':
      if (!env.signedIn) return false;
      overlayStore.closePalette();
      openBrowser();
      return true;
    case 'fullscreen':
      if (!guest) return false;
      void env.run(() => invoke('guest_fullscreen', { value: !guest.fullscreen }));
      return true;
    case 'exitFullscreen':
      if (!guest || !guest.fullscreen) return false;
      void env.run(() => invoke('guest_fullscreen', { value: false }));
      return true;
    case 'leave':
      if (!leavable(view)) return false;
      overlayStore.openLeaveDialog();
      return true;
    case 'display1':
    case 'display2': {
      const index = action === 'display1' ? 0 : 1;
      if (!guest || !guest.displays.some((d) => d.index === index)) return false;
      void env.run(() => invoke('app_action', { action }));
      return true;
    }
    case 'mute': {
      if (!settings) return false;
      const muted = !settings.muted;
      // Only a save that went through changed anything worth announcing.
      void env
        .run(() => env.saveSettings({ ...settings, muted }))
        .then((saved) => {
          if (saved !== undefined)
            env.toast(translate(muted ? 'palette.muted' : 'palette.unmuted'));
        });
      return true;
    }
    default:
      return false;
  }
}

export function useAppAction(): (action: string) => boolean {
  const { session, settings, user, run, toast, saveSettings } = useApp();
  return useCallback(
    (action: string) =>
      applyAppAction(
        { view: session, settings, signedIn: user !== null, run, toast, saveSettings },
        action,
      ),
    [session, settings, user, run, toast, saveSettings],
  );
}

export function usePaletteCommands(): PaletteCommand[] {
  const language = useLanguage();
  const { session, settings, user, run, toast } = useApp();
  const runAppAction = useAppAction();
  return useMemo(
    () => {
      void language;
      return paletteCommands({
        view: session,
        settings,
        signedIn: user !== null,
        run,
        toast,
        runAppAction,
      });
    },
    // The labels follow the language.
    [language, session, settings, user, run, toast, runAppAction],
  );
}
