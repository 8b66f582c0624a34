// The controller of the program's one native preview player: the last state it reported, a
// clock the deck can read every frame, polling while a file plays, loop and volume.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge/backend';
import { useApp } from '../app/AppProvider';

export interface PreviewState {
  path: string | null;
  positionS: number;
  durationS: number;
  playing: boolean;
  looping: boolean;
  volume?: number;
  loading?: boolean;
  error?: string | null;
}

export interface PreviewClock {
  s: PreviewState | null;
  at: number;
}

export const POLL_MS = 150;
const VOLUME_SAVE_MS = 600;

/** Whether a new state changes anything a row or the deck shows. */
export function sameShownState(a: PreviewState | null, b: PreviewState): boolean {
  return (
    a !== null &&
    a.path === b.path &&
    a.playing === b.playing &&
    a.looping === b.looping &&
    a.durationS === b.durationS
  );
}

export function usePreviewPlayer() {
  const { settings, saveSettings } = useApp();
  const [state, setState] = useState<PreviewState | null>(null);
  const [looping, setLooping] = useState(false);
  const [volume, setVolumeState] = useState(() => settings?.previewVolume ?? 0.8);
  const clock = useRef<PreviewClock>({ s: null, at: 0 });
  const loopRef = useRef(false);
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pendingVolume = useRef<number | null>(null);

  const takeIn = useCallback((next: PreviewState) => {
    clock.current = { s: next, at: performance.now() };
    setState((last) => (sameShownState(last, next) ? last : next));
  }, []);

  // Polling follows the last state: it runs while that says playing and stops otherwise.
  const playing = state?.playing === true;
  useEffect(() => {
    if (!playing) return;
    const timer = setInterval(() => {
      invoke<PreviewState>('preview_state').then(
        (s) => s && takeIn(s),
        () => {},
      );
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [playing, takeIn]);

  const saveVolume = useCallback(() => {
    saveTimer.current = null;
    const v = pendingVolume.current;
    const current = settingsRef.current;
    pendingVolume.current = null;
    if (v === null || !current) return;
    saveSettings({ ...current, previewVolume: v }).catch(() => {});
  }, [saveSettings]);

  useEffect(() => {
    invoke('preview_volume', { v: volume }).catch(() => {});
    return () => {
      invoke('preview_stop').catch(() => {});
      if (saveTimer.current !== null) {
        clearTimeout(saveTimer.current);
        saveVolume();
      }
    };
    // Once per controller: the volume it starts with, and the stop when it goes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const play = useCallback(
    async (path: string, from = 0) => {
      try {
        const s = await invoke<PreviewState>('preview_play', {
          path,
          from,
          looping: loopRef.current,
        });
        if (s) takeIn(s);
      } catch (e) {
        clock.current = { s: null, at: performance.now() };
        setState(null);
        throw e;
      }
    },
    [takeIn],
  );

  const stop = useCallback(() => {
    invoke('preview_stop').catch(() => {});
    setState((last) => (last ? { ...last, playing: false, positionS: 0 } : last));
  }, []);

  const seek = useCallback(
    (fraction: number) => {
      invoke('preview_seek', { fraction })
        .then(() => invoke<PreviewState>('preview_state'))
        .then(
          (s) => s && takeIn(s),
          () => {},
        );
    },
    [takeIn],
  );

  const toggleLoop = useCallback(() => {
    loopRef.current = !loopRef.current;
    setLooping(loopRef.current);
    invoke('preview_loop', { value: loopRef.current }).catch(() => {});
  }, []);

  const setVolume = useCallback(
    (v: number) => {
      setVolumeState(v);
      invoke('preview_volume', { v }).catch(() => {});
      pendingVolume.current = v;
      if (saveTimer.current !== null) clearTimeout(saveTimer.current);
      saveTimer.current = setTimeout(saveVolume, VOLUME_SAVE_MS);
    },
    [saveVolume],
  );

  const playingPath = state?.playing ? state.path : null;
  return { state, clock, looping, volume, playingPath, play, stop, seek, toggleLoop, setVolume };
}
