// The guest's floating strip. It runs without the application context: its own store
// subscription and its own "bootstrap"; its controls come with later work.
import { useEffect, useState } from 'react';
import { invoke, listen } from '../bridge/backend';
import { resolveLanguage, setLanguage, translate, useLanguage } from '../i18n/runtime';
import { sessionStore } from '../store/session';
import type { Settings } from '../types/settings';
import type { SessionView } from '../types/view';
import { LogoMark } from '../ui/brand';

export function ToolbarWindow() {
  useLanguage();
  const [view, setView] = useState<SessionView>(() => sessionStore().state);
  useEffect(() => {
    const store = sessionStore();
    const unsubscribe = store.subscribe(setView);
    const apply = (s: Settings | null | undefined) => s && setLanguage(resolveLanguage(s.language));
    let undo: (() => void) | null = null;
    let live = true;
    listen('settings', (s) => apply(s as Settings)).then(
      (u) => (live ? (undo = u) : u()),
      () => {},
    );
    invoke<{ settings: Settings; session: SessionView }>('bootstrap', {}).then(
      (info) => {
        apply(info.settings);
        store.seed(info.session);
      },
      () => {},
    );
    return () => {
      live = false;
      unsubscribe();
      undo?.();
    };
  }, []);
  return (
    <div className="toolbar-root flex h-full items-center" data-screen="toolbar">
      <div
        className="flex h-14 w-full items-center gap-3 rounded-[6px] border border-line-strong bg-surface-2 px-3"
        aria-label={translate('toolbar.label')}
      >
        <LogoMark size={22} live={view.kind === 'guest' && view.status === 'connected'} />
        <span className="type-small text-muted">
          {view.kind === 'guest' ? view.code : translate('toolbar.label')}
        </span>
      </div>
    </div>
  );
}
