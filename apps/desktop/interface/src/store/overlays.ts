import { useSyncExternalStore } from 'react';

export type SettingsTab =
  | 'general'
  | 'shortcuts'
  | 'audio'
  | 'video'
  | 'midi'
  | 'files'
  | 'hosting'
  | 'network'
  | 'integrations';

export interface OverlayState {
  palette: boolean;
  paletteSeq: number;
  settings: SettingsTab | null;
  leave: boolean;
}

/** Which overlay of the main window is open; any screen may open one. */
export class OverlayStore {
  private state: OverlayState = { palette: false, paletteSeq: 0, settings: null, leave: false };
  private readonly listeners = new Set<() => void>();

  get = (): OverlayState => this.state;

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  private update(change: Partial<OverlayState>): void {
    this.state = { ...this.state, ...change };
    for (const l of [...this.listeners]) l();
  }

  openPalette = () => this.update({ palette: true, paletteSeq: this.state.paletteSeq + 1 });
  closePalette = () => this.update({ palette: false });
  togglePalette = () => (this.state.palette ? this.closePalette() : this.openPalette());
  openSettings = (tab: SettingsTab = 'general') => this.update({ settings: tab, palette: false });
  closeSettings = () => this.update({ settings: null });
  openLeaveDialog = () => this.update({ leave: true, palette: false });
  closeLeaveDialog = () => this.update({ leave: false });
}

export const overlayStore = new OverlayStore();

export function useOverlays(store: OverlayStore = overlayStore): OverlayState {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}
