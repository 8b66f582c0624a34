// @vitest-environment jsdom
import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../src/i18n/runtime';
import { waveformLevels } from '../../src/ui/brand';
import { SegmentedControl, TextField } from '../../src/ui/fields';
import { Modal, openDialogCount } from '../../src/ui/Modal';
import { SelectField, stepOption } from '../../src/ui/SelectField';
import { Avatar, KeyCombo, LevelMeter } from '../../src/ui/status';
import { Tooltip } from '../../src/ui/Tooltip';
import { motionPresets, REDUCED, staggerVariants } from '../../src/ui/motion';

setLanguage('en');
afterEach(() => vi.useRealTimers());

describe('SegmentedControl', () => {
  function Choice() {
    const [value, setValue] = useState<'a' | 'b' | 'c'>('b');
    return (
      <SegmentedControl
        label="Layout"
        value={value}
        onChange={setValue}
        options={[
          { value: 'a', label: 'A' },
          { value: 'b', label: 'B', disabled: true },
          { value: 'c', label: 'C' },
        ]}
      />
    );
  }

  it('is one tab stop; the arrows choose the next enabled option, wrapping, and take the focus', () => {
    render(<Choice />);
    const radio = (name: string) => screen.getByRole('radio', { name });
    // The chosen option is disabled, so the first enabled one holds the stop.
    expect(['A', 'B', 'C'].map((n) => radio(n).tabIndex)).toEqual([0, -1, -1]);
    fireEvent.keyDown(radio('A'), { key: 'ArrowRight' });
    expect(radio('C').getAttribute('aria-checked')).toBe('true');
    expect(document.activeElement).toBe(radio('C'));
    expect(['A', 'B', 'C'].map((n) => radio(n).tabIndex)).toEqual([-1, -1, 0]);
    fireEvent.keyDown(radio('C'), { key: 'ArrowDown' });
    expect(radio('A').getAttribute('aria-checked')).toBe('true');
    fireEvent.keyDown(radio('A'), { key: 'ArrowLeft' });
    expect(radio('C').getAttribute('aria-checked')).toBe('true');
  });
});

describe('SelectField', () => {
  const OPTIONS = [
    { value: 'a', label: 'Alpha' },
    { value: 'b', label: 'Bravo', disabled: true },
    { value: 'c', label: 'Charlie' },
    { value: 'd', label: 'Delta', disabled: true },
  ];

  it.each([
    // from, key, to
    [0, 'ArrowDown', 2], // over the disabled Bravo
    [2, 'ArrowDown', 2], // no enabled option after Charlie: stays, no wrap
    [2, 'ArrowUp', 0],
    [0, 'ArrowUp', 0],
    [2, 'Home', 0],
    [0, 'End', 2], // Delta is disabled
    [1, '', 0], // opening on a disabled value starts at the first enabled one
  ])('from option %i, %s moves to option %i', (from, key, to) => {
    expect(stepOption(OPTIONS, from, key)).toBe(to);
  });

  function Inside({ onClose }: { onClose: () => void }) {
    const [value, setValue] = useState('a');
    return (
      <Modal open onClose={onClose} title="Dialog">
        <SelectField label="Port" value={value} onChange={setValue} options={OPTIONS} />
        <output>{value}</output>
      </Modal>
    );
  }

  it('opens and chooses by keys; Escape closes the list and not the dialog around it', () => {
    const onClose = vi.fn();
    render(<Inside onClose={onClose} />);
    const field = screen.getByRole('combobox', { name: 'Port' });
    expect(field.textContent).toBe('Alpha');
    fireEvent.keyDown(field, { key: 'ArrowDown' });
    expect(field.getAttribute('aria-expanded')).toBe('true');
    expect(screen.getByRole('listbox').getAttribute('aria-label')).toBe('Port');
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();

    fireEvent.keyDown(field, { key: 'Enter' });
    fireEvent.keyDown(field, { key: 'ArrowDown' });
    expect(field.getAttribute('aria-activedescendant')).toBe(
      screen.getByRole('option', { name: 'Charlie' }).id,
    );
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(document.querySelector('output')!.textContent).toBe('c');
    expect(field.textContent).toBe('Charlie');
    // Home opens the list on the first choice.
    fireEvent.keyDown(field, { key: 'Home' });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(document.querySelector('output')!.textContent).toBe('a');
  });

  it('chooses by mouse, ignores a disabled option, and a press elsewhere closes the list', () => {
    render(<Inside onClose={() => {}} />);
    const field = screen.getByRole('combobox', { name: 'Port' });
    fireEvent.click(field);
    fireEvent.click(screen.getByRole('option', { name: 'Bravo' }));
    expect(document.querySelector('output')!.textContent).toBe('a');
    expect(screen.getByRole('listbox')).toBeTruthy();
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.click(field);
    fireEvent.click(screen.getByRole('option', { name: 'Charlie' }));
    expect(document.querySelector('output')!.textContent).toBe('c');
    expect(screen.queryByRole('listbox')).toBeNull();
  });
});

