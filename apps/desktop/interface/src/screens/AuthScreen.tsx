// Sign-in: e-mail and password, or the way back from a password reset.
import { useState, type FormEvent } from 'react';
import { invoke } from '../bridge/backend';
import { translate, useLanguage } from '../i18n/runtime';
import type { Account } from '../types/view';
import { Button } from '../ui/Button';
import { LogoMark } from '../ui/brand';
import { Eyebrow, Surface } from '../ui/containers';
import { TextField } from '../ui/fields';
import { LogIn } from '../ui/icons';
import { useApp } from '../app/AppProvider';
import { LegalConsent } from '../app/helpers';

export function AuthScreen() {
  useLanguage();
  const { run, setUser, pendingReset, clearPendingReset } = useApp();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    const account = await run(() => invoke<Account>('login', { email: email.trim(), password }));
    setBusy(false);
    if (account) {
      setPassword('');
      setUser(account);
    }
  };

  return (
    <div className="bg-stage flex h-full flex-col" data-screen="auth">
      <div className="flex flex-1 items-center justify-center p-6">
        <Surface variant="raised" className="w-full max-w-[380px] p-7">
          <div className="mb-6 flex items-center gap-3">
            <LogoMark size={28} />
            <div>
              <Eyebrow>{translate('common.appName')}</Eyebrow>
              <h1 className="type-title-lg mt-1.5">
                {translate(pendingReset ? 'auth.resetTitle' : 'auth.login')}
              </h1>
            </div>
          </div>
          {pendingReset ? (
            <Button variant="outline" onClick={clearPendingReset}>
              {translate('auth.backToLogin')}
            </Button>
          ) : (
            <form className="flex flex-col gap-4" onSubmit={submit}>
              <TextField
                label={translate('auth.email')}
                name="email"
                type="email"
                autoComplete="email"
                value={email}
                onChange={(e) => setEmail(e.target.value)}
                required
              />
              <TextField
                label={translate('auth.password')}
                name="password"
                type="password"
                autoComplete="current-password"
                hint={translate('auth.passwordHint')}
                value={password}
                onChange={(e) => setPassword(e.target.value)}
                required
              />
              <Button type="submit" variant="primary" size="lg" loading={busy} className="mt-1">
                <LogIn size={16} aria-hidden />
                {translate('auth.submitLogin')}
              </Button>
              <LegalConsent />
            </form>
          )}
        </Surface>
      </div>
    </div>
  );
}
