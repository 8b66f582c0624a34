// @vitest-environment jsdom
// The host screen itself, eight guests with statistics, patched the way the publisher does at
// 30 Hz: one guest's figures per patch. A frame at 30 Hz lasts 33 ms; a patch and its re-render
// should take a small part of it.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { afterAll, bench, describe } from 'vitest';
import { resetBackendForTests, type Backend } from '../../src/bridge/backend';
import { AppProvider } from '../../src/app/AppProvider';
import { setLanguage } from '../../src/i18n/runtime';
import { HostScreen } from '../../src/screens/HostScreen';
import { mergePatch } from '../../src/store/session';
import { factorySettings } from '../../src/types/settings';
import type { SessionView } from '../../src/types/view';
import { busyHostView, statsPatch } from '../support/busyHost';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
setLanguage('en');
const backend: Backend = {
  invoke: (command) =>
    Promise.resolve(
      command === 'bootstrap'
        ? { version: '0', settings: factorySettings(), user: null, session: { kind: 'idle' } }
        : command === 'history_get'
          ? { sessions: [], guests: [] }
          : null,
    ),
  listen: () => Promise.resolve(() => {}),
};
resetBackendForTests(backend);

describe('host screen, eight guests, one statistics patch', () => {
  const container = document.createElement('div');
  document.body.append(container);
  const root = createRoot(container);
  let view: SessionView = busyHostView();
  const draw = () =>
    flushSync(() =>
      root.render(
        <AppProvider>
          <HostScreen view={view} />
        </AppProvider>,
      ),
    );
  draw();
  // Unmounted before the environment goes, so no render is left for a torn-down window.
  afterAll(() => flushSync(() => root.unmount()));
  let n = 0;
  bench('merge the patch and re-render the screen', () => {
    view = mergePatch(view, statsPatch(n++)) as SessionView;
    draw();
  });
  let k = 0;
  bench('re-render after a whole new view (a full view)', () => {
    view = structuredClone(mergePatch(view, statsPatch(k++))) as SessionView;
    draw();
  });
});
