// The layer above the main window's screens. The palette, the settings dialog and the sample
// browser fill these frames in later work; the frame already routes the shortcuts to them.
import { useEffect } from 'react';
import { FolderOpen, Settings as SettingsIcon } from '../ui/icons';
import { listen } from '../bridge/backend';
import { translate, useLanguage } from '../i18n/runtime';
import { actionForEvent, isShortcutRecording } from '../shortcuts/combos';
import { overlayStore, useOverlays } from '../store/overlays';
import { useSampleBrowser } from '../store/sampleBrowser';
import { EmptyState } from '../ui/containers';
import { Modal, Sheet } from '../ui/Modal';
import { useActions } from './AppProvider';

function runAction(action: string, openBrowser: () => void): void {
  if (action === 'palette') overlayStore.togglePalette();
  else if (action === 'samples') openBrowser();
  else if (action === 'leave') overlayStore.openLeaveDialog();
}

export function GlobalOverlays() {
  useLanguage();
  const overlays = useOverlays();
  const { settings } = useActions();
  const { openBrowser } = useSampleBrowser();

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.repeat || isShortcutRecording() || !settings) return;
      const action = actionForEvent({ ...settings.shortcuts }, e);
      if (action === 'palette' || action === 'samples' || action === 'leave') {
        e.preventDefault();
        runAction(action, openBrowser);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [settings, openBrowser]);

  useEffect(() => {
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
  }, [openBrowser]);

  return (
    <Modal
      open={overlays.settings !== null}
      onClose={overlayStore.closeSettings}
      title={translate('settings.title')}
      width={720}
    >
      <EmptyState
        icon={<SettingsIcon aria-hidden />}
        title={translate('settings.tabs.general.label')}
        description={translate('settings.tabs.general.description')}
      />
    </Modal>
  );
}

export function SampleBrowserDrawer() {
  useLanguage();
  const { open, closeBrowser } = useSampleBrowser();
  return (
    <Sheet open={open} onClose={closeBrowser} title={translate('samples.dialog')} width={520}>
      <EmptyState
        icon={<FolderOpen aria-hidden />}
        title={translate('samples.title')}
        description={translate('samples.empty.noSelection')}
      />
    </Sheet>
  );
}
