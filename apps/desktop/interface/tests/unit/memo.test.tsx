// @vitest-environment jsdom
import { act, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { mergePatch } from '../../src/store/session';
import type { SessionView } from '../../src/types/view';
import { BusyHostScreen, busyHostView, renders, statsPatch } from '../support/busyHost';

describe('memoised panels', () => {
  it('a statistics patch redraws only the panel that reads guests', () => {
    let view: SessionView = busyHostView();
    const { rerender } = render(<BusyHostScreen view={view} />);
    const before = { ...renders };
    for (let n = 0; n < 10; n++) {
      view = mergePatch(view, statsPatch(n)) as SessionView;
      act(() => rerender(<BusyHostScreen view={view} />));
    }
    expect(renders.guests! - before.guests!).toBe(10);
    for (const panel of ['files', 'signal', 'invite', 'notices'])
      expect(renders[panel]).toBe(before[panel]);
    view = mergePatch(view, { code: 'NEW-001' }) as SessionView;
    act(() => rerender(<BusyHostScreen view={view} />));
    expect(renders.invite! - before.invite!).toBe(1);
    expect(renders.guests! - before.guests!).toBe(10);
  });
});
