import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './ui/styles.css';
import './i18n/runtime';
import { chooseBackend, type Backend } from './bridge/backend';
import { InterfaceRoot } from './app/InterfaceRoot';

function trackVisibility(): void {
  const apply = () => {
    if (document.visibilityState === 'hidden')
      document.documentElement.setAttribute('data-hidden', '');
    else document.documentElement.removeAttribute('data-hidden');
  };
  apply();
  document.addEventListener('visibilitychange', apply);
}

async function boot(): Promise<void> {
  let fallback: (() => Backend) | undefined;
  // Only the dev server and the tests carry the simulated back end; the shipped build drops this
  // branch, so without the shell it shows the "bridge unavailable" screen.
  if (__KT_SIMULATED__) {
    const { simulatedFromLocation } = await import('./simulated/install');
    fallback = simulatedFromLocation;
  }
  chooseBackend(fallback);
  trackVisibility();
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <InterfaceRoot />
    </StrictMode>,
  );
}

void boot();
