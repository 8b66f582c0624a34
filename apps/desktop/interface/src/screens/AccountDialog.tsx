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

/** One typed field of a sub-dialog. */
interface FieldSpec<K extends string> {
  name: K;
  label: string;
  type?: 'email' | 'password';
  autoComplete: string;
  hint?: string;
  mono?: boolean;
}

/**
 * The typed values of one sub-dialog, its busy flag and alert text, with its guarded close and
 * submit. The values are emptied whenever the dialog closes, so no password outlives it.
 */
function useAccountForm<K extends string>(names: readonly K[], onClosed: () => void) {
  const blank = () => Object.fromEntries(names.map((n) => [n, ''])) as Record<K, string>;
  const [values, setValues] = useState(blank);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const busyRef = useRef(false);
  const set = (name: K, value: string) => setValues((v) => ({ ...v, [name]: value }));
  /** Empties the fields and closes: after a success, or on Cancel while nothing is in flight. */
  const finish = () => {
    setValues(blank());
    onClosed();
  };
  const close = () => {
    if (busyRef.current) return;
    setError(null);
    finish();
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
  return { values, set, busy, error, close, submit, finish };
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

/** A sub-dialog: its fields, the first focused on opening, an alert line, Cancel and submit. */
function FormDialog<K extends string>({
  open,
  title,
  description,
  formId,
  form,
  fields,
  onSubmit,
  submitLabel,
  submitVariant = 'primary',
  submitDisabled = false,
}: {
  open: boolean;
  title: string;
  description?: string;
  formId: string;
  form: ReturnType<typeof useAccountForm<K>>;
  fields: FieldSpec<K>[];
  onSubmit: () => Promise<void>;
  submitLabel: string;
  submitVariant?: 'primary' | 'danger';
  submitDisabled?: boolean;
}) {
  const first = useFocusOnOpen(open);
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
      <form id={formId} className="flex flex-col gap-3" onSubmit={form.submit(onSubmit)}>
        {fields.map((field, i) => (
          <TextField
            key={field.name}
            ref={i === 0 ? first : undefined}
            name={field.name}
            type={field.type}
            mono={field.mono}
            spellCheck={field.mono ? false : undefined}
            autoComplete={field.autoComplete}
            required
            label={field.label}
            hint={field.hint}
            value={form.values[field.name]}
            onChange={(e) => form.set(field.name, e.target.value)}
          />
        ))}
        <AlertLine error={form.error} />
      </form>
    </Modal>
  );
}

const currentPasswordField = {
  type: 'password',
  autoComplete: 'current-password',
} as const;

function ChangeEmailDialog({ open, onClosed }: { open: boolean; onClosed: () => void }) {
  useLanguage();
  const { setUser, toast } = useApp();
  const form = useAccountForm(['newEmail', 'password'], onClosed);
  const save = async () => {
    const { newEmail, password } = form.values;
    const record = await invoke<Account>('change_email', { password, newEmail: newEmail.trim() });
    setUser(record);
    toast(translate('account.emailChanged'), 'ok');
    form.finish();
  };
  return (
    <FormDialog
      open={open}
      title={translate('account.changeEmail')}
      formId="account-email"
      form={form}
      onSubmit={save}
      submitLabel={translate('common.actions.save')}
      fields={[
        {
          name: 'newEmail',
          type: 'email',
          autoComplete: 'email',
          label: translate('account.newEmail'),
        },
        { name: 'password', ...currentPasswordField, label: translate('account.currentPassword') },
      ]}
    />
  );
}

function ChangePasswordDialog({ open, onClosed }: { open: boolean; onClosed: () => void }) {
  useLanguage();
  const { toast } = useApp();
  const form = useAccountForm(['currentPassword', 'newPassword', 'confirm'], onClosed);
  const save = async () => {
    const { currentPassword, newPassword, confirm } = form.values;
    const refused = newPasswordCheck(newPassword, confirm);
    if (refused) throw refused;
    await invoke('change_password', { currentPassword, newPassword });
    toast(translate('account.passwordChanged'), 'ok');
    form.finish();
  };
  const newPasswordField = { type: 'password', autoComplete: 'new-password' } as const;
  return (
    <FormDialog
      open={open}
      title={translate('account.changePassword')}
      description={translate('account.otherDevices')}
      formId="account-password"
      form={form}
      onSubmit={save}
      submitLabel={translate('common.actions.save')}
      fields={[
        {
          name: 'currentPassword',
          ...currentPasswordField,
          label: translate('account.currentPassword'),
        },
        {
          name: 'newPassword',
          ...newPasswordField,
          label: translate('account.newPassword'),
          hint: form.error ? undefined : translate('auth.passwordHint'),
        },
        { name: 'confirm', ...newPasswordField, label: translate('account.confirmPassword') },
      ]}
    />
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
  const form = useAccountForm(['password', 'typedWord'], onClosed);
  const { password, typedWord } = form.values;
  const remove = async () => {
    if (!confirmWordMatches(typedWord)) return;
    await invoke('delete_account', { password });
    form.finish();
    onDeleted();
    setUser(null);
    toast(translate('account.deleted'), 'ok');
  };
  return (
    <FormDialog
      open={open}
      title={translate('account.deleteTitle')}
      description={translate('account.deleteBody')}
      formId="account-delete"
      form={form}
      onSubmit={remove}
      submitLabel={translate('account.deleteAccount')}
      submitVariant="danger"
      submitDisabled={!confirmWordMatches(typedWord) || password === ''}
      fields={[
        { name: 'password', ...currentPasswordField, label: translate('account.password') },
        {
          name: 'typedWord',
          mono: true,
          autoComplete: 'off',
          label: translate('account.confirmLabel', { word: translate('account.confirmWord') }),
        },
      ]}
    />
  );
}
