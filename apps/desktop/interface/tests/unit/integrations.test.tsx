// @vitest-environment jsdom
import { fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import {
  IntegrationsPanel,
  integrationBadge,
  orderEntries,
  type IntegrationEntry,
} from '../../src/settings/IntegrationsPanel';
import { fakeTimersEachTest, RecordingBackend, show, tick, toasts } from '../support/screens';

fakeTimersEachTest();

const entry = (over: Partial<IntegrationEntry>): IntegrationEntry => ({
  id: 'plugin',
  name: 'Plug-ins',
  detected: true,
  status: 'installed',
  path: '/home/u/.vst3',
  hint: '',
  system: false,
  ...over,
});

describe('integration presentation', () => {
  it.each([
    ['installed', true, 'ok', 'ok', 'Installed'],
    ['outdated', true, 'warn', 'warn', 'Update available'],
    ['missing', true, 'neutral', 'idle', 'Not installed'],
    ['unavailable', true, 'bad', 'bad', 'Unavailable'],
    ['installed', false, 'ok', 'idle', 'Installed'],
    ['unavailable', false, 'bad', 'idle', 'Unavailable'],
  ] as const)('%s, detected %s', (status, detected, tone, dot, text) => {
    expect(integrationBadge({ status, detected })).toEqual({ tone, dot, text });
  });

  it('lists detected DAWs first and keeps the answered order within each group', () => {
    const list = [
      entry({ id: 'a', detected: false }),
      entry({ id: 'b' }),
      entry({ id: 'c', detected: false }),
      entry({ id: 'd' }),
    ];
    expect(orderEntries(list).map((e) => e.id)).toEqual(['b', 'd', 'a', 'c']);
  });
});

describe('integrations panel', () => {
  const status = () => [
    entry({ id: 'plugin' }),
    entry({ id: 'bitwig', name: 'Bitwig Studio', status: 'outdated', hint: 'Restart Bitwig.' }),
    entry({ id: 'fl', name: 'FL Studio', detected: false, status: 'missing' }),
    entry({ id: 'ableton', name: 'Ableton Live', status: 'unavailable' }),
  ];

  it('installs one entry in place, offers the all-users install only for the user plug-in, and refreshes on each showing', async () => {
    const backend = new RecordingBackend({
      integrations_status: status,
      integrations_install: (a) =>
        entry({ id: String(a.id), name: 'Bitwig Studio', hint: 'Restart Bitwig.' }),
      integrations_install_system: () => entry({ id: 'plugin', system: true }),
    });
    const r = await show(<IntegrationsPanel />, backend);
    await tick();
    const rows = () =>
      screen.getAllByRole('listitem').map((li) => li.getAttribute('data-integration'));
    expect(rows()).toEqual(['plugin', 'bitwig', 'ableton', 'fl']);
    const ableton = document.querySelector('[data-integration="ableton"]') as HTMLElement;
    expect(within(ableton).queryByRole('button')).toBeNull();
    expect(screen.getByRole('button', { name: 'Install FL Studio' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Install Bitwig Studio' }));
    await tick();
    expect(backend.sent('integrations_install')).toEqual([{ id: 'bitwig' }]);
    const bitwig = document.querySelector('[data-integration="bitwig"]') as HTMLElement;
    expect(bitwig.getAttribute('data-status')).toBe('installed');
    expect(within(bitwig).getByText('Restart Bitwig.')).toBeTruthy();
    expect(backend.sent('integrations_status')).toHaveLength(1);
    expect(toasts()).toContain('ok:Installed');

    expect(document.querySelectorAll('[data-system-line]')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'For all users (admin)' }));
    await tick();
    expect(document.querySelectorAll('[data-system-line]')).toHaveLength(0);

    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await tick();
    expect(backend.sent('integrations_status')).toHaveLength(2);
    r.unmount();

    // Shown again: asked afresh, and the earlier rows stay until the answer comes.
    const slow = new RecordingBackend({ integrations_status: () => new Promise(() => {}) });
    await show(<IntegrationsPanel />, slow);
    expect(slow.sent('integrations_status')).toHaveLength(1);
    expect(screen.queryByText('Looking for DAWs…')).toBeNull();
    expect(rows()).toEqual(['plugin', 'bitwig', 'ableton', 'fl']);
  });

  it('a failed install keeps the entry and shows the error; a failed status leaves only Refresh', async () => {
    const backend = new RecordingBackend({
      integrations_status: status,
      integrations_install: () => {
        throw { code: 'install', message: 'disk full' };
      },
    });
    const r = await show(<IntegrationsPanel />, backend);
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Install Bitwig Studio' }));
    await tick();
    expect(document.querySelector('[data-integration="bitwig"]')?.getAttribute('data-status')).toBe(
      'outdated',
    );
    expect(toasts().some((t) => t.startsWith('bad:'))).toBe(true);
    r.unmount();

    const broken = new RecordingBackend({
      integrations_status: () => {
        throw { code: 'io', message: 'no' };
      },
    });
    await show(<IntegrationsPanel />, broken);
    await tick();
    expect(screen.queryAllByRole('listitem')).toHaveLength(0);
    expect(screen.getByRole('button', { name: 'Refresh' })).toBeTruthy();
  });
});
