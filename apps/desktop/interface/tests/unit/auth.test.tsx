// @vitest-environment jsdom
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetBackendForTests, type Backend, type Handler } from '../../src/bridge/backend';
import { AppProvider, useApp } from '../../src/app/AppProvider';
import { setLanguage } from '../../src/i18n/runtime';
import { AuthScreen, localCheck, registerName } from '../../src/screens/AuthScreen';
import { factorySettings } from '../../src/types/settings';

class AuthBackend implements Backend {
  calls: [string, Record<string, unknown>][] = [];
  handlers = new Map<string, Handler[]>();
  constructor(
    private readonly answers: Record<string, (a: Record<string, unknown>) => unknown> = {},
    private readonly pendingReset: string | null = null,
  ) {}
  invoke(command: string, args: Record<string, unknown> = {}) {
    if (command === 'bootstrap')
      return Promise.resolve({
        version: '0.1.0',
        settings: factorySettings,
        user: null,
        session: { kind: 'idle' },
        pendingJoin: null,
        pendingReset: this.pendingReset,
        offline: false,
      });
    this.calls.push([command, args]);
    try {
      const a = this.answers[command];
      return Promise.resolve(a ? a(args) : null);
    } catch (e) {
      return Promise.reject(e);
    }
  }
  listen(event: string, h: Handler) {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), h]);
    return Promise.resolve(() => {});
  }
  emit(event: string, payload: unknown) {
    for (const h of this.handlers.get(event) ?? []) h(payload);
  }
  sent(command: string) {
    return this.calls.filter(([c]) => c === command).map(([, a]) => a);
  }
}

let app: () => ReturnType<typeof useApp>;
function Grab() {
  const a = useApp();
  app = () => a;
  return null;
}

async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(5);
  });
}

async function showAuth(backend: AuthBackend) {
  resetBackendForTests(backend);
  render(
    <AppProvider>
      <Grab />
      <AuthScreen />
    </AppProvider>,
  );
  await settle();
}

const input = (name: string) => document.querySelector(`input[name="${name}"]`) as HTMLInputElement;
const type = (name: string, value: string) => fireEvent.change(input(name), { target: { value } });
async function submit() {
  fireEvent.submit(document.querySelector('form')!);
  await settle();
}

beforeEach(() => {
  setLanguage('en');
  vi.useFakeTimers({ shouldAdvanceTime: true });
});
afterEach(() => {
  vi.useRealTimers();
  resetBackendForTests(null);
});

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
    const b = new AuthBackend();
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
    const b = new AuthBackend({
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
    const b = new AuthBackend({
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
    const b = new AuthBackend({}, token);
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
    const b = new AuthBackend(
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
    const b = new AuthBackend();
    await showAuth(b);
    type('password', 'typed');
    act(() => b.emit('deep-link-reset', 'tok-2'));
    await settle();
    expect(document.querySelector('[data-mode="reset"]')).not.toBeNull();
    expect(input('password').value).toBe('');
  });
});
