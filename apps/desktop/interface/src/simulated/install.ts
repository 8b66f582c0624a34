import { SimulatedBackend, type SimulatedOptions } from './SimulatedBackend';

declare global {
  interface Window {
    __ktMock?: SimulatedBackend;
  }
}

// Query values of `mock` that start the demo account signed in.
const SIGNED_IN = new Set(['1', 'true', 'yes', 'signed-in']);

/** Reads the page address's query keys into the simulation's switches. */
export function optionsFromQuery(search: string): SimulatedOptions {
  const q = new URLSearchParams(search);
  const o: SimulatedOptions = {};
  const mock = q.get('mock');
  o.signedIn = mock !== null && SIGNED_IN.has(mock);
  const delay = q.get('delay');
  if (delay !== null && delay.trim() !== '' && Number.isFinite(Number(delay)) && Number(delay) >= 0)
    o.delay = Number(delay);
  if (q.has('accept')) o.autoAccept = q.get('accept') === '1';
  o.waitingRoom = q.get('waiting') === '1';
  const limit = q.get('audiolimit');
  if (limit === 'host' || limit === 'link') o.audioLimit = limit;
  if (q.has('drop')) o.drop = q.get('drop') === 'lost' ? 'lost' : 'back';
  o.holdStates = q.get('hold') === '1';
  o.holdLists = q.get('lists') === 'held';
  o.firstRun = q.get('firstrun') === '1';
  o.netFiltered = q.get('net') === 'filtered';
  o.emptyHistory = q.get('history') === '0';
  if (q.has('reset')) o.reset = q.get('reset');
  o.displays = q.get('displays') === '2' ? 2 : 1;
  const lang = q.get('lang');
  if (lang === 'fr' || lang === 'en' || lang === 'auto') o.language = lang;
  if (q.has('update')) o.update = q.get('update');
  return o;
}

/** Builds the simulation from the page address and publishes it as `__ktMock`. */
export function simulatedFromLocation(): SimulatedBackend {
  const backend = new SimulatedBackend(optionsFromQuery(location.search));
  window.__ktMock = backend;
  return backend;
}
