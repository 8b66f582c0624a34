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

export interface PreviewControllerOptions {
  /** The volume the controller starts with. */
  volume: number;
  /** Whether a new state changes nothing shown, so that the last one can stay. */
  same: (a: PreviewState | null, b: PreviewState) => boolean;
  /** Writes the volume once the slider has been quiet; also on teardown while one is due. */
  saveVolume: (v: number) => void;
}

/**
 * The part both previewing screens share: the clock, polling while playing, stop, seek, the
 * loop flag and the volume with its delayed save. Each screen builds its own `play` on it.
 */
export function usePreviewController(options: PreviewControllerOptions) {
  const [state, setState] = useState<PreviewState | null>(null);
  const [looping, setLooping] = useState(false);
  const [volume, setVolumeState] = useState(options.volume);
  const clock = useRef<PreviewClock>({ s: null, at: 0 });
  const loopRef = useRef(false);
  const volumeRef = useRef(options.volume);
  const optionsRef = useRef(options);
  optionsRef.current = options;
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const takeIn = useCallback((next: PreviewState) => {
    clock.current = { s: next, at: performance.now() };
    setState((last) => (optionsRef.current.same(last, next) ? last : next));
  }, []);

  const forget = useCallback(() => {
    clock.current = { s: null, at: performance.now() };
    setState(null);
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
    optionsRef.current.saveVolume(volumeRef.current);
  }, []);

  useEffect(() => {
    invoke('preview_volume', { v: volumeRef.current }).catch(() => {});
    return () => {
      invoke('preview_stop').catch(() => {});
      if (saveTimer.current !== null) {
        clearTimeout(saveTimer.current);
        saveVolume();
      }
    };
  }, [saveVolume]);

  const start = useCallback(
    async (path: string, from: number) => {
      const s = await invoke<PreviewState>('preview_play', {
        path,
        from,
        looping: loopRef.current,
      });
      if (s) takeIn(s);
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
      volumeRef.current = v;
      setVolumeState(v);
      invoke('preview_volume', { v }).catch(() => {});
      if (saveTimer.current !== null) clearTimeout(saveTimer.current);
      saveTimer.current = setTimeout(saveVolume, VOLUME_SAVE_MS);
    },
    [saveVolume],
  );

  const playingPath = state?.playing ? state.path : null;
  return {
    state,
    clock,
    looping,
    volume,
    playingPath,
    start,
    forget,
    stop,
    seek,
    toggleLoop,
    setVolume,
  };
}

export function usePreviewPlayer() {
  const { settings, saveSettings } = useApp();
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const controller = usePreviewController({
    volume: settings?.previewVolume ?? 0.8,
    same: sameShownState,
    saveVolume: (v) => {
      const current = settingsRef.current;
      if (current) saveSettings({ ...current, previewVolume: v }).catch(() => {});
    },
  });
  const { start, forget } = controller;

  const play = useCallback(
    async (path: string, from = 0) => {
      try {
        await start(path, from);
      } catch (e) {
        forget();
        throw e;
      }
    },
    [start, forget],
  );

  const { state, clock, looping, volume, playingPath, stop, seek, toggleLoop, setVolume } =
    controller;
  return { state, clock, looping, volume, playingPath, play, stop, seek, toggleLoop, setVolume };
}
