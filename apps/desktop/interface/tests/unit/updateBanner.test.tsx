// @vitest-environment jsdom
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetBackendForTests } from '../../src/bridge/backend';
import { setLanguage } from '../../src/i18n/runtime';
import {
  UPDATE_CHECK_MS,
  UpdateBanner,
  resetUpdateBannerForTests,
} from '../../src/app/UpdateBanner';
import { RecordingBackend, show, toasts } from '../support/screens';

setLanguage('en');
beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  resetUpdateBannerForTests();
});
afterEach(() => {
  vi.useRealTimers();
  resetBackendForTests(null);
});

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

function backend(answers: unknown[], install: () => unknown = () => null) {
  let i = 0;
  return new RecordingBackend({
    update_check: () => {
      const a = answers[Math.min(i++, answers.length - 1)];
      if (a instanceof Error) throw a;
      return a;
    },
    update_install: install,
  });
}

const banner = () => document.querySelector('[data-update]');

/** The banner's exit runs on animation frames, which follow the real clock. */
const gone = () => waitFor(() => expect(banner()).toBeNull(), { timeout: 3000 });

describe('update banner', () => {
  it('checks at once and hourly; one notification per version; a failed check changes nothing', async () => {
    const v2 = { version: '2.0.0', notes: 'Fixes.' };
    const b = backend([v2, new Error('offline'), v2, { version: '2.1.0', notes: '' }, null]);
    await show(<UpdateBanner />, b);
    await advance(5);
    expect(banner()!.textContent).toContain('Kestrune 2.0.0 is available · Fixes.');
    expect(b.sent('notify')).toEqual([
      { category: 'updates', title: 'Update available', body: 'Kestrune 2.0.0.' },
    ]);
    await advance(UPDATE_CHECK_MS);
    expect(banner()?.getAttribute('data-update')).toBe('2.0.0');
    await advance(UPDATE_CHECK_MS);
    expect(b.sent('update_check')).toHaveLength(3);
    expect(b.sent('notify')).toHaveLength(1);
    await advance(UPDATE_CHECK_MS);
    expect(banner()?.getAttribute('data-update')).toBe('2.1.0');
    expect(b.sent('notify').map((n) => n.body)).toEqual(['Kestrune 2.0.0.', 'Kestrune 2.1.0.']);
    await advance(UPDATE_CHECK_MS);
    await gone();
  });

  it('Later hides it for good; a newer version still notifies', async () => {
    const b = backend([{ version: '2.0.0' }, { version: '3.0.0' }]);
    await show(<UpdateBanner />, b);
    await advance(5);
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    await gone();
    await advance(UPDATE_CHECK_MS);
    expect(b.sent('update_check')).toHaveLength(2);
    await gone();
    expect(b.sent('notify')).toHaveLength(2);
  });

  it('a failed install shows the error and the button can be pressed again', async () => {
    let fail = true;
    const b = backend([{ version: '2.0.0' }], () => {
      if (fail) throw { code: 'update', message: 'No pending update.' };
      return null;
    });
    await show(<UpdateBanner />, b);
    await advance(5);
    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    await advance(5);
    expect(toasts()).toEqual([expect.stringMatching(/^bad:/)]);
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    await advance(5);
    expect(b.sent('update_install')).toHaveLength(2);
    expect(banner()).not.toBeNull();
  });
});
