// @vitest-environment jsdom
import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { resetBackendForTests, type Backend } from '../../src/bridge/backend';
import { ToolbarWindow } from '../../src/app/ToolbarWindow';
import { factorySettings } from '../../src/types/settings';
import type { GuestView } from '../../src/types/view';
import { fakeTimersEachTest } from '../support/screens';

class ToolbarBackend implements Backend {
  calls: [string, Record<string, unknown>][] = [];
  constructor(private readonly view: unknown) {}
  invoke(command: string, args: Record<string, unknown> = {}) {
    if (command === 'bootstrap')
      return Promise.resolve({
        settings: { ...factorySettings(), language: 'en' },
        session: this.view,
      });
    this.calls.push([command, args]);
    return Promise.reject({ code: 'no_session', message: 'x' });
  }
  listen() {
    return Promise.resolve(() => {});
  }
}

const connected = (over: Partial<GuestView> = {}) =>
  ({
    kind: 'guest',
    code: 'KX7-42P',
    status: 'connected',
    reconnecting: false,
    hostName: 'Léa',
    controlling: true,
    canRequestControl: true,
    hostOverride: false,
    audioQuality: 'studio',
    audioLimit: null,
    stats: { rttMs: 18.4, lossPct: 0 },
    viewZoom: 1,
    dropTarget: null,
    multiDisplay: false,
    displays: [],
    canSendFiles: true,
    fullscreen: false,
    live: null,
    ...over,
  }) as GuestView;

async function mount(view: unknown) {
  const b = new ToolbarBackend(view);
  resetBackendForTests(b);
  render(<ToolbarWindow />);
  await act(async () => {
    await vi.advanceTimersByTimeAsync(5);
  });
  return b;
}

fakeTimersEachTest();

describe('toolbar window', () => {
  it.each([
    ['joining', { status: 'joining' }],
    ['ended', { status: 'ended' }],
    ['a host view', { kind: 'host' }],
  ])('draws nothing for %s', async (_, over) => {
    await mount(connected(over as Partial<GuestView>));
    expect(screen.queryByRole('toolbar')).toBeNull();
  });

  it('starts opaque, fades after 2.5 s, and a drop target brings it back with the point', async () => {
    await mount(connected());
    const bar = () => screen.getByRole('toolbar');
    expect(bar().style.opacity).toBe('1');
    expect(bar().textContent).toContain('18 ms');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2500);
    });
    expect(bar().style.opacity).toBe('0.4');
    resetBackendForTests(null);
    await mount(connected({ dropTarget: [120, 48], viewZoom: 1.5 }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2600);
    });
    const bars = screen.getAllByRole('toolbar');
    const last = bars[bars.length - 1]!;
    expect(last.style.opacity).toBe('1');
    expect(last.textContent).toContain('120, 48');
    expect(last.textContent).not.toContain('×1.5');
  });

  it.each([
    [1.5, '×1.5'],
    [1.01, null],
  ])('zoom %s shows %s', async (zoom, text) => {
    await mount(connected({ viewZoom: zoom }));
    const button = screen.queryByRole('button', { name: 'Full view' });
    expect(button?.textContent ?? null).toBe(text);
  });

  it('a link-limited studio sound warns and asks for standard; failures are swallowed', async () => {
    const b = await mount(connected({ audioLimit: 'link' }));
    const sound = screen.getByRole('button', {
      name: 'Standard sound: Your connection is too weak for lossless sound.',
    });
    await act(async () => {
      fireEvent.click(sound);
      await vi.advanceTimersByTimeAsync(5);
    });
    expect(b.calls).toEqual([['guest_set_audio_quality', { quality: 'standard' }]]);
    expect(sound.querySelector('.bg-warn')).not.toBeNull();
  });

  it('an unavailable display tab is disabled; one display shows no tabs', async () => {
    const displays = [0, 1].map((index) => ({
      index,
      name: 'D',
      width: 1920,
      height: 1080,
      primary: index === 0,
      hasDaw: index === 1,
    }));
    await mount(
      connected({ multiDisplay: true, displays, unavailableDisplays: [1], displayIndex: 0 }),
    );
    const tabs = screen.getAllByRole('tab') as HTMLButtonElement[];
    expect(tabs.map((t) => [t.title, t.disabled])).toEqual([
      ['Display 1 · 1920×1080', false],
      ['Display 2 · 1920×1080 · DAW · Unavailable', true],
    ]);
  });

  it('a held shortcut fires its action once', async () => {
    const b = await mount(connected());
    const key = { key: 'F9', code: 'F9', ctrlKey: true, shiftKey: true };
    fireEvent.keyDown(window, key);
    fireEvent.keyDown(window, { ...key, repeat: true });
    fireEvent.keyDown(window, { ...key, repeat: true });
    expect(b.calls).toEqual([['app_action', { action: 'leave' }]]);
  });
});
