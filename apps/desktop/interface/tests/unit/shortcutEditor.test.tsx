// @vitest-environment jsdom
import { fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { SettingsDialog } from '../../src/settings/SettingsDialog';
import { hasDefault } from '../../src/settings/ShortcutsPanel';
import { defaultShortcuts, isShortcutRecording } from '../../src/shortcuts/combos';
import { factorySettings, type Settings } from '../../src/types/settings';
import { fakeTimersEachTest, RecordingBackend, show, tick } from '../support/screens';

fakeTimersEachTest();

async function open() {
  const b = new RecordingBackend({ save_settings: (a) => a.settings });
  const onClose = vi.fn();
  await show(<SettingsDialog open onClose={onClose} initialTab="shortcuts" />, b);
  await tick();
  return { b, onClose };
}

const button = (label: string) => screen.getByRole('button', { name: `Shortcut for ${label}` });
const row = (id: string) => document.querySelector(`[data-shortcut="${id}"]`) as HTMLElement;
const key = (el: Element, k: string, code: string, mods: Partial<KeyboardEventInit> = {}) =>
  fireEvent.keyDown(el, { key: k, code, ...mods });

async function saved(b: RecordingBackend) {
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  await tick();
  return (b.sent('save_settings').at(-1)!.settings as Settings).shortcuts;
}

describe('shortcut editor', () => {
  it.each([
    ['Ctrl+Shift+F12', true],
    ['shift+ctrl+f12', true],
    ['Ctrl+Shift+F11', false],
    ['', false],
  ])('exitFullscreen %j has its default: %s', (text, same) => {
    expect(hasDefault('exitFullscreen', text)).toBe(same);
  });

  it('records F5 alone; a letter alone and Alt+F4 are refused and recording goes on', async () => {
    const { b } = await open();
    const mute = button('Mute');
    key(mute, 'Enter', 'Enter');
    expect(mute.getAttribute('aria-pressed')).toBe('true');
    expect(isShortcutRecording()).toBe(true);
    key(mute, 'k', 'KeyK');
    expect(within(row('mute')).getByRole('alert').textContent).toBe(
      'Add Ctrl or Alt (except F1 to F24).',
    );
    key(mute, 'F4', 'F4', { altKey: true });
    expect(within(row('mute')).getByRole('alert').textContent).toBe(
      'Combination reserved by Windows or AltGr.',
    );
    expect(mute.getAttribute('aria-pressed')).toBe('true');
    key(mute, 'F5', 'F5');
    expect(mute.getAttribute('aria-pressed')).toBe('false');
    expect(isShortcutRecording()).toBe(false);
    expect(within(row('mute')).queryByRole('alert')).toBeNull();
    expect((await saved(b)).mute).toBe('F5');
  });

  it('holding Ctrl shows its key cap and a plus', async () => {
    await open();
    const mute = button('Mute');
    fireEvent.click(mute);
    key(mute, 'Control', 'ControlLeft', { ctrlKey: true });
    expect(mute.textContent).toBe('Ctrl+');
    fireEvent.keyUp(mute, { key: 'Control', code: 'ControlLeft' });
    expect(mute.textContent).toBe('New combination…');
  });

  it("a combination another action holds is refused with that action's name", async () => {
    const { b } = await open();
    const samples = button('Open sample browser');
    fireEvent.click(samples);
    key(samples, 'k', 'KeyK', { ctrlKey: true });
    expect(within(row('samples')).getByRole('alert').textContent).toBe(
      'Already used by “Command palette”.',
    );
    expect(samples.getAttribute('aria-pressed')).toBe('true');
    fireEvent.blur(samples);
    expect((await saved(b)).samples).toBe('Ctrl+B');
  });

  it('Backspace cannot remove the required shortcut, and empties any other', async () => {
    const { b } = await open();
    const exit = button('Exit full screen');
    fireEvent.click(exit);
    key(exit, 'Backspace', 'Backspace');
    expect(within(row('exitFullscreen')).getByRole('alert').textContent).toBe(
      'This shortcut cannot be removed.',
    );
    const leave = button('Leave session');
    fireEvent.click(leave);
    key(leave, 'Backspace', 'Backspace');
    expect(leave.textContent).toBe('None');
    const sent = await saved(b);
    expect([sent.exitFullscreen, sent.leave]).toEqual(['Ctrl+Shift+F12', '']);
  });

  it('Default is disabled while another action holds the default; Reset all comes and goes', async () => {
    const { b } = await open();
    expect(screen.queryByRole('button', { name: 'Reset all' })).toBeNull();
    // Display 1 gives up its combination and Mute takes it: display 1's Default is then blocked.
    fireEvent.click(screen.getByRole('button', { name: 'Remove the shortcut for Host display 1' }));
    const mute = button('Mute');
    fireEvent.click(mute);
    key(mute, 'F1', 'F1', { ctrlKey: true, altKey: true });
    expect(mute.getAttribute('aria-pressed')).toBe('false');
    const reset1 = screen.getByRole('button', {
      name: 'Reset Host display 1',
    }) as HTMLButtonElement;
    expect(reset1.disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Reset all' }));
    expect(screen.queryByRole('button', { name: 'Reset all' })).toBeNull();
    expect(await saved(b)).toEqual(defaultShortcuts());
  });

  it('Ctrl+S and Escape while recording belong to the row: no save, no close', async () => {
    const { b, onClose } = await open();
    const mute = button('Mute');
    fireEvent.click(mute);
    key(mute, 's', 'KeyS', { ctrlKey: true });
    expect(b.sent('save_settings')).toEqual([]);
    fireEvent.click(mute);
    key(mute, 'Escape', 'Escape');
    expect(mute.getAttribute('aria-pressed')).toBe('false');
    await tick();
    expect(onClose).not.toHaveBeenCalled();
    expect((await saved(b)).mute).toBe('Ctrl+S');
    expect(factorySettings().shortcuts.mute).not.toBe('Ctrl+S');
  });
});
