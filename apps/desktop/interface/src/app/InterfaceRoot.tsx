import { lazy, Suspense } from 'react';
import { MotionConfig } from 'motion/react';
import { currentBackend } from '../bridge/backend';
import { useLanguage } from '../i18n/runtime';
import { AppProvider } from './AppProvider';
import { BridgeUnavailable } from './BridgeUnavailable';
import { GlobalOverlays } from './GlobalOverlays';
import { UpdateBanner } from './UpdateBanner';
import { SampleBrowserDrawer } from './SampleBrowserDrawer';
import { ScreenSwitch } from './ScreenSwitch';
import { ToastStack } from './ToastStack';
import { ToolbarWindow } from './ToolbarWindow';

const DesignSpecimen = lazy(() => import('../design/DesignSpecimen'));

export function InterfaceRoot({
  hash = typeof location !== 'undefined' ? location.hash : '',
}: {
  hash?: string;
}) {
  useLanguage();
  if (hash.startsWith('#/toolbar')) {
    return currentBackend() ? <ToolbarWindow /> : <BridgeUnavailable />;
  }
  if (hash.startsWith('#/design')) {
    return (
      <MotionConfig reducedMotion="user">
        <Suspense fallback={null}>
          <DesignSpecimen />
        </Suspense>
      </MotionConfig>
    );
  }
  if (!currentBackend()) return <BridgeUnavailable />;
  return (
    <MotionConfig reducedMotion="user">
      <AppProvider>
        <div className="relative h-full overflow-hidden bg-bg">
          <ScreenSwitch />
        </div>
        <ToastStack />
        <SampleBrowserDrawer />
        <GlobalOverlays />
        <UpdateBanner />
      </AppProvider>
    </MotionConfig>
  );
}
