import { describe, expect, it, vi } from 'vitest';
import { OverlayStore } from '../../src/store/overlays';
import {
  closeBrowser,
  isBrowserOpen,
  openBrowser,
  subscribeBrowser,
} from '../../src/store/sampleBrowser';

describe('overlay store', () => {
  it('toggling twice closes the palette and counts one opening; opening twice counts two', () => {
    const s = new OverlayStore();
    s.togglePalette();
    s.togglePalette();
    expect(s.get()).toMatchObject({ palette: false, paletteSeq: 1 });
    s.openPalette();
    s.openPalette();
    expect(s.get()).toMatchObject({ palette: true, paletteSeq: 3 });
  });

  it('settings and the leave dialog close the palette; every change is a new state and is announced', () => {
    const s = new OverlayStore();
    const l = vi.fn();
    s.subscribe(l);
    s.openPalette();
    const before = s.get();
    s.openSettings();
    expect(s.get()).toMatchObject({ settings: 'general', palette: false });
    expect(s.get()).not.toBe(before);
    s.openPalette();
    s.openLeaveDialog();
    expect(s.get()).toMatchObject({ leave: true, palette: false, settings: 'general' });
    s.closeSettings();
    s.closeLeaveDialog();
    expect(s.get()).toMatchObject({ leave: false, settings: null });
    expect(l).toHaveBeenCalledTimes(6);
  });
});

describe('sample browser flag', () => {
  it('announces only real changes', () => {
    const l = vi.fn();
    const off = subscribeBrowser(l);
    closeBrowser();
    expect(l).not.toHaveBeenCalled();
    openBrowser();
    openBrowser();
    expect(isBrowserOpen()).toBe(true);
    expect(l).toHaveBeenCalledTimes(1);
    closeBrowser();
    expect(l).toHaveBeenCalledTimes(2);
    off();
  });
});
