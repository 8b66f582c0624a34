// A newer version of the program, found by an hourly check and offered while no session runs.
import { useEffect, useRef, useState } from 'react';
import { AnimatePresence, motion } from 'motion/react';
import { invoke } from '../bridge/backend';
import { translate, useLanguage } from '../i18n/runtime';
import { sendNotification } from '../store/session';
import { Button, IconButton } from '../ui/Button';
import { Download, X } from '../ui/icons';
import { usePresets } from '../ui/usePresets';
import { useApp } from './AppProvider';

export const UPDATE_CHECK_MS = 3_600_000;

interface Update {
  version: string;
  notes?: string | null;
}

// Both last for the program's run, not for one mount of the banner.
let dismissed = false;
let notifiedVersion: string | null = null;

export function resetUpdateBannerForTests(): void {
  dismissed = false;
  notifiedVersion = null;
}

export function UpdateBanner() {
  useLanguage();
  const { ready, session, run } = useApp();
  const { presets } = usePresets();
  const [update, setUpdate] = useState<Update | null>(null);
  const [installing, setInstalling] = useState(false);
  const [, setDismissedSeq] = useState(0);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    if (!ready) return;
    const check = () =>
      invoke<Update | null>('update_check').then(
        (answer) => {
          if (!live.current) return;
          const next = answer && typeof answer.version === 'string' ? answer : null;
          setUpdate(next);
          if (next && next.version !== notifiedVersion) {
            notifiedVersion = next.version;
            sendNotification({
              category: 'updates',
              title: translate('notify.updateTitle'),
              body: translate('update.notifyBody', { version: next.version }),
            });
          }
        },
        () => {},
      );
    void check();
    const timer = setInterval(check, UPDATE_CHECK_MS);
    return () => clearInterval(timer);
  }, [ready]);

  const shown = update !== null && !dismissed && session.kind === 'idle';
  const install = async () => {
    setInstalling(true);
    await run(() => invoke('update_install'));
    if (live.current) setInstalling(false);
  };
  return (
    <AnimatePresence>
      {shown && (
        <motion.div
          role="status"
          data-update={update.version}
          initial={{ opacity: 0, y: -6 }}
          animate={{ opacity: 1, y: 0 }}
          exit={{ opacity: 0, y: -6 }}
          transition={presets.pop.transition}
          // The one horizontal shift, through motion: a translate class would add a second one.
          style={{ x: '-50%' }}
          // Above the screens but under the dialogs' layer, whose fields it would cover.
          className="fixed top-14 left-1/2 z-40 flex max-w-[min(640px,calc(100vw-32px))] items-center gap-3 rounded-md border border-line-strong bg-surface-2 py-2 pr-2 pl-3 text-[13px] shadow-overlay"
        >
          <Download size={15} aria-hidden className="shrink-0 text-accent" />
          <span className="min-w-0 truncate">
            {translate('update.availableBefore')}
            <span className="font-mono">{update.version}</span>
            {translate('update.availableAfter')}
            {update.notes && <span className="text-faint">{' · ' + update.notes}</span>}
          </span>
          <Button
            variant="primary"
            size="sm"
            disabled={installing}
            aria-busy={installing}
            onClick={install}
            data-action="update"
          >
            {translate('common.actions.update')}
          </Button>
          <IconButton
            size="sm"
            label={translate('common.actions.later')}
            onClick={() => {
              dismissed = true;
              setDismissedSeq((n) => n + 1);
            }}
          >
            <X size={14} aria-hidden />
          </IconButton>
        </motion.div>
      )}
    </AnimatePresence>
  );
}
