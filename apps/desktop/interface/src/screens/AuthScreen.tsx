// Everything before a user is signed in: sign in, create an account, ask for a reset link, and
// choose a new password from one. Failures stay on the form, in its alert line.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { AnimatePresence, motion } from 'motion/react';
import { invoke } from '../bridge/backend';
import { errorCode, errorText, translate, useLanguage } from '../i18n/runtime';
import type { Account } from '../types/view';
import { Button } from '../ui/Button';
import { LogoMark, Wordmark } from '../ui/brand';
import { TextField } from '../ui/fields';
import { ArrowLeft, CircleCheck, LogIn, TriangleAlert } from '../ui/icons';
import { springs } from '../ui/motion';
import { usePresets } from '../ui/usePresets';
import { useApp } from '../app/AppProvider';
import { LegalConsent } from '../app/helpers';

export type AuthMode = 'login' | 'register' | 'forgot' | 'reset';

export const MIN_PASSWORD = 8;
export const MAX_DISPLAY_NAME = 48;

/** The name sent at account creation: the typed one trimmed, else the e-mail's local part. */
export function registerName(displayName: string, email: string): string {
  const typed = displayName.trim();
  if (typed !== '') return typed;
  const e = email.trim();
  const at = e.indexOf('@');
  return at >= 0 ? e.slice(0, at) : e;
}

/** The form's own checks, after the fields' validity: the catalogue key of the error, or null. */
export function localCheck(mode: AuthMode, password: string, confirm: string): string | null {
  if ((mode === 'register' || mode === 'reset') && password.length < MIN_PASSWORD)
    return 'errors.weak_password';
  if (mode === 'reset' && confirm !== password) return 'auth.mismatch';
  return null;
}

type FieldName = 'email' | 'password' | 'confirm';

