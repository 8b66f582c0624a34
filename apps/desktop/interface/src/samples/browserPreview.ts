// The sample browser's own preview controller: it plays entries, reports a failed play as a
// toast and keeps its deck as it was, and saves the volume only when it really moved.
import { useCallback, type MutableRefObject } from 'react';
import { errorText, translate } from '../i18n/runtime';
import type { Settings } from '../types/settings';
import { sameShownState, usePreviewController, type PreviewState } from './preview';
import type { SampleEntry } from './types';

/** The browser also redraws when the native side reports a new error. */
function sameShown(a: PreviewState | null, b: PreviewState): boolean {
  return sameShownState(a, b) && (a!.error ?? null) === (b.error ?? null);
}

export function useBrowserPreview(
  latest: MutableRefObject<Settings | null>,
  save: (patch: Partial<Settings>) => void,
  toast: (text: string, tone: 'bad') => void,
) {
  const controller = usePreviewController({
    volume: latest.current?.previewVolume ?? 0.8,
    same: sameShown,
    saveVolume: (v) => {
      const saved = latest.current?.previewVolume ?? 0.8;
      if (Math.abs(saved - v) > 0.001) save({ previewVolume: v });
    },
  });
  const { start } = controller;

  const play = useCallback(
    (entry: SampleEntry, from = 0) => {
      if (entry.kind !== 'audio') return;
      start(entry.path, from).catch((e) =>
        toast(translate('samples.player.playFailed', { error: errorText(e) }), 'bad'),
      );
    },
    [start, toast],
  );

  const { state, clock, looping, volume, playingPath, stop, seek, toggleLoop, setVolume } =
    controller;
  return { state, clock, looping, volume, playingPath, play, stop, seek, toggleLoop, setVolume };
}
