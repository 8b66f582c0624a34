// @vitest-environment jsdom
import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../src/i18n/runtime';
import {
  AccountDialog,
  confirmWordMatches,
  newPasswordCheck,
} from '../../src/screens/AccountDialog';
import { app, fakeTimersEachTest, RecordingBackend, show, tick } from '../support/screens';
import { openDialogCount } from '../../src/ui/Modal';

const ACCOUNT = { id: 'u1', email: 'camille@studio.fr', displayName: 'Camille' };

/** Camille's account signed in, with nothing running or a hosted session. */
const accountBackend = (
  answers: ConstructorParameters<typeof RecordingBackend>[0] = {},
  sessionKind: 'idle' | 'host' = 'idle',
) => new RecordingBackend(answers, { user: ACCOUNT, session: { kind: sessionKind } });

let closed = 0;
const settle = () => tick(600);
const showAccount = (backend: RecordingBackend) =>
  show(<AccountDialog open onClose={() => closed++} />, backend, 600);

const dialogs = () => screen.queryAllByRole('dialog');
const top = () => dialogs()[dialogs().length - 1]!;
const input = (name: string) => top().querySelector(`input[name="${name}"]`) as HTMLInputElement;
const type = (name: string, value: string) => fireEvent.change(input(name), { target: { value } });
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
async function click(name: string) {
  fireEvent.click(button(name));
  await settle();
}
async function submitTop() {
  fireEvent.submit(top().querySelector('form')!);
  await settle();
}
async function escape() {
  fireEvent.keyDown(window, { key: 'Escape' });
  await settle();
}

fakeTimersEachTest();
beforeEach(() => {
  closed = 0;
});

describe('account checks', () => {
  it.each([
    ['1234567', '1234567', 'weak_password'],
    ['12345678', '12345679', 'mismatch'],
    ['12345678', '12345678', null],
  ])('new password %j confirmed by %j fails with %s', (pw, confirm, code) => {
    expect(newPasswordCheck(pw, confirm)?.code ?? null).toBe(code);
  });

  it.each([
    ['en', 'DELETE', true],
    ['en', '  delete ', true],
    ['en', 'DELET', false],
    ['fr', 'DELETE', false],
    ['fr', ' supprimer', true],
  ] as const)('in %s, %j matches: %s', (lang, typed, matches) => {
    setLanguage(lang);
    expect(confirmWordMatches(typed)).toBe(matches);
  });
});

describe('account dialog', () => {
  it('disables sign-out and deletion while a session runs, and says why', async () => {
    await showAccount(accountBackend({}, 'host'));
    expect(button('Sign out').disabled).toBe(true);
    expect(button('Delete account').disabled).toBe(true);
    expect(screen.getByText('Leave the session to sign out.')).toBeTruthy();
    expect(screen.getByText('Leave the session to delete the account.')).toBeTruthy();
  });

  it('sends a trimmed new e-mail and shows the returned record at once', async () => {
    const b = accountBackend({
      change_email: (a) => ({ ...ACCOUNT, email: a.newEmail }),
    });
    await showAccount(b);
    await click('Change email');
    expect(openDialogCount()).toBe(2);
    type('newEmail', '  new@studio.fr  ');
    type('password', 'secret123');
    await submitTop();
    expect(b.sent('change_email')).toEqual([{ password: 'secret123', newEmail: 'new@studio.fr' }]);
    expect(openDialogCount()).toBe(1);
    expect(document.querySelector('[data-profile-email]')!.textContent).toBe('new@studio.fr');
    expect(document.querySelector('[data-row-email]')!.textContent).toBe('new@studio.fr');
    expect(app().toasts.map((t) => [t.tone, t.text])).toEqual([['ok', 'Email changed']]);
  });

  it('keeps a refused change open, with the translated reason and what was typed', async () => {
    const b = accountBackend({
      change_email: () => {
        throw { code: 'wrong_password', message: 'Mot de passe incorrect.' };
      },
    });
    await showAccount(b);
    act(() => setLanguage('fr'));
    await click("Changer d'e-mail");
    type('newEmail', 'new@studio.fr');
    type('password', 'nope');
    await submitTop();
    expect(screen.getByRole('alert').textContent).toBe('Mot de passe incorrect.');
    expect(openDialogCount()).toBe(2);
    expect(input('newEmail').value).toBe('new@studio.fr');
    expect(app().toasts).toEqual([]);
  });

  it('refuses a short new password locally and sends eight matching characters', async () => {
    const b = accountBackend();
    await showAccount(b);
    await click('Change password');
    type('currentPassword', 'old-secret');
    type('newPassword', '1234567');
    type('confirm', '1234567');
    await submitTop();
    expect(screen.getByRole('alert').textContent).toBe(
      'The password must be at least 8 characters.',
    );
    expect(b.sent('change_password')).toEqual([]);
    type('newPassword', '12345678');
    type('confirm', '12345678');
    await submitTop();
    expect(b.sent('change_password')).toEqual([
      { currentPassword: 'old-secret', newPassword: '12345678' },
    ]);
    expect(openDialogCount()).toBe(1);
    expect(app().user).toEqual(ACCOUNT);
  });

  it('enables deletion only for the typed word and a password, then signs out', async () => {
    const b = accountBackend();
    await showAccount(b);
    await click('Delete account');
    const remove = () => top().querySelector('button[type="submit"]') as HTMLButtonElement;
    type('typedWord', ' delete ');
    expect(remove().disabled).toBe(true);
    type('password', 'secret123');
    expect(remove().disabled).toBe(false);
    await submitTop();
    expect(b.sent('delete_account')).toEqual([{ password: 'secret123' }]);
    expect(app().user).toBeNull();
    expect(closed).toBe(1);
    expect(app().toasts.map((t) => t.text)).toEqual(['Account deleted']);
    expect(openDialogCount()).toBe(0);
  });

  it('closes only the sub-dialog on Escape, and nothing while it submits', async () => {
    let release: () => void = () => {};
    const b = accountBackend();
    b.invoke = ((orig) => (command: string, args?: Record<string, unknown>) => {
      if (command !== 'change_password') return orig(command, args);
      b.calls.push([command, args ?? {}]);
      return new Promise((r) => (release = () => r(null)));
    })(b.invoke.bind(b));
    await showAccount(b);
    await click('Change password');
    await escape();
    expect(openDialogCount()).toBe(1);
    await click('Change password');
    type('currentPassword', 'old-secret');
    type('newPassword', '12345678');
    type('confirm', '12345678');
    await submitTop();
    await escape();
    expect(openDialogCount()).toBe(2);
    await act(async () => release());
    await settle();
    expect(openDialogCount()).toBe(1);
    expect(closed).toBe(0);
  });

  it('signs out locally even when the command fails', async () => {
    const b = accountBackend({
      logout: () => {
        throw { code: 'network', message: 'offline' };
      },
    });
    await showAccount(b);
    await click('Sign out');
    expect(app().user).toBeNull();
    expect(closed).toBe(1);
    expect(app().toasts.map((t) => t.tone)).toEqual(['bad']);
  });
});
