// The sample browser's keys, as one function of what the browser shows and may do: the list
// moves and extends its selection, Enter opens, Backspace goes up, Space plays or stops, and a
// slider or the search field keeps the keys it needs for itself.
import type { KeyboardEvent as ReactKeyboardEvent } from 'react';
import { closeBrowser } from '../store/sampleBrowser';
import { ROW_H } from './list';
import type { SampleEntry } from './types';

export interface BrowserKeys {
  cursor: number;
  count: number;
  viewportH: number;
  current: SampleEntry | null;
  query: string;
  preview: {
    playingPath: string | null;
    play: (entry: SampleEntry) => void;
    stop: () => void;
    toggleLoop: () => void;
  };
  move: (i: number, extend: boolean) => void;
  openEntry: (entry: SampleEntry | null) => void;
  goBack: () => void;
  goParent: () => void;
  selectAllFiles: () => void;
  setQuery: (query: string) => void;
  focusList: () => void;
  focusSearch: () => void;
}

export function onBrowserKey(e: ReactKeyboardEvent, keys: BrowserKeys) {
  const {
    cursor,
    count,
    viewportH,
    current,
    query,
    preview,
    move,
    openEntry,
    goBack,
    goParent,
    selectAllFiles,
    setQuery,
    focusList,
    focusSearch,
  } = keys;
  e.stopPropagation();
  const target = e.target as HTMLElement;
  const inText = target instanceof HTMLInputElement && target.type !== 'range';
  const onSlider = target instanceof HTMLInputElement && target.type === 'range';
  const mod = e.ctrlKey || e.metaKey;
  const page = Math.max(1, Math.floor(viewportH / ROW_H) - 1);
  if (
    onSlider &&
    [
      'ArrowLeft',
      'ArrowRight',
      'ArrowUp',
      'ArrowDown',
      'Home',
      'End',
      'PageUp',
      'PageDown',
    ].includes(e.key)
  )
    return;
  const handled = (f: () => void) => {
    e.preventDefault();
    f();
  };
  switch (e.key) {
    case 'ArrowDown':
      return handled(() => move(cursor + 1, e.shiftKey));
    case 'ArrowUp':
      return handled(() => move(cursor - 1, e.shiftKey));
    case 'PageDown':
      return handled(() => move(cursor + page, e.shiftKey));
    case 'PageUp':
      return handled(() => move(cursor - page, e.shiftKey));
    case 'Home':
      if (!inText) handled(() => move(0, e.shiftKey));
      return;
    case 'End':
      if (!inText) handled(() => move(count - 1, e.shiftKey));
      return;
    case 'Enter':
      return handled(() => {
        if (inText) focusList();
        openEntry(current);
      });
    case 'Backspace':
      if (!inText) handled(() => (e.altKey ? goBack() : goParent()));
      return;
    case 'ArrowLeft':
      if (e.altKey) handled(goBack);
      return;
    case ' ':
      if (inText) return;
      return handled(() => {
        if (preview.playingPath) preview.stop();
        else if (current?.kind === 'audio') preview.play(current);
      });
    case 'Escape':
      return handled(() => {
        if (inText && query !== '') setQuery('');
        else closeBrowser();
      });
  }
  if (mod && (e.key === 'a' || e.key === 'A') && !inText) return handled(selectAllFiles);
  if (mod && (e.key === 'f' || e.key === 'F'))
    return handled(() => {
      focusSearch();
    });
  if (e.key === 'l' && !inText && !e.ctrlKey) preview.toggleLoop();
}
