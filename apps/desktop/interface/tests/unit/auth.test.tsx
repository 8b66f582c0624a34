// @vitest-environment jsdom
import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { setLanguage } from '../../src/i18n/runtime';
import { AuthScreen, localCheck, registerName } from '../../src/screens/AuthScreen';
import { app, fakeTimersEachTest, RecordingBackend, show, tick } from '../support/screens';

/** A back end with nobody signed in, optionally with a reset token waiting. */
const authBackend = (
  answers: ConstructorParameters<typeof RecordingBackend>[0] = {},
  pendingReset: string | null = null,
) => new RecordingBackend(answers, { user: null, pendingReset });

const showAuth = (backend: RecordingBackend) => show(<AuthScreen />, backend);
const settle = () => tick();

const input = (name: string) => document.querySelector(`input[name="${name}"]`) as HTMLInputElement;
const type = (name: string, value: string) => fireEvent.change(input(name), { target: { value } });
async function submit() {
  fireEvent.submit(document.querySelector('form')!);
  await settle();
}

fakeTimersEachTest();

describe('account creation name', () => {
  it.each([
    ['', 'camille@studio.fr', 'camille'],
    ['   ', 'camille@studio.fr', 'camille'],
    ['  Cam  ', 'camille@studio.fr', 'Cam'],
    ['', 'a@b@c', 'a'],
  ])('name %j with %s sends %j', (name, email, sent) => {
    expect(registerName(name, email)).toBe(sent);
  });

  it.each([
    ['login', '1234567', '', null],
    ['register', '1234567', '', 'errors.weak_password'],
    ['register', '12345678', '', null],
    ['reset', '1234567', '1234567', 'errors.weak_password'],
    ['reset', '12345678', '12345679', 'auth.mismatch'],
    ['reset', '12345678', '12345678', null],
  ] as const)('%s with %j / %j gives %s', (mode, pw, confirm, key) => {
    expect(localCheck(mode, pw, confirm)).toBe(key);
  });
});

describe('authentication screen', () => {
  it('focuses the e-mail field and words empty or malformed fields in the program language', async () => {
    const b = authBackend();
    await showAuth(b);
    act(() => setLanguage('fr'));
    expect(document.activeElement).toBe(input('email'));
    await submit();
    expect(b.calls).toEqual([]);
    expect(screen.getAllByText('Remplissez ce champ.')).toHaveLength(2);
    type('email', 'pas-une-adresse');
    type('password', 'x');
    await submit();
    expect(b.calls).toEqual([]);
    expect(screen.getByText('Adresse e-mail invalide.')).toBeTruthy();
    expect(document.activeElement).toBe(input('email'));
  });

  it('shows a failure in the alert line, with the catalogue text, and clears it on a good retry', async () => {
    let ok = false;
    const b = authBackend({
      login: () => {
        if (!ok) throw { code: 'invalid_credentials', message: 'bad credentials' };
        return { id: '1', email: 'a@b.fr', displayName: 'A' };
      },
    });
    await showAuth(b);
    type('email', 'a@b.fr');
    type('password', 'short');
    await submit();
    expect(screen.getByRole('alert').textContent).toBe('Incorrect email or password.');
    expect(app().toasts).toEqual([]);
    ok = true;
    await submit();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(app().user?.email).toBe('a@b.fr');
    expect(b.sent('login')).toEqual([
      { email: 'a@b.fr', password: 'short' },
      { email: 'a@b.fr', password: 'short' },
    ]);
  });

  it('switching tabs clears the passwords and the error but keeps the e-mail and name', async () => {
    const b = authBackend({
      register: () => {
        throw { code: 'email_taken', message: 'taken' };
      },
    });
    await showAuth(b);
    fireEvent.click(screen.getByRole('button', { name: 'Create account', pressed: false }));
    await settle();
    type('displayName', '  Zoé 🎹 ');
    type('email', 'zoe@studio.fr');
    type('password', '12345678');
    await submit();
    expect(b.sent('register')).toEqual([
      { email: 'zoe@studio.fr', password: '12345678', displayName: 'Zoé 🎹' },
    ]);
    expect(screen.getByRole('alert').textContent).toBe('This email address is already in use.');
    fireEvent.click(screen.getByRole('button', { name: 'Sign in', pressed: false }));
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(input('email').value).toBe('zoe@studio.fr');
    expect(input('password').value).toBe('');
  });

  it('a reset link sends the token, never shows it, and lands on sign-in with the done line', async () => {
    const token = 'tok-SECRET-123';
    const b = authBackend({}, token);
    await showAuth(b);
    expect(document.querySelector('[data-mode="reset"]')).not.toBeNull();
    expect(document.body.textContent).not.toContain(token);
    type('password', 'abcdefgh');
    type('confirm', 'abcdefgX');
    await submit();
    expect(screen.getByRole('alert').textContent).toBe('The two passwords do not match.');
    type('confirm', 'abcdefgh');
    await submit();
    expect(b.sent('reset_password')).toEqual([{ token, password: 'abcdefgh' }]);
    expect(app().pendingReset).toBeNull();
    expect(document.querySelector('[data-mode="login"]')).not.toBeNull();
    expect(screen.getByRole('status').textContent).toContain('Password changed.');
    expect(document.body.textContent).not.toContain(token);
  });

  it('an expired link swaps the submit for a new-link request that keeps the e-mail', async () => {
    const b = authBackend(
      {
        reset_password: () => {
          throw { code: 'invalid_reset_token', message: 'x' };
        },
      },
      'tok',
    );
    await showAuth(b);
    type('password', 'abcdefgh');
    type('confirm', 'abcdefgh');
    await submit();
    expect(screen.getByRole('alert').textContent).toBe(
      'Invalid or expired link. Request a new one.',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Request a new link' }));
    await settle();
    expect(document.querySelector('[data-mode="forgot"]')).not.toBeNull();
    expect(app().pendingReset).toBeNull();
    type('email', ' lea@studio.fr ');
    await submit();
    expect(b.sent('forgot_password')).toEqual([{ email: 'lea@studio.fr' }]);
    expect(screen.getByRole('status').textContent).toContain('lea@studio.fr');
  });

  it('a second reset link while on sign-in opens the reset form', async () => {
    const b = authBackend();
    await showAuth(b);
    type('password', 'typed');
    act(() => b.emit('deep-link-reset', 'tok-2'));
    await settle();
    expect(document.querySelector('[data-mode="reset"]')).not.toBeNull();
    expect(input('password').value).toBe('');
  });
});
