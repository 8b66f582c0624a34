// The layer above the main window's screens: the settings dialog, the leave confirmation, and later
// the palette; it already routes the global shortcuts, typed in the window or sent by the shell, to them.
import { useEffect } from 'react';
import { listen } from '../bridge/backend';
import { translate, useLanguage } from '../i18n/runtime';
import { actionForEvent, isShortcutRecording } from '../shortcuts/combos';
import { overlayStore, useOverlays } from '../store/overlays';
import { useSampleBrowser } from '../store/sampleBrowser';
import { Modal } from '../ui/Modal';
import { Button } from '../ui/Button';
import { invoke } from '../bridge/backend';
import type { SessionView } from '../types/view';
import { SettingsDialog } from '../settings/SettingsDialog';
import { useApp } from './AppProvider';

function runAction(action: string, openBrowser: () => void): void {
  if (action === 'palette') overlayStore.togglePalette();
  else if (action === 'samples') openBrowser();
  else if (action === 'leave') overlayStore.openLeaveDialog();
}

export function GlobalOverlays() {
  useLanguage();
  const overlays = useOverlays();
  const { settings, user } = useApp();
  const { openBrowser } = useSampleBrowser();
  // Application shortcuts belong to the signed-in screens; before that there is nothing for
  // them to open.
  const signedIn = user !== null;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.repeat || isShortcutRecording() || !settings || !signedIn) return;
      const action = actionForEvent({ ...settings.shortcuts }, e);
      if (action === 'palette' || action === 'samples' || action === 'leave') {
        e.preventDefault();
        runAction(action, openBrowser);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [settings, signedIn, openBrowser]);

  useEffect(() => {
    if (!signedIn) return;
    let undo: (() => void) | null = null;
    let live = true;
    listen('shortcut', (action) => runAction(String(action), openBrowser)).then(
      (u) => (live ? (undo = u) : u()),
      () => {},
    );
    return () => {
      live = false;
      undo?.();
    };
  }, [signedIn, openBrowser]);

  return (
    <>
      <LeaveDialog open={overlays.leave} />
      <SettingsDialog
        open={overlays.settings !== null}
        onClose={overlayStore.closeSettings}
        initialTab={overlays.settings ?? 'general'}
      />
    </>
  );
}

/** Whether the leave shortcut has anything to leave: a running host session or a guest one. */
export function leavable(view: SessionView): boolean {
  if (view.kind === 'host') return view.status !== 'error';
  if (view.kind === 'guest') return view.status !== 'ended';
  return false;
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
