// The signed-in account: its profile, the changes that need the password, signing out and
// deleting it. The sub-dialogs keep their failures to themselves, in their own alert line.
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { invoke } from '../bridge/backend';
import { currentLocale, errorText, translate, useLanguage } from '../i18n/runtime';
import type { Account } from '../types/view';
import { Button } from '../ui/Button';
import { Eyebrow, Surface } from '../ui/containers';
import { TextField } from '../ui/fields';
import { LogOut, RefreshCw, TriangleAlert } from '../ui/icons';
import { Modal } from '../ui/Modal';
import { Avatar } from '../ui/status';
import { useApp } from '../app/AppProvider';
import { LegalLink } from '../app/helpers';

export const MIN_NEW_PASSWORD = 8;

/** The local refusal of a new password, as a failure the alert line words, or null to send it. */
export function newPasswordCheck(
  newPassword: string,
  confirm: string,
): { code: string; message: string } | null {
  if (newPassword.length < MIN_NEW_PASSWORD)
    return { code: 'weak_password', message: translate('errors.weak_password') };
  if (newPassword !== confirm) return { code: 'mismatch', message: translate('account.mismatch') };
  return null;
}

/** Whether the typed confirmation is the current language's word, case and spaces aside. */
export function confirmWordMatches(typed: string): boolean {
  return typed.trim().toLocaleUpperCase(currentLocale()) === translate('account.confirmWord');
}

type Sub = 'email' | 'password' | 'delete' | null;

export function AccountDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  useLanguage();
  const { user, setUser, run, session } = useApp();
  const [refreshing, setRefreshing] = useState(false);
  const [openSub, setOpenSub] = useState<Sub>(null);
  const sessionRunning = session.kind !== 'idle';

  if (!user) return null;

  const refresh = async () => {
    setRefreshing(true);
    const record = await run(() => invoke<Account | null>('refresh_me'));
    if (record) setUser(record);
    setRefreshing(false);
  };

  const logout = async () => {
    // Signing out is local in the end: a refusal is shown, and the account is dropped anyway.
    await run(() => invoke('logout'));
    setUser(null);
    onClose();
  };

  const closeSub = () => setOpenSub(null);

  return (
    <>
      <Modal
        open={open}
        onClose={onClose}
        width={520}
        title={translate('account.title')}
        footer={
          <>
            {sessionRunning && (
              <span className="type-caption mr-auto self-center text-faint">
                {translate('account.leaveToLogout')}
              </span>
            )}
            <Button
              variant="danger"
              size="sm"
              disabled={sessionRunning}
              onClick={() => void logout()}
            >
              <LogOut size={14} aria-hidden />
              {translate('account.logout')}
            </Button>
          </>
        }
      >
        <div className="flex flex-col gap-5" data-account>
          <div className="flex min-w-0 items-center gap-3">
            <Avatar name={user.displayName} size={44} />
            <div className="flex min-w-0 flex-col">
              <span className="type-heading truncate" title={user.displayName} dir="auto">
                {user.displayName}
              </span>
              <span
                className="truncate font-mono text-[12px] text-muted"
                title={user.email}
                data-profile-email
              >
                {user.email}
              </span>
            </div>
          </div>
          <Button
            variant="ghost"
            size="sm"
            className="-mt-2 self-start"
            aria-busy={refreshing || undefined}
            disabled={refreshing}
            onClick={() => void refresh()}
          >
            {refreshing ? (
              <RefreshCw size={14} className="animate-spin" aria-hidden />
            ) : (
              <RefreshCw size={14} aria-hidden />
            )}
            {translate('account.refresh')}
          </Button>
          <section className="flex flex-col gap-2">
            <Eyebrow>{translate('account.signIn')}</Eyebrow>
            <Surface className="flex flex-col divide-y divide-line">
              <AccountRow
                label={translate('account.email')}
                action={translate('account.changeEmail')}
                onChange={() => setOpenSub('email')}
              >
                <span className="font-mono text-[12px]" title={user.email} data-row-email>
                  {user.email}
                </span>
              </AccountRow>
              <AccountRow
                label={translate('account.password')}
                action={translate('account.changePassword')}
                onChange={() => setOpenSub('password')}
              >
                <span aria-hidden>••••••••</span>
              </AccountRow>
            </Surface>
          </section>
          <div className="flex items-center gap-3">
            <p className="min-w-0 flex-1 text-[12px] text-faint">
              {translate(sessionRunning ? 'account.leaveToDelete' : 'account.deleteBody')}
            </p>
            <Button
              variant="danger"
              size="sm"
              disabled={sessionRunning}
              onClick={() => setOpenSub('delete')}
            >
              {translate('account.deleteAccount')}
            </Button>
          </div>
          <section className="flex flex-wrap items-center gap-x-4 gap-y-2 border-t border-line pt-4 text-[13px]">
            <Eyebrow>{translate('common.legal.documents')}</Eyebrow>
            <LegalLink page="terms" />
            <LegalLink page="privacy" />
          </section>
        </div>
      </Modal>
      <ChangeEmailDialog open={open && openSub === 'email'} onClosed={closeSub} />
      <ChangePasswordDialog open={open && openSub === 'password'} onClosed={closeSub} />
      <DeleteAccountDialog
        open={open && openSub === 'delete'}
        onClosed={closeSub}
        onDeleted={onClose}
      />
    </>
  );
}

