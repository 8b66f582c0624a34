// @vitest-environment jsdom
import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { setLanguage } from '../../src/i18n/runtime';
import { HomeScreen } from '../../src/screens/HomeScreen';
import { checkLabel, checkSummary, type CheckRow } from '../../src/screens/PrecheckDialog';
import { factorySettings } from '../../src/types/settings';
import { caretCell, JoinCodeField } from '../../src/screens/JoinCodeField';
import { overlayStore } from '../../src/store/overlays';
import { useState } from 'react';
import { openDialogCount } from '../../src/ui/Modal';
import { app, fakeTimersEachTest, RecordingBackend, show, tick } from '../support/screens';

const row = (id: string, status: string, label = id): CheckRow => ({
  id,
  label,
  status,
  detail: id + ' detail',
});

/** A signed-in user past the setup flow, with no recent sessions unless a test gives some. */
const precheckBackend = (answers: ConstructorParameters<typeof RecordingBackend>[0] = {}) =>
  new RecordingBackend(
    { history_get: () => ({ sessions: [], guests: [] }), ...answers },
    { settings: { ...factorySettings(), onboardingDone: true } },
  );

const settle = () => tick(600);
const showHome = (b: RecordingBackend) => show(<HomeScreen />, b, 600);

fakeTimersEachTest();

describe('pre-check summary', () => {
  it.each([
    [['ok', 'ok', 'ok', 'ok'], '4/4 OK', 'ok'],
    [['ok', 'warn', 'ok', 'ok'], '3/4 OK', 'warn'],
    [['error', 'ok'], '1/2 OK', 'warn'],
    [[], '0/0 OK', 'ok'],
  ])('statuses %j read %s in the %s tone', (statuses, text, tone) => {
    expect(checkSummary(statuses.map((s, i) => row('c' + i, s)))).toEqual({ text, tone });
  });

  it.each([
    ['en', 'daw', 'DAW detected'],
    ['fr', 'encoder', 'Encodeur vidéo'],
    ['en', 'gpu-driver', 'gpu-driver'],
  ] as const)('in %s, check %s is labelled %s', (lang, id, label) => {
    setLanguage(lang);
    expect(checkLabel(row(id, 'ok'))).toBe(label);
  });
});

const DIAGNOSTICS = {
  checks: [row('daw', 'ok'), row('link', 'warn'), row('encoder', 'ok'), row('audio', 'ok')],
  displays: [{ index: 0, name: 'Main', width: 2560, height: 1440, primary: true }],
};

describe('pre-check dialog', () => {
  it('opens on kt:host, lets a warning pass, and hides a single display choice', async () => {
    const b = precheckBackend({ diagnostics: () => DIAGNOSTICS });
    await showHome(b);
    await act(async () => window.dispatchEvent(new Event('kt:host')));
    await settle();
    expect(openDialogCount()).toBe(1);
    const summary = document.querySelector('[data-check-summary]')!;
    expect([summary.textContent, summary.getAttribute('data-check-summary')]).toEqual([
      '3/4 OK',
      'warn',
    ]);
    expect(screen.getByText('You can start. Affected features stay unavailable.')).toBeTruthy();
    expect(document.querySelector('[data-shared-display]')).toBeNull();
    fireEvent.click(document.querySelector('[data-action="start-session"]')!);
    await settle();
    expect(b.sent('host_start')).toHaveLength(1);
    expect(openDialogCount()).toBe(0);
  });

  it('keeps the dialog open with a toast when the start is refused', async () => {
    const b = precheckBackend({
      diagnostics: () => ({
        ...DIAGNOSTICS,
        displays: [
          ...DIAGNOSTICS.displays,
          { index: 1, name: 'Side', width: 1920, height: 1080, primary: false },
        ],
      }),
      host_start: () => {
        throw { code: 'busy', message: 'busy' };
      },
    });
    await showHome(b);
    fireEvent.click(document.querySelector('[data-action="host"]')!);
    await settle();
    expect(document.querySelector('[data-shared-display]')).not.toBeNull();
    fireEvent.click(document.querySelector('[data-action="start-session"]')!);
    await settle();
    expect(openDialogCount()).toBe(1);
    expect(app().toasts.map((t) => [t.tone, t.text])).toEqual([
      ['bad', 'A session is already running.'],
    ]);
  });

  it('shows placeholders and Checking… when the diagnostics fail, and can check again', async () => {
    let fail = true;
    const b = precheckBackend({
      diagnostics: () => {
        if (fail) throw { code: 'internal', message: 'boom' };
        return DIAGNOSTICS;
      },
    });
    await showHome(b);
    fireEvent.click(document.querySelector('[data-action="host"]')!);
    await settle();
    expect(document.querySelector('[data-check-summary]')!.textContent).toBe('Checking…');
    expect(
      [...document.querySelectorAll('[data-check]')].map((e) => e.getAttribute('data-status')),
    ).toEqual(['pending', 'pending', 'pending', 'pending']);
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Check again' }));
    await settle();
    expect(document.querySelector('[data-check-summary]')!.textContent).toBe('3/4 OK');
    expect(b.sent('diagnostics')).toHaveLength(2);
  });
});

function CodeHost() {
  const [code, setCode] = useState('');
  return <JoinCodeField code={code} onEdit={setCode} />;
}

describe('join code field', () => {
  it.each([
    ['', true, 0],
    ['K', true, 1],
    ['KX7-42', true, 5],
    ['KX7-42P', true, null],
    ['K', false, null],
  ])('%j focused=%s puts the caret in cell %s', (code, focused, cell) => {
    expect(caretCell(code, focused)).toBe(cell);
  });

  it('formats every edit and shows it cell by cell, the caret under the next one', async () => {
    render(<CodeHost />);
    const input = screen.getByLabelText('Session code') as HTMLInputElement;
    act(() => input.focus());
    const cells = () =>
      [...document.querySelectorAll('[data-cell]')].map((c) => c.textContent).join('');
    const lines = () =>
      [...document.querySelectorAll('[data-line]')].map((l) => l.getAttribute('data-line'));
    for (const key of ['k', 'x', '7', '-', '4', '2', 'p', 'q']) {
      const typed = input.value + key;
      fireEvent.change(input, { target: { value: typed } });
    }
    expect(input.value).toBe('KX7-42P');
    expect(cells()).toBe('KX742P');
    expect(lines()).toEqual(['filled', 'filled', 'filled', 'filled', 'filled', 'filled']);
    fireEvent.change(input, { target: { value: 'KX7-' } });
    expect(input.value).toBe('KX7');
    fireEvent.change(input, { target: { value: 'K' } });
    expect(lines()).toEqual(['filled', 'caret', 'empty', 'empty', 'empty', 'empty']);
  });
});

describe('home footer', () => {
  it('opens the palette from the footer that shows its combination', async () => {
    await showHome(precheckBackend());
    const button = document.querySelector('[data-action="palette"]')!;
    expect(button.textContent).toContain('Commands');
    fireEvent.click(button);
    expect(overlayStore.get().palette).toBe(true);
    overlayStore.closePalette();
  });
});
