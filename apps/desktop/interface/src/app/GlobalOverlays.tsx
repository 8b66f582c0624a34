// The layer above the main window's screens: the command palette, the leave confirmation and
// the settings dialog; it also turns the global shortcuts, typed in the window or sent by the
// shell, into actions.
import { useEffect, useRef } from 'react';
import { listen } from '../bridge/backend';
import { translate, useLanguage } from '../i18n/runtime';
import { actionForEvent, isShortcutRecording } from '../shortcuts/combos';
import { overlayStore, useOverlays } from '../store/overlays';
import { Modal } from '../ui/Modal';
import { Button } from '../ui/Button';
import { invoke } from '../bridge/backend';
import { SettingsDialog } from '../settings/SettingsDialog';
import { CommandPalette } from '../palette/CommandPalette';
import { leavable, useAppAction } from '../palette/commands';
import { useApp } from './AppProvider';

export { leavable };

function useShortcutHandling(settingsOpen: boolean): void {
  const { settings, user } = useApp();
  const runAppAction = useAppAction();
  // The session view changes many times a second; the shell's listener reads the latest action
  // helper instead of subscribing again each time.
  const latest = useRef(runAppAction);
  useEffect(() => {
    latest.current = runAppAction;
  }, [runAppAction]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.repeat || isShortcutRecording() || !settings) return;
      const action = actionForEvent({ ...settings.shortcuts }, e);
      if (!action) return;
      // The settings dialog keeps the keyboard, except for the way out of full screen.
      if (settingsOpen && action !== 'exitFullscreen') return;
      if (runAppAction(action)) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [settings, settingsOpen, runAppAction]);

  // The shell's palette shortcut opens the palette even signed out, so that it says why it is empty.
  useEffect(() => {
    let undo: (() => void) | null = null;
    let live = true;
    listen('shortcut', (action) => {
      if (String(action) === 'palette') overlayStore.openPalette();
      else latest.current(String(action));
    }).then(
      (u) => (live ? (undo = u) : u()),
      () => {},
    );
    return () => {
      live = false;
      undo?.();
    };
  }, [user]);
}

export function GlobalOverlays() {
  useLanguage();
  const overlays = useOverlays();
  useShortcutHandling(overlays.settings !== null);

  return (
    <>
      <CommandPalette
        open={overlays.palette}
        seq={overlays.paletteSeq}
        onClose={overlayStore.closePalette}
      />
      <LeaveDialog open={overlays.leave} />
      <SettingsDialog
        open={overlays.settings !== null}
        onClose={overlayStore.closeSettings}
        initialTab={overlays.settings ?? 'general'}
      />
    </>
  );
}

/** The confirmation of the leave shortcut: ending a hosted session or leaving a joined one. */
function LeaveDialog({ open }: { open: boolean }) {
  const { session, run } = useApp();
  const host = session.kind === 'host';
  const code = session.kind === 'guest' ? session.code : null;
  const confirm = () => {
    overlayStore.closeLeaveDialog();
    void run(() => invoke(host ? 'host_stop' : 'guest_leave', {}));
  };
  return (
    <Modal
      open={open && leavable(session)}
      onClose={overlayStore.closeLeaveDialog}
      title={translate(host ? 'palette.endTitle' : 'palette.leaveTitle')}
      description={
        host
          ? translate('palette.endDesc')
          : code
            ? translate('palette.leaveDesc', { code })
            : undefined
      }
      width={420}
      footer={
        <>
          <Button variant="ghost" onClick={overlayStore.closeLeaveDialog}>
            {translate('common.actions.cancel')}
          </Button>
          <Button variant="danger" autoFocus onClick={confirm} data-action="confirm-leave">
            {translate(host ? 'palette.end' : 'palette.leave')}
          </Button>
        </>
      }
    />
  );
}