function AccountRow({
  label,
  action,
  onChange,
  children,
}: {
  label: string;
  action: string;
  onChange: () => void;
  children: ReactNode;
}) {
  return (
    <div className="flex min-w-0 items-center gap-3 px-4 py-2.5 text-[13px]">
      <span className="w-[110px] shrink-0 text-muted">{label}</span>
      <span className="min-w-0 flex-1 truncate">{children}</span>
      <Button variant="ghost" size="sm" aria-label={action} onClick={onChange}>
        {translate('common.actions.change')}
      </Button>
    </div>
  );
}

/** Busy flag and alert text of one sub-dialog, with its guarded close and submit. */
function useAccountForm(onClosed: () => void, empty: () => void) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const busyRef = useRef(false);
  const close = () => {
    if (busyRef.current) return;
    setError(null);
    empty();
    onClosed();
  };
  const submit = (action: () => Promise<void>) => async (e: FormEvent) => {
    e.preventDefault();
    if (busyRef.current) return;
    setError(null);
    busyRef.current = true;
    setBusy(true);
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };
  return { busy, error, close, submit };
}

/** Focuses the referenced field each time its dialog opens. */
function useFocusOnOpen(open: boolean) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!open) return;
    const frame = requestAnimationFrame(() => ref.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [open]);
  return ref;
}

function AlertLine({ error }: { error: string | null }) {
  if (!error) return null;
  return (
    <p role="alert" className="flex items-start gap-2 text-[12.5px] text-bad">
      <TriangleAlert size={14} className="mt-0.5 shrink-0" aria-hidden />
      <span>{error}</span>
    </p>
  );
}

function SubDialog({
  open,
  title,
  description,
  formId,
  form,
  submitLabel,
  submitVariant = 'primary',
  submitDisabled = false,
  children,
}: {
  open: boolean;
  title: string;
  description?: string;
  formId: string;
  form: ReturnType<typeof useAccountForm>;
  submitLabel: string;
  submitVariant?: 'primary' | 'danger';
  submitDisabled?: boolean;
  children: ReactNode;
}) {
  return (
    <Modal
      open={open}
      onClose={form.close}
      width={420}
      title={title}
      description={description}
      footer={
        <>
          <Button variant="ghost" size="sm" onClick={form.close}>
            {translate('common.actions.cancel')}
          </Button>
          <Button
            type="submit"
            form={formId}
            variant={submitVariant}
            size="sm"
            loading={form.busy}
            disabled={submitDisabled}
          >
            {submitLabel}
          </Button>
        </>
      }
    >
      {children}
    </Modal>
  );
}

