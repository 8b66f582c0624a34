// @vitest-environment jsdom
import { fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import {
  networkSummary,
  SetupFlow,
  setupRecord,
  setupRole,
  studioSections,
  type NetworkRow,
} from '../../src/screens/SetupFlow';
import { factorySettings, type Settings } from '../../src/types/settings';
import { fakeTimersEachTest, RecordingBackend, show, tick, toasts } from '../support/screens';

fakeTimersEachTest();

const firstRun: Settings = { ...factorySettings(), onboardingDone: false, primaryRole: '' };

const netRow = (id: string, status: string): NetworkRow => ({
  id,
  label: id,
  status,
  detail: id + ' detail',
});

const NETWORK = [
  {
    id: 'server',
    label: 'Server',
    status: 'ok',
    detail: 'Reachable · 42 ms',
    detailText: { key: 'backend.net.serverOk', params: { ms: '42' }, text: 'Reachable · 42 ms' },
  },
  {
    id: 'stun',
    label: 'Direct connection',
    status: 'warn',
    detail: 'No STUN server reachable. The firewall is not the cause.',
    // A text the catalogue must override: the row shows the catalogue's, in the user's language.
    detailText: { key: 'backend.net.stunNoServer', text: 'x' },
  },
  { id: 'turn', label: 'Relay', status: 'ok', detail: 'Available (TURN).' },
];

type Answers = ConstructorParameters<typeof RecordingBackend>[0];
const answers = (over: Answers = {}): Answers => ({
  save_settings: (a) => a.settings,
  default_paths: () => ({ inbox: '/home/u/Kestrune/Inbox' }),
  diagnostics: () => ({ audioOutputs: ['Speakers', 'Focusrite USB'] }),
  midi_ports: () => ({ inputs: ['KeyStep 37'], outputs: [] }),
  network_check: () => NETWORK,
  ...over,
});

async function showSetup(over: Answers = {}, settings: Settings = firstRun) {
  const b = new RecordingBackend(answers(over), { settings });
  await show(<SetupFlow />, b, 600);
  return b;
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
async function press(name: string) {
  fireEvent.click(button(name));
  // One step for the save's answer, one for the old step's fade-out that it starts.
  await tick(600);
  await tick(600);
}
const saved = (b: RecordingBackend) => b.sent('save_settings').map((a) => a.settings as Settings);
const select = (name: string) =>
  document.querySelector<HTMLButtonElement>(`[role="combobox"][name="${name}"]`);
/** The labels a drop-down offers, read from its opened list, which is closed again. */
function choices(name: string): string[] {
  fireEvent.click(select(name)!);
  const labels = screen.getAllByRole('option').map((o) => o.textContent ?? '');
  fireEvent.click(select(name)!);
  return labels;
}
function choose(name: string, value: string): void {
  fireEvent.click(select(name)!);
  fireEvent.click(document.querySelector(`[role="option"][data-value="${value}"]`)!);
}
/** The step's title, which the stepper's current step must name too. */
const heading = () => {
  const title = screen.getByRole('heading', { level: 1 }).textContent;
  expect(document.querySelector('[aria-current="step"]')?.textContent).toBe(title);
  return title;
};

describe('setup rules', () => {
  it.each([
    ['', 'both'],
    ['host', 'host'],
    ['guest', 'guest'],
    ['both', 'both'],
    ['admin', 'both'],
  ])('a stored role %j counts as %s', (stored, role) => {
    expect(setupRole({ primaryRole: stored })).toBe(role);
  });

  it.each([
    ['host', { monitoring: false, files: true }],
    ['guest', { monitoring: true, files: false }],
    ['both', { monitoring: true, files: true }],
  ] as const)('the %s role shows %j', (role, sections) => {
    expect(studioSections(role)).toEqual(sections);
  });

  it('a save writes the whole draft with its role, and touches no other field', () => {
    const draft = { ...firstRun, midiInput: 'off', maxFileMb: 77 };
    expect(setupRecord(draft, true)).toEqual({
      ...draft,
      primaryRole: 'both',
      onboardingDone: true,
    });
  });

  it.each([
    [null, false, 'Running…', 'faint'],
    [[], true, 'Test failed', 'warn'],
    [['ok', 'ok', 'warn'], false, '2/3 OK', 'warn'],
    [['ok', 'error', 'ok'], false, '2/3 OK', 'warn'],
    [['ok', 'ok', 'ok'], false, '3/3 OK', 'ok'],
  ])('statuses %j (failed %s) read %s in the %s tone', (statuses, failed, text, tone) => {
    const rows = statuses && statuses.map((s, i) => netRow('r' + i, s));
    expect(networkSummary(rows, failed)).toEqual({ text, tone });
  });
});

describe('setup flow', () => {
  it('Skip on the first step with nothing chosen stores both and done', async () => {
    const b = await showSetup();
    expect(heading()).toBe('Usage');
    await press('Skip');
    expect(saved(b)).toEqual([{ ...firstRun, primaryRole: 'both', onboardingDone: true }]);
  });

  it.each([
    ['Host', ['files'], 'host'],
    ['Join', ['monitoring'], 'guest'],
    ['Both', ['monitoring', 'files'], 'both'],
  ])('choosing %s shows the sections %j and saves the role', async (label, sections, role) => {
    const b = await showSetup();
    fireEvent.click(screen.getByRole('radio', { name: new RegExp('^' + label) }));
    await tick();
    expect(screen.getByRole('radio', { checked: true }).dataset.role).toBe(role);
    await press('Continue');
    expect(saved(b).map((s) => [s.primaryRole, s.onboardingDone])).toEqual([[role, false]]);
    expect(heading()).toBe('Studio');
    const shown = [...document.querySelectorAll<HTMLElement>('[data-section]')].map(
      (e) => e.dataset.section,
    );
    expect(shown).toEqual(sections);
    // The device lists are asked for only when the monitoring section shows.
    expect(b.sent('diagnostics').length).toBe(sections.includes('monitoring') ? 1 : 0);
    expect(b.sent('midi_ports').length).toBe(sections.includes('monitoring') ? 1 : 0);
    expect(b.sent('default_paths')).toHaveLength(1);
  });

  it('arrow keys move the choice round the three roles', async () => {
    await showSetup();
    const checked = () => screen.getByRole('radio', { checked: true }).dataset.role;
    expect(checked()).toBe('both');
    fireEvent.keyDown(screen.getByRole('radiogroup'), { key: 'ArrowDown' });
    await tick();
    expect(checked()).toBe('host');
    fireEvent.keyDown(screen.getByRole('radiogroup'), { key: 'ArrowUp' });
    await tick();
    expect(checked()).toBe('both');
  });

  it('the studio choices are saved: the system default as null, no MIDI keyboard as off', async () => {
    const b = await showSetup({}, { ...firstRun, audioDevice: 'Speakers', midiInput: 'auto' });
    await press('Continue');
    expect(choices('audioDevice')).toEqual(['System default', 'Speakers', 'Focusrite USB']);
    expect(select('audioDevice')!.dataset.value).toBe('Speakers');
    choose('audioDevice', '');
    choose('midiInput', 'off');
    fireEvent.change(screen.getByPlaceholderText('/home/u/Kestrune/Inbox'), {
      target: { value: '/data/inbox' },
    });
    await tick();
    await press('Continue');
    expect(saved(b)[1]).toMatchObject({
      audioDevice: null,
      midiInput: 'off',
      inboxDir: '/data/inbox',
      onboardingDone: false,
    });
    expect(heading()).toBe('Network');
  });

  it('Back keeps the choices and Continue saves them once more', async () => {
    const b = await showSetup();
    await press('Continue');
    choose('midiInput', 'KeyStep 37');
    await press('Continue');
    await press('Back');
    expect(heading()).toBe('Studio');
    expect(select('midiInput')!.dataset.value).toBe('KeyStep 37');
    await press('Continue');
    expect(saved(b).map((s) => s.midiInput)).toEqual(['auto', 'KeyStep 37', 'KeyStep 37']);
  });

  it('the network rows show their notices, and a failed test can be run again', async () => {
    let fail = true;
    const b = await showSetup({
      network_check: () => {
        if (fail) throw { code: 'x', message: 'down' };
        return NETWORK;
      },
    });
    await press('Continue');
    await press('Continue');
    expect(screen.getByText('Test failed')).toBeTruthy();
    expect(screen.getByText(/Could not run the test/)).toBeTruthy();
    fail = false;
    await press('Test again');
    expect(b.sent('network_check')).toHaveLength(2);
    expect(screen.getByText('2/3 OK').dataset.summary).toBe('warn');
    const rows = [...document.querySelectorAll<HTMLElement>('[data-check]')].map((r) => [
      r.dataset.check,
      r.dataset.status,
      r.textContent,
    ]);
    expect(rows).toEqual([
      ['server', 'ok', 'ServerReachable · 42 ms'],
      ['stun', 'warn', 'Direct connectionNo STUN server reachable. The firewall is not the cause.'],
      ['turn', 'ok', 'RelayAvailable (TURN).'],
    ]);
  });

  it('a failed save moves on from the first steps, but Finish stays on the last one', async () => {
    let refuse = true;
    const b = await showSetup({
      save_settings: (a) => {
        if (refuse) throw { code: 'io', message: 'disk full' };
        return a.settings;
      },
    });
    await press('Continue');
    expect(heading()).toBe('Studio');
    await press('Continue');
    expect(heading()).toBe('Network');
    await press('Finish');
    expect(heading()).toBe('Network');
    expect(toasts().filter((t) => t.startsWith('bad:'))).toHaveLength(3);
    refuse = false;
    await press('Finish');
    expect(saved(b).at(-1)).toMatchObject({ primaryRole: 'both', onboardingDone: true });
  });

  it('device lists that fail leave only the built-in choices', async () => {
    const refuse = () => {
      throw { code: 'x', message: 'no' };
    };
    await showSetup({ default_paths: refuse, diagnostics: refuse, midi_ports: refuse });
    await press('Continue');
    expect(choices('audioDevice')).toEqual(['System default']);
    expect(choices('midiInput')).toEqual(['Automatic', 'None']);
    expect(toasts()).toEqual([]);
  });

  it('shows its texts in French', async () => {
    await showSetup({}, { ...firstRun, language: 'fr' });
    expect(screen.getByRole('button', { name: 'Passer' })).toBeTruthy();
    expect(screen.getByRole('radio', { name: /^Rejoindre/ })).toBeTruthy();
    await press('Continuer');
    await press('Continuer');
    expect(document.querySelector<HTMLElement>('[data-check="stun"]')!.textContent).toBe(
      "Connexion directeAucun serveur STUN joignable. Le pare-feu n'est pas en cause.",
    );
  });
});
