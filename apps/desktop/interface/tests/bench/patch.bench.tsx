// @vitest-environment jsdom
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { bench, describe } from 'vitest';
import { mergePatch } from '../../src/store/session';
import type { SessionView } from '../../src/types/view';
import { BusyHostScreen, busyHostView, statsPatch } from '../support/busyHost';

describe('statistics patch on a busy host view', () => {
  let merged: SessionView = busyHostView();
  let n = 0;
  bench('merge only', () => {
    merged = mergePatch(merged, statsPatch(n++)) as SessionView;
  });

  const container = document.createElement('div');
  const root = createRoot(container);
  let view: SessionView = busyHostView();
  flushSync(() => root.render(<BusyHostScreen view={view} />));
  let m = 0;
  bench('merge and re-render the memoised panels', () => {
    view = mergePatch(view, statsPatch(m++)) as SessionView;
    flushSync(() => root.render(<BusyHostScreen view={view} />));
  });

  const container2 = document.createElement('div');
  const root2 = createRoot(container2);
  let copy: SessionView = busyHostView();
  let k = 0;
  bench('re-render after a whole new view (what a full view costs)', () => {
    copy = structuredClone(mergePatch(copy, statsPatch(k++))) as SessionView;
    flushSync(() => root2.render(<BusyHostScreen view={copy} />));
  });
});
