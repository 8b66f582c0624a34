import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from 'react';
import { invoke, listen } from '../bridge/backend';
import { errorText, resolveLanguage, setLanguage } from '../i18n/runtime';
import { sessionStore, useSessionNotifications } from '../store/session';
import type { Settings } from '../types/settings';
import { IDLE_VIEW, type Account, type SessionView } from '../types/view';

export type ToastTone = 'info' | 'ok' | 'bad';

export interface Toast {
  id: number;
  tone: ToastTone;
  text: string;
}

export interface BootInfo {
  version: string;
  settings: Settings | null;
  user: Account | null;
  session: SessionView;
  pendingJoin: string | null;
  pendingReset: string | null;
  offline: boolean;
}

export interface Actions {
  run<T>(action: () => Promise<T>, success?: string): Promise<T | undefined>;
  toast(text: string, tone?: ToastTone): void;
  settings: Settings | null;
  saveSettings(settings: Settings): Promise<Settings>;
}

export interface AppContextValue extends Actions {
  ready: boolean;
  version: string;
  offline: boolean;
  user: Account | null;
  setUser(user: Account | null): void;
  session: SessionView;
  pendingJoin: string | null;
  clearPendingJoin(): void;
  pendingReset: string | null;
  clearPendingReset(): void;
  toasts: Toast[];
  dismissToast(id: number): void;
}

const AppContext = createContext<AppContextValue | null>(null);
const ActionsContext = createContext<Actions | null>(null);

export function useApp(): AppContextValue {
  const v = useContext(AppContext);
  if (!v) throw new Error('useApp outside AppProvider');
  return v;
}

export function useActions(): Actions {
  const v = useContext(ActionsContext);
  if (!v) throw new Error('useActions outside AppProvider');
  return v;
}

export const TOAST_MS = 4000;
export const TOAST_BAD_MS = 7000;

let nextToastId = 1;

function NotificationWatch() {
  useSessionNotifications();
  return null;
}

export function AppProvider({ children }: { children: ReactNode }) {
  const [ready, setReady] = useState(false);
  const [boot, setBoot] = useState<BootInfo | null>(null);
  const [user, setUser] = useState<Account | null>(null);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [session, setSession] = useState<SessionView>(() => sessionStore().state);
  const [pendingJoin, setPendingJoin] = useState<string | null>(null);
  const [pendingReset, setPendingReset] = useState<string | null>(null);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  const dismissToast = useCallback((id: number) => {
    const t = timers.current.get(id);
    if (t !== undefined) clearTimeout(t);
    timers.current.delete(id);
    setToasts((list) => list.filter((x) => x.id !== id));
  }, []);

  const toast = useCallback(
    (text: string, tone: ToastTone = 'info') => {
      const id = nextToastId++;
      setToasts((list) => [...list.slice(-3), { id, tone, text }]);
      timers.current.set(
        id,
        setTimeout(() => dismissToast(id), tone === 'bad' ? TOAST_BAD_MS : TOAST_MS),
      );
    },
    [dismissToast],
  );

  const run = useCallback(
    async <T,>(action: () => Promise<T>, success?: string): Promise<T | undefined> => {
      try {
        const result = await action();
        if (success) toast(success, 'ok');
        return result;
      } catch (e) {
        toast(errorText(e), 'bad');
        return undefined;
      }
    },
    [toast],
  );

  const saveSettings = useCallback(async (next: Settings) => {
    const saved = (await invoke<Settings>('save_settings', { settings: next })) ?? next;
    setSettings(saved);
    return saved;
  }, []);

  useEffect(() => {
    const store = sessionStore();
    const unsubscribe = store.subscribe((view) => setSession(view));
    let live = true;
    const undo: (() => void)[] = [];
    const keep = (u: () => void) => (live ? undo.push(u) : u());
    (async () => {
      // Each listener is in place before the next is registered.
      try {
        keep(await listen('deep-link-join', (code) => setPendingJoin(String(code))));
        keep(await listen('deep-link-reset', (token) => setPendingReset(String(token))));
        keep(await listen('settings', (s) => setSettings(s as Settings)));
      } catch {
        // A listener the shell refuses simply never fires.
      }
      if (!live) return;
      try {
        const info = await invoke<BootInfo>('bootstrap', {});
        if (!live) return;
        setBoot(info);
        setUser(info.user ?? null);
        setSettings(info.settings ?? null);
        store.seed(info.session ?? IDLE_VIEW);
        setSession(store.state);
        if (info.pendingJoin != null) setPendingJoin(info.pendingJoin);
        if (info.pendingReset != null) setPendingReset(info.pendingReset);
      } catch (e) {
        if (!live) return;
        setBoot({
          version: '?',
          settings: null,
          user: null,
          session: IDLE_VIEW,
          pendingJoin: null,
          pendingReset: null,
          offline: true,
        });
        toast(errorText(e), 'bad');
      }
      if (live) setReady(true);
    })();
    return () => {
      live = false;
      unsubscribe();
      for (const u of undo) u();
    };
  }, [toast]);

  useEffect(
    () => () => {
      for (const t of timers.current.values()) clearTimeout(t);
    },
    [],
  );

  const lastLanguage = useRef<string | null>(null);
  useEffect(() => {
    if (!settings || settings.language === lastLanguage.current) return;
    lastLanguage.current = settings.language;
    setLanguage(resolveLanguage(settings.language));
  }, [settings]);

  const actions = useMemo<Actions>(
    () => ({ run, toast, settings, saveSettings }),
    [run, toast, settings, saveSettings],
  );

  const value = useMemo<AppContextValue>(
    () => ({
      ...actions,
      ready,
      version: boot?.version ?? '',
      offline: boot?.offline ?? false,
      user,
      setUser,
      session,
      pendingJoin,
      clearPendingJoin: () => setPendingJoin(null),
      pendingReset,
      clearPendingReset: () => setPendingReset(null),
      toasts,
      dismissToast,
    }),
    [actions, ready, boot, user, session, pendingJoin, pendingReset, toasts, dismissToast],
  );

  return (
    <ActionsContext.Provider value={actions}>
      <AppContext.Provider value={value}>
        <NotificationWatch />
        {children}
      </AppContext.Provider>
    </ActionsContext.Provider>
  );
}
