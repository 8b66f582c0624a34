import { AnimatePresence, motion } from 'motion/react';
import type { ReactNode } from 'react';
import { durations, timed } from '../ui/motion';
import { usePresets } from '../ui/usePresets';
import { LogoMark } from '../ui/brand';
import { useApp } from './AppProvider';
import { AuthScreen } from '../screens/AuthScreen';
import { GuestScreen } from '../screens/GuestScreen';
import { HomeScreen } from '../screens/HomeScreen';
import { HostScreen } from '../screens/HostScreen';
import { SetupFlow } from '../screens/SetupFlow';
import type { Settings } from '../types/settings';
import type { SessionView } from '../types/view';

export type ScreenId = 'boot' | 'auth' | 'setup' | 'home' | 'host' | 'guest';

export function screenFor(
  ready: boolean,
  view: SessionView,
  signedIn: boolean,
  pendingReset: boolean,
  settings: Settings | null,
): ScreenId {
  if (!ready) return 'boot';
  if (view.kind !== 'idle') return view.kind;
  if (!signedIn || pendingReset) return 'auth';
  if (settings && settings.onboardingDone === false) return 'setup';
  return 'home';
}

export function BootSplash() {
  const { reduced } = usePresets();
  return (
    <div className="bg-stage flex h-full items-center justify-center" data-screen="boot">
      <motion.div
        initial={{ opacity: 0 }}
        animate={{ opacity: 1 }}
        transition={timed(durations.slow, reduced, reduced ? 0 : 0.15)}
      >
        <LogoMark size={32} />
      </motion.div>
    </div>
  );
}

export function ScreenSwitch() {
  const app = useApp();
  const { reduced } = usePresets();
  const id = screenFor(
    app.ready,
    app.session,
    app.user !== null,
    app.pendingReset !== null,
    app.settings,
  );
  let screen: ReactNode;
  switch (id) {
    case 'boot':
      screen = <BootSplash />;
      break;
    case 'auth':
      screen = <AuthScreen />;
      break;
    case 'setup':
      screen = <SetupFlow />;
      break;
    case 'home':
      screen = <HomeScreen />;
      break;
    case 'host':
      screen = <HostScreen view={app.session} />;
      break;
    case 'guest':
      screen = <GuestScreen view={app.session} />;
      break;
  }
  return (
    <AnimatePresence initial={false}>
      <motion.div
        key={id}
        className="absolute inset-0"
        initial={{ opacity: 0 }}
        animate={{ opacity: 1, transition: timed(durations.slow, reduced) }}
        exit={{ opacity: 0, transition: timed(durations.fast, reduced) }}
      >
        {screen}
      </motion.div>
    </AnimatePresence>
  );
}
