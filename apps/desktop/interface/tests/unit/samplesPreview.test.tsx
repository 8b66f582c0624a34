// @vitest-environment jsdom
import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetBackendForTests } from '../../src/bridge/backend';
import { setLanguage } from '../../src/i18n/runtime';
import { SampleBrowser } from '../../src/samples/SampleBrowser';
import { SimulatedSampleLibrary } from '../../src/simulated/samples';
import { closeBrowser, openBrowser } from '../../src/store/sampleBrowser';
import { RecordingBackend, show } from '../support/screens';

setLanguage('en');
beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
afterEach(() => {
  vi.useRealTimers();
  resetBackendForTests(null);
  vi.restoreAllMocks();
});

/** jsdom has no PointerEvent; a mouse event carries the fields the deck reads. */
const press = (el: Element, x: number) =>
  act(() => {
    el.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0, clientX: x }));
  });

const settle = (ms = 100) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

/** The demonstration library's One Shots folder, with the deck 400 px wide. */
async function deckOnFirstShot() {
  const lib = new SimulatedSampleLibrary();
  const backend = new RecordingBackend({
    samples_places: () => [
      { id: 'music', label: 'Musique', path: 'C:\\Users\\demo\\Music\\One Shots' },
    ],
    samples_list: (a) => lib.list(String(a.dir)),
    samples_meta: (a) => lib.meta(a.paths as string[]),
    preview_play: (a) => lib.play(String(a.path), Number(a.from ?? 0), a.looping === true),
    preview_state: () => lib.state(),
    preview_seek: (a) => lib.seek(Number(a.fraction)),
    save_settings: (a) => a.settings,
  });
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({
    left: 0,
    width: 400,
    top: 0,
    height: 100,
  } as DOMRect);
  await show(<SampleBrowser />, backend);
  act(() => openBrowser());
  await settle();
  await settle();
  return backend;
}

describe('preview deck', () => {
  afterEach(() => act(() => closeBrowser()));

  it('starts a file that is not playing where it is clicked, and seeks in one that is', async () => {
    const backend = await deckOnFirstShot();
    const deck = screen.getByTestId('preview-deck');
    const box = deck.firstElementChild!;
    press(box, 300);
    await settle();
    expect(backend.sent('preview_play')).toEqual([
      { path: 'C:\\Users\\demo\\Music\\One Shots\\Shot 01.flac', from: 0.75, looping: false },
    ]);
    expect(screen.getByRole('button', { name: 'Stop' })).toBeTruthy();
    press(box, 100);
    await settle();
    expect(backend.sent('preview_seek')).toEqual([{ fraction: 0.25 }]);
    expect(backend.sent('preview_play')).toHaveLength(1);
  });

  it('mutes, unmutes to 0.8 and saves the volume once it is quiet', async () => {
    const backend = await deckOnFirstShot();
    fireEvent.change(screen.getByRole('slider', { name: 'Preview volume' }), {
      target: { value: '0.3' },
    });
    expect(screen.getByText('−10.5 dB')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Mute' }));
    expect(screen.getByText('−∞ dB')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Unmute' }));
    expect(backend.sent('preview_volume').map((a) => a.v)).toEqual([0.8, 0.3, 0, 0.8]);
    await settle(700);
    const volumes = () =>
      backend
        .sent('save_settings')
        .map((a) => (a.settings as { previewVolume: number }).previewVolume)
        .filter((v) => v !== 0.8);
    // Back where it started: nothing worth writing.
    expect(volumes()).toEqual([]);
    fireEvent.change(screen.getByRole('slider', { name: 'Preview volume' }), {
      target: { value: '0.5' },
    });
    await settle(300);
    expect(volumes()).toEqual([]);
    await settle(400);
    expect(volumes()).toEqual([0.5]);
  });

  it('shows the hover position in bars and beats and the loop state', async () => {
    await deckOnFirstShot();
    const box = screen.getByTestId('preview-deck').firstElementChild!;
    fireEvent.pointerMove(box, { clientX: 200 });
    expect(screen.getByTestId('hover-label').textContent).toMatch(/^0:0\d\.\d\d$/);
    const loop = screen.getByRole('button', { name: 'Loop' });
    expect(loop.getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(loop);
    expect(loop.getAttribute('aria-pressed')).toBe('true');
  });

  it('stops the preview when the drawer closes', async () => {
    const backend = await deckOnFirstShot();
    act(() => closeBrowser());
    await settle();
    expect(backend.sent('preview_stop').length).toBeGreaterThan(0);
  });
});