describe('LevelMeter', () => {
  const lit = () => document.querySelectorAll('[data-lit]').length;
  it.each([
    [1.4, 12, 100],
    [-1, 0, 0],
    [Number.NaN, 0, 0],
    [0.5, 6, 50],
  ])('value %s lights %s bars and reports %s', (value, bars, now) => {
    render(<LevelMeter value={value} label="Level" />);
    expect(lit()).toBe(bars);
    expect(screen.getByRole('meter').getAttribute('aria-valuenow')).toBe(String(now));
  });

  it('colours bars 1–8 ok, 9–10 warn, 11–12 bad with the default thresholds', () => {
    render(<LevelMeter value={1} label="Level" />);
    const tones = [...document.querySelectorAll('[data-tone]')].map((e) =>
      e.getAttribute('data-tone'),
    );
    expect(tones).toEqual([...Array(8).fill('ok'), 'warn', 'warn', 'bad', 'bad']);
  });
});

describe('small components', () => {
  it('Avatar shows the first character upper-cased, or ?', () => {
    const { container, rerender } = render(<Avatar name="   élodie" />);
    expect(container.textContent).toBe('É');
    rerender(<Avatar name="" />);
    expect(container.textContent).toBe('?');
  });

  it('KeyCombo of Ctrl and the left arrow shows two caps announced as Ctrl + ←', () => {
    render(<KeyCombo combo="Ctrl+Left" />);
    const img = screen.getByRole('img');
    expect(img.getAttribute('aria-label')).toBe('Ctrl + ←');
    expect(img.querySelectorAll('kbd')).toHaveLength(2);
  });

  it('TextField with hint and error shows only the error and links it', () => {
    render(<TextField label="Code" name="code" hint="A hint" error="Wrong" />);
    expect(screen.queryByText('A hint')).toBeNull();
    const input = screen.getByLabelText('Code');
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(input.getAttribute('aria-describedby')).toBe('code-hint');
    expect(document.getElementById('code-hint')!.textContent).toBe('Wrong');
  });

  it('the decorative waveform is the same on every render and stays within bounds', () => {
    const a = waveformLevels();
    expect(waveformLevels()).toEqual(a);
    expect(a).toHaveLength(200);
    expect(Math.min(...a)).toBeGreaterThanOrEqual(0.03);
    expect(Math.max(...a)).toBeLessThanOrEqual(1);
  });
});

describe('Tooltip', () => {
  it('never shows when the pointer leaves within the delay, shows after it', () => {
    vi.useFakeTimers();
    render(
      <Tooltip label="Tip">
        <button>Target</button>
      </Tooltip>,
    );
    const wrap = screen.getByText('Target').parentElement!;
    fireEvent.pointerEnter(wrap);
    act(() => vi.advanceTimersByTime(349));
    fireEvent.pointerLeave(wrap);
    act(() => vi.advanceTimersByTime(1000));
    expect(document.querySelector('[data-tooltip]')).toBeNull();
    fireEvent.pointerEnter(wrap);
    act(() => vi.advanceTimersByTime(350));
    expect(document.querySelector('[data-tooltip]')?.textContent).toBe('Tip');
  });
});

