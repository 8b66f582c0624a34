// @vitest-environment jsdom
// Opening the settings dialog: the draft taken from the saved record and the first tab drawn,
// then closed again; and a tab change, the dialog's other frequent redraw.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { afterAll, bench, describe } from 'vitest';
import { resetBackendForTests, type Backend } from '../../src/bridge/backend';
import { AppProvider } from '../../src/app/AppProvider';
import { setLanguage } from '../../src/i18n/runtime';
import { SettingsDialog } from '../../src/settings/SettingsDialog';
import type { TabId } from '../../src/settings/draft';
import { factorySettings } from '../../src/types/settings';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
setLanguage('en');
const backend: Backend = {
  invoke: (command) =>
    Promise.resolve(
      command === 'bootstrap'
        ? { version: '0', settings: factorySettings(), user: null, session: { kind: 'idle' } }
        : null,
    ),
  listen: () => Promise.resolve(() => {}),
};
resetBackendForTests(backend);

const container = document.createElement('div');
document.body.append(container);
const root = createRoot(container);
const draw = (open: boolean, tab: TabId = 'general') =>
  flushSync(() =>
    root.render(
      <AppProvider>
        <SettingsDialog open={open} onClose={() => {}} initialTab={tab} />
      </AppProvider>,
    ),
  );
draw(false);
// The saved record arrives with "bootstrap"; the dialog draws nothing before it.
await new Promise((r) => setTimeout(r, 50));
draw(false);

describe('settings dialog', () => {
  afterAll(() => flushSync(() => root.unmount()));
  bench('open on the general tab, then close', () => {
    draw(true);
    draw(false);
  });
  const tabs: TabId[] = ['general', 'audio', 'video', 'files', 'hosting', 'network', 'shortcuts'];
  let i = 0;
  bench('reopen on another tab', () => {
    draw(true, tabs[i++ % tabs.length]);
  });
});
