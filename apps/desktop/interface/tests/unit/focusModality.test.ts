// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { trackFocusModality } from '../../src/ui/focusModality';

describe('focus modality', () => {
  let stop = () => {};
  afterEach(() => stop());

  const marked = () => document.documentElement.hasAttribute('data-keys');
  const key = (k: string) => document.dispatchEvent(new KeyboardEvent('keydown', { key: k }));

  it.each([
    // Keys that move the focus mark it; typing and shortcuts do not.
    ['Tab', true],
    ['ArrowDown', true],
    ['End', true],
    ['a', false],
    ['Enter', false],
    ['Control', false],
  ])('%s marks keyboard focus: %s', (k, want) => {
    stop = trackFocusModality();
    key(k);
    expect(marked()).toBe(want);
  });

  it('a pointer press clears the mark, and stopping removes it', () => {
    stop = trackFocusModality();
    key('Tab');
    document.dispatchEvent(new Event('pointerdown'));
    expect(marked()).toBe(false);
    key('Tab');
    stop();
    expect(marked()).toBe(false);
    key('Tab');
    expect(marked()).toBe(false);
  });
});