export function AuthScreen() {
  useLanguage();
  const { setUser, offline, pendingReset, clearPendingReset } = useApp();
  const [mode, setMode] = useState<AuthMode>(pendingReset ? 'reset' : 'login');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [displayName, setDisplayName] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [linkExpired, setLinkExpired] = useState(false);
  const [info, setInfo] = useState<string | null>(null);
  const [invalid, setInvalid] = useState<Partial<Record<FieldName, string>>>({});
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const form = useRef<HTMLFormElement>(null);
  const { stagger, reduced } = usePresets();

  const switchMode = (next: AuthMode) => {
    setMode(next);
    setError(null);
    setInfo(null);
    setLinkExpired(false);
    setInvalid({});
    setPassword('');
    setConfirm('');
  };
  const leaveReset = (next: AuthMode) => {
    clearPendingReset();
    switchMode(next);
  };

  useEffect(() => {
    if (pendingReset) switchMode('reset');
  }, [pendingReset]);

  // The first field takes the focus whenever a form opens, so typing can start at once.
  useEffect(() => {
    const first = form.current?.querySelector<HTMLInputElement>('input');
    first?.focus();
  }, [mode]);

  const check = (): boolean => {
    // The fields' own validity decides; the words are the program's, in its language.
    const found: Partial<Record<FieldName, string>> = {};
    let firstBad: HTMLInputElement | null = null;
    for (const name of ['email', 'password', 'confirm'] as const) {
      const input = form.current?.elements.namedItem(name);
      if (!(input instanceof HTMLInputElement) || input.validity.valid) continue;
      found[name] = translate(
        input.validity.valueMissing ? 'auth.required' : 'errors.invalid_email',
      );
      firstBad ??= input;
    }
    setInvalid(found);
    firstBad?.focus();
    return firstBad === null;
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || !check()) return;
    setError(null);
    const local = localCheck(mode, password, confirm);
    if (local) {
      setError(translate(local));
      return;
    }
    setBusy(true);
    const at = mode;
    try {
      if (at === 'login') {
        setUser(await invoke<Account>('login', { email, password }));
      } else if (at === 'register') {
        setUser(
          await invoke<Account>('register', {
            email,
            password,
            displayName: registerName(displayName, email),
          }),
        );
      } else if (at === 'forgot') {
        const address = email.trim();
        await invoke('forgot_password', { email: address });
        setInfo(translate('auth.forgotSent', { email: address }));
      } else {
        await invoke('reset_password', { token: pendingReset ?? '', password });
        setUser(null);
        clearPendingReset();
        switchMode('login');
        setInfo(translate('auth.resetDone'));
      }
    } catch (failure) {
      if (
        at === 'reset' &&
        modeRef.current === 'reset' &&
        errorCode(failure) === 'invalid_reset_token'
      )
        setLinkExpired(true);
      setInfo(null);
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const sent = mode === 'forgot' && info !== null && error === null;
  const field = (name: FieldName) => ({
    name,
    error: invalid[name],
    onInput: () => invalid[name] && setInvalid({ ...invalid, [name]: undefined }),
  });

  return (
    <div
      className="bg-stage flex h-full flex-col overflow-y-auto"
      data-screen="auth"
      data-mode={mode}
    >
      <motion.div
        className="mx-auto my-auto flex w-full max-w-[340px] flex-col gap-8 px-4 py-12"
        variants={stagger.parent}
        initial="hidden"
        animate="show"
      >
        <motion.div className="flex items-center gap-2.5" variants={stagger.item}>
          <LogoMark size={22} />
          <Wordmark size={15} />
        </motion.div>
        <motion.div variants={stagger.item}>
          {mode === 'login' || mode === 'register' ? (
            <div className="flex gap-5 border-b border-line">
              {(['login', 'register'] as const).map((m) => (
                <button
                  key={m}
                  type="button"
                  aria-pressed={mode === m}
                  onClick={() => mode !== m && switchMode(m)}
                  className={
                    'relative pb-2.5 text-[14px] ' +
                    (mode === m ? 'text-fg' : 'text-faint hover:text-muted')
                  }
                >
                  {translate('auth.' + m)}
                  {mode === m && (
                    <motion.span
                      layoutId="auth-tab"
                      transition={reduced ? { duration: 0.001 } : springs.snap}
                      className="absolute inset-x-0 -bottom-px h-px bg-fg"
                    />
                  )}
                </button>
              ))}
            </div>
          ) : (
            <h1 className="type-title-lg">
              {translate(mode === 'forgot' ? 'auth.forgotTitle' : 'auth.resetTitle')}
            </h1>
          )}
        </motion.div>
        {sent ? (
          <div className="flex flex-col gap-5">
            <p role="status" className="type-small flex gap-2 text-muted">
              <CircleCheck size={16} className="mt-0.5 shrink-0 text-ok" aria-hidden />
              <span className="min-w-0 break-words">{info}</span>
            </p>
            <Button
              variant="secondary"
              size="lg"
              className="w-full"
              onClick={() => switchMode('login')}
            >
              {translate('auth.backToLogin')}
            </Button>
          </div>
        ) : (
          <form ref={form} className="flex flex-col gap-4" onSubmit={submit} noValidate>
            <AnimatePresence initial={false}>
              {mode === 'register' && (
                <motion.div
                  key="name"
                  initial={{ height: 0, opacity: 0 }}
                  animate={{ height: 'auto', opacity: 1 }}
                  exit={{ height: 0, opacity: 0 }}
                  transition={reduced ? { duration: 0.001 } : springs.ui}
                  className="overflow-hidden"
                >
                  <TextField
                    label={translate('auth.displayName')}
                    name="displayName"
                    autoComplete="nickname"
                    maxLength={MAX_DISPLAY_NAME}
                    value={displayName}
                    onChange={(e) => setDisplayName(e.target.value)}
                  />
                </motion.div>
              )}
            </AnimatePresence>
            {mode !== 'reset' && (
              <TextField
                label={translate('auth.email')}
                type="email"
                autoComplete="email"
                required
                value={email}
                hint={mode === 'forgot' && !error ? translate('auth.forgotHint') : undefined}
                onChange={(e) => setEmail(e.target.value)}
                {...field('email')}
              />
            )}
            {mode !== 'forgot' && (
              <TextField
                label={translate(mode === 'reset' ? 'auth.newPassword' : 'auth.password')}
                type="password"
                autoComplete={mode === 'login' ? 'current-password' : 'new-password'}
                required
                value={password}
                hint={mode !== 'login' && !error ? translate('auth.passwordHint') : undefined}
                onChange={(e) => setPassword(e.target.value)}
                {...field('password')}
              />
            )}
            {mode === 'login' && (
              <button
                type="button"
                className="-mt-2 self-start text-[12px] text-muted hover:text-fg"
                onClick={() => switchMode('forgot')}
              >
                {translate('auth.forgot')}
              </button>
            )}
            {mode === 'reset' && (
              <TextField
                label={translate('auth.confirmPassword')}
                type="password"
                autoComplete="new-password"
                required
                value={confirm}
                onChange={(e) => setConfirm(e.target.value)}
                {...field('confirm')}
              />
            )}
            {mode === 'login' && info && !error && (
              <p role="status" className="flex gap-2 text-[12.5px] text-ok">
                <CircleCheck size={15} className="mt-0.5 shrink-0" aria-hidden />
                {info}
              </p>
            )}
            {error && (
              <p role="alert" className="flex gap-2 text-[12.5px] text-bad" data-alert>
                <TriangleAlert size={15} className="mt-0.5 shrink-0" aria-hidden />
                <span className="min-w-0 break-words">{error}</span>
              </p>
            )}
            {offline && !error && (
              <p className="flex gap-2 text-[12.5px] text-warn">
                <TriangleAlert size={15} className="mt-0.5 shrink-0" aria-hidden />
                {translate('errors.network')}
              </p>
            )}
            {mode === 'reset' && linkExpired ? (
              <Button
                variant="primary"
                size="lg"
                className="w-full"
                onClick={() => leaveReset('forgot')}
              >
                {translate('auth.requestNewLink')}
              </Button>
            ) : (
              <Button type="submit" variant="primary" size="lg" className="w-full" loading={busy}>
                {mode === 'login' && <LogIn size={16} aria-hidden />}
                {translate(
                  mode === 'login'
                    ? 'auth.submitLogin'
                    : mode === 'register'
                      ? 'auth.submitRegister'
                      : mode === 'forgot'
                        ? 'auth.sendLink'
                        : 'auth.submitReset',
                )}
              </Button>
            )}
            {(mode === 'forgot' || mode === 'reset') && (
              <Button
                variant="ghost"
                className="self-center"
                onClick={() => (mode === 'reset' ? leaveReset('login') : switchMode('login'))}
              >
                <ArrowLeft size={15} aria-hidden />
                {translate('auth.backToLogin')}
              </Button>
            )}
            {mode === 'register' && <LegalConsent />}
          </form>
        )}
      </motion.div>
    </div>
  );
}
