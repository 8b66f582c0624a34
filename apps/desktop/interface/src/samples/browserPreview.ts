// The sample browser's own preview controller: the same clock, polling, loop and volume as the
// received-files list's, but it plays entries, reports a failed play as a toast and keeps its
// deck as it was, and saves the volume only when it really moved.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from 'react';
import { invoke } from '../bridge/backend';
import { errorText, translate } from '../i18n/runtime';
import type { Settings } from '../types/settings';
import { POLL_MS, type PreviewClock, type PreviewState } from './preview';
import type { SampleEntry } from './types';

const VOLUME_SAVE_MS = 600;

function sameShown(a: PreviewState | null, b: PreviewState): boolean {
  return (
    a !== null &&
    a.path === b.path &&
    a.playing === b.playing &&
    a.looping === b.looping &&
    a.durationS === b.durationS &&
    (a.error ?? null) === (b.error ?? null)
  );
}

export function useBrowserPreview(
  latest: MutableRefObject<Settings | null>,
  save: (patch: Partial<Settings>) => void,
  toast: (text: string, tone: 'bad') => void,
) {
  const [state, setState] = useState<PreviewState | null>(null);
  const [looping, setLooping] = useState(false);
  const [volume, setVolumeState] = useState(() => latest.current?.previewVolume ?? 0.8);
  const clock = useRef<PreviewClock>({ s: null, at: 0 });
  const loopRef = useRef(false);
  const volumeRef = useRef(volume);
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const takeIn = useCallback((next: PreviewState) => {
    clock.current = { s: next, at: performance.now() };
    setState((last) => (sameShown(last, next) ? last : next));
  }, []);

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
    const saved = latest.current?.previewVolume ?? 0.8;
    if (Math.abs(saved - volumeRef.current) > 0.001) save({ previewVolume: volumeRef.current });
  }, [latest, save]);

  useEffect(() => {
    invoke('preview_volume', { v: volumeRef.current }).catch(() => {});
    return () => {
      invoke('preview_stop').catch(() => {});
      if (saveTimer.current !== null) {
        clearTimeout(saveTimer.current);
        saveVolume();
      }
    };
    // Once per opening: the volume it starts with, and the stop when it closes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const play = useCallback(
    (entry: SampleEntry, from = 0) => {
      if (entry.kind !== 'audio') return;
      invoke<PreviewState>('preview_play', {
        path: entry.path,
        from,
        looping: loopRef.current,
      }).then(
        (s) => s && takeIn(s),
        (e) => toast(translate('samples.player.playFailed', { error: errorText(e) }), 'bad'),
      );
    },
    [takeIn, toast],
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
  return { state, clock, looping, volume, playingPath, play, stop, seek, toggleLoop, setVolume };
}