describe('Modal', () => {
  function Two() {
    const [a, setA] = useState(true);
    const [b, setB] = useState(true);
    return (
      <>
        <Modal open={a} onClose={() => setA(false)} title="Lower" />
        <Modal open={b} onClose={() => setB(false)} title="Upper" />
      </>
    );
  }

  it('Escape closes only the topmost dialog, then the next one', () => {
    render(<Two />);
    expect(openDialogCount()).toBe(2);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(openDialogCount()).toBe(1);
    expect(screen.getByRole('dialog', { name: 'Lower' })).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(openDialogCount()).toBe(0);
  });

  it('gives the focus back to the opener, unless the opener is gone', () => {
    function Opener({ keep }: { keep: boolean }) {
      const [open, setOpen] = useState(false);
      return (
        <>
          {keep && <button onClick={() => setOpen(true)}>Open</button>}
          <button onClick={() => setOpen(false)}>Elsewhere</button>
          <Modal open={open} onClose={() => setOpen(false)} title="Dialog" />
        </>
      );
    }
    const { rerender } = render(<Opener keep />);
    const opener = screen.getByText('Open');
    opener.focus();
    fireEvent.click(opener);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(document.activeElement).toBe(opener);
    fireEvent.click(opener);
    screen.getByText('Elsewhere').focus();
    rerender(<Opener keep={false} />);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(document.activeElement).toBe(screen.getByText('Elsewhere'));
  });

  it('a press on the backdrop closes; a press inside the panel does not', () => {
    const onClose = vi.fn();
    render(
      <Modal open onClose={onClose} title="Dialog">
        <p>Body</p>
      </Modal>,
    );
    fireEvent.pointerDown(screen.getByText('Body'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.pointerDown(document.querySelector('[data-backdrop]')!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('reduced motion', () => {
  it('turns every preset, stagger and exit into a 1 ms transition', () => {
    const collect = (o: unknown, out: unknown[] = []): unknown[] => {
      if (o && typeof o === 'object') {
        for (const [k, v] of Object.entries(o)) {
          if (k === 'transition') out.push(v);
          collect(v, out);
        }
      }
      return out;
    };
    const transitions = collect({ p: motionPresets(true), s: staggerVariants(true) });
    expect(transitions.length).toBeGreaterThan(8);
    for (const t of transitions) expect(t).toEqual(REDUCED);
    expect(REDUCED).toEqual({ duration: 0.001 });
    const normal = collect(motionPresets(false));
    expect(normal.some((t) => JSON.stringify(t) !== JSON.stringify(REDUCED))).toBe(true);
  });
});

describe('useFileDrop without the shell', () => {
  it('sets the flag while dragging; a drop without files clears it and calls nothing', async () => {
    const { renderHook } = await import('@testing-library/react');
    const { useFileDrop } = await import('../../src/bridge/useFileDrop');
    const onDrop = vi.fn();
    const { result, rerender } = renderHook(({ on }) => useFileDrop(on, onDrop), {
      initialProps: { on: true },
    });
    const dragEvent = (type: string, files: { name: string }[] = []) => {
      const e = new Event(type, { cancelable: true }) as Event & { dataTransfer: unknown };
      e.dataTransfer = { files };
      return e;
    };
    act(() => void window.dispatchEvent(dragEvent('dragover')));
    expect(result.current).toBe(true);
    const empty = dragEvent('drop');
    act(() => void window.dispatchEvent(empty));
    expect(result.current).toBe(false);
    expect(empty.defaultPrevented).toBe(true);
    expect(onDrop).not.toHaveBeenCalled();
    act(
      () =>
        void window.dispatchEvent(dragEvent('drop', [{ name: 'kick.wav' }, { name: 'pad.wav' }])),
    );
    expect(onDrop).toHaveBeenCalledWith(['kick.wav', 'pad.wav']);
    rerender({ on: false });
    act(() => void window.dispatchEvent(dragEvent('dragover')));
    expect(result.current).toBe(false);
  });
});