function ChangeEmailDialog({ open, onClosed }: { open: boolean; onClosed: () => void }) {
  useLanguage();
  const { setUser, toast } = useApp();
  const [newEmail, setNewEmail] = useState('');
  const [password, setPassword] = useState('');
  const empty = () => {
    setNewEmail('');
    setPassword('');
  };
  const form = useAccountForm(onClosed, empty);
  const first = useFocusOnOpen(open);
  const save = async () => {
    const record = await invoke<Account>('change_email', { password, newEmail: newEmail.trim() });
    setUser(record);
    toast(translate('account.emailChanged'), 'ok');
    empty();
    onClosed();
  };
  return (
    <SubDialog
      open={open}
      title={translate('account.changeEmail')}
      formId="account-email"
      form={form}
      submitLabel={translate('common.actions.save')}
    >
      <form id="account-email" className="flex flex-col gap-3" onSubmit={form.submit(save)}>
        <TextField
          ref={first}
          name="newEmail"
          type="email"
          autoComplete="email"
          required
          label={translate('account.newEmail')}
          value={newEmail}
          onChange={(e) => setNewEmail(e.target.value)}
        />
        <TextField
          name="password"
          type="password"
          autoComplete="current-password"
          required
          label={translate('account.currentPassword')}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <AlertLine error={form.error} />
      </form>
    </SubDialog>
  );
}

function ChangePasswordDialog({ open, onClosed }: { open: boolean; onClosed: () => void }) {
  useLanguage();
  const { toast } = useApp();
  const [currentPassword, setCurrentPassword] = useState('');
  const [newPassword, setNewPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const empty = () => {
    setCurrentPassword('');
    setNewPassword('');
    setConfirm('');
  };
  const form = useAccountForm(onClosed, empty);
  const first = useFocusOnOpen(open);
  const save = async () => {
    const refused = newPasswordCheck(newPassword, confirm);
    if (refused) throw refused;
    await invoke('change_password', { currentPassword, newPassword });
    toast(translate('account.passwordChanged'), 'ok');
    empty();
    onClosed();
  };
  return (
    <SubDialog
      open={open}
      title={translate('account.changePassword')}
      description={translate('account.otherDevices')}
      formId="account-password"
      form={form}
      submitLabel={translate('common.actions.save')}
    >
      <form id="account-password" className="flex flex-col gap-3" onSubmit={form.submit(save)}>
        <TextField
          ref={first}
          name="currentPassword"
          type="password"
          autoComplete="current-password"
          required
          label={translate('account.currentPassword')}
          value={currentPassword}
          onChange={(e) => setCurrentPassword(e.target.value)}
        />
        <TextField
          name="newPassword"
          type="password"
          autoComplete="new-password"
          required
          label={translate('account.newPassword')}
          hint={form.error ? undefined : translate('auth.passwordHint')}
          value={newPassword}
          onChange={(e) => setNewPassword(e.target.value)}
        />
        <TextField
          name="confirm"
          type="password"
          autoComplete="new-password"
          required
          label={translate('account.confirmPassword')}
          value={confirm}
          onChange={(e) => setConfirm(e.target.value)}
        />
        <AlertLine error={form.error} />
      </form>
    </SubDialog>
  );
}

function DeleteAccountDialog({
  open,
  onClosed,
  onDeleted,
}: {
  open: boolean;
  onClosed: () => void;
  onDeleted: () => void;
}) {
  useLanguage();
  const { setUser, toast } = useApp();
  const [password, setPassword] = useState('');
  const [typedWord, setTypedWord] = useState('');
  const empty = () => {
    setPassword('');
    setTypedWord('');
  };
  const form = useAccountForm(onClosed, empty);
  const first = useFocusOnOpen(open);
  const matches = confirmWordMatches(typedWord);
  const remove = async () => {
    if (!confirmWordMatches(typedWord)) return;
    await invoke('delete_account', { password });
    empty();
    onClosed();
    onDeleted();
    setUser(null);
    toast(translate('account.deleted'), 'ok');
  };
  return (
    <SubDialog
      open={open}
      title={translate('account.deleteTitle')}
      description={translate('account.deleteBody')}
      formId="account-delete"
      form={form}
      submitLabel={translate('account.deleteAccount')}
      submitVariant="danger"
      submitDisabled={!matches || password === ''}
    >
      <form id="account-delete" className="flex flex-col gap-3" onSubmit={form.submit(remove)}>
        <TextField
          ref={first}
          name="password"
          type="password"
          autoComplete="current-password"
          required
          label={translate('account.password')}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <TextField
          name="typedWord"
          mono
          autoComplete="off"
          spellCheck={false}
          required
          label={translate('account.confirmLabel', { word: translate('account.confirmWord') })}
          value={typedWord}
          onChange={(e) => setTypedWord(e.target.value)}
        />
        <AlertLine error={form.error} />
      </form>
    </SubDialog>
  );
}
