// First-run setup: how the user means to work, the listening and file options that matter for
// that, and a network test. The flow edits a draft taken once and writes the whole record on
// every step forward, so a choice made early survives a Skip later on.
import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { motion } from 'motion/react';
import { invoke } from '../bridge/backend';
import { noticeText, translate, translateOr, useLanguage } from '../i18n/runtime';
import { FolderField } from '../settings/FolderField';
import type { Settings } from '../types/settings';
import type { Notice } from '../types/view';
import { Button } from '../ui/Button';
import { Eyebrow, ScreenHeader, Surface } from '../ui/containers';
import { cx } from '../ui/cx';
import { SelectField } from '../ui/SelectField';
import { RefreshCw } from '../ui/icons';
import { durations, springs, type Tone } from '../ui/motion';
import { StatusDot } from '../ui/status';
import { usePresets } from '../ui/usePresets';
import { useApp } from '../app/AppProvider';

export const SETUP_STEPS = ['usage', 'studio', 'network'] as const;
export type SetupRole = 'host' | 'guest' | 'both';
const ROLES: readonly SetupRole[] = ['host', 'guest', 'both'];

/** The role the draft stands for; nothing chosen yet counts as both. */
export function setupRole(draft: Pick<Settings, 'primaryRole'>): SetupRole {
  return (ROLES as readonly string[]).includes(draft.primaryRole)
    ? (draft.primaryRole as SetupRole)
    : 'both';
}

/** Which sections of the studio step the role needs. */
export function studioSections(role: SetupRole) {
  return { monitoring: role !== 'host', files: role !== 'guest' };
}

/** What a step forward, Finish or Skip writes: the draft with its role, done or not. */
export function setupRecord(draft: Settings, done: boolean): Settings {
  return { ...draft, primaryRole: setupRole(draft), onboardingDone: done };
}

export interface NetworkRow {
  id: string;
  label: string;
  status: string;
  detail: string;
  detailText?: Notice | null;
}

const placeholderRows: readonly NetworkRow[] = [
  { id: 'server', label: 'Server', status: '', detail: '' },
  { id: 'stun', label: 'Direct connection', status: '', detail: '' },
  { id: 'turn', label: 'Relay', status: '', detail: '' },
];

/** The status label over the network rows, and its tone. */
export function networkSummary(
  rows: readonly NetworkRow[] | null,
  failed: boolean,
): { text: string; tone: 'faint' | 'warn' | 'ok' } {
  if (failed) return { text: translate('onboarding.testFailed'), tone: 'warn' };
  if (!rows) return { text: translate('onboarding.running'), tone: 'faint' };
  const ok = rows.filter((r) => r.status === 'ok').length;
  return {
    text: translate('onboarding.okCount', { ok, total: rows.length }),
    tone: ok === rows.length ? 'ok' : 'warn',
  };
}

const rowTone = (status: string): Tone =>
  status === 'ok' ? 'ok' : status === 'warn' ? 'warn' : status === 'error' ? 'bad' : 'idle';
const detailColour = (status: string) =>
  status === 'ok' ? 'text-muted' : status === 'warn' ? 'text-warn' : 'text-bad';

type Pending = 'next' | 'skip' | null;

export function SetupFlow() {
  useLanguage();
  const { settings, saveSettings, run } = useApp();
  // Taken once: later settings events do not overwrite what the user is choosing.
  const [draft, setDraft] = useState<Settings | null>(settings);
  const [step, setStep] = useState(0);
  const [pending, setPending] = useState<Pending>(null);
  const { reduced } = usePresets();
  const titleId = useId();
  // The step on screen trails the current one while the old step fades out.
  const [shown, setShown] = useState(0);
  useEffect(() => {
    if (shown === step) return;
    const timer = setTimeout(() => setShown(step), (reduced ? 0.001 : durations.fast) * 1000);
    return () => clearTimeout(timer);
  }, [shown, step, reduced]);

  // The frame shows the flow only once the settings are known; until then there is no draft.
  if (!draft) {
    if (settings) setDraft(settings);
    return null;
  }
  const role = setupRole(draft);
  const shownId = SETUP_STEPS[shown]!;
  const leaving = shown !== step;
  const last = step === SETUP_STEPS.length - 1;
  const edit = (change: Partial<Settings>) => setDraft((d) => (d ? { ...d, ...change } : d));

  const save = (done: boolean) => run(() => saveSettings(setupRecord(draft, done)));

  const forward = async () => {
    if (pending) return;
    setPending('next');
    await save(last);
    setPending(null);
    // On the last step a successful save ends the flow; a failed one leaves it where it is.
    if (!last) setStep((s) => s + 1);
  };

  const skip = async () => {
    if (pending) return;
    setPending('skip');
    await save(true);
    setPending(null);
  };

  return (
    <div className="bg-stage flex h-full flex-col" data-screen="setup">
      <ScreenHeader>
        <Button
          variant="ghost"
          size="sm"
          loading={pending === 'skip'}
          disabled={pending === 'next'}
          onClick={() => void skip()}
        >
          {translate('onboarding.skip')}
        </Button>
      </ScreenHeader>
      <main className="min-h-0 flex-1 overflow-y-auto px-6">
        <div className="mx-auto flex w-full max-w-[680px] flex-col gap-5 pt-[9vh] pb-8 short:pt-[4vh]">
          <Eyebrow tone="accent">{translate('onboarding.eyebrow')}</Eyebrow>
          <SetupStepper step={step} reduced={reduced} />
          <div
            style={{
              opacity: leaving ? 0 : 1,
              transition: leaving ? `opacity ${reduced ? 0.001 : durations.fast}s` : undefined,
            }}
          >
            <motion.section
              key={shownId}
              aria-labelledby={titleId}
              data-step={shownId}
              className="flex flex-col gap-5"
              initial={{ opacity: 0, y: 4 }}
              animate={{ opacity: 1, y: 0 }}
              transition={
                reduced
                  ? { duration: 0.001 }
                  : { opacity: { duration: durations.slow }, y: springs.soft }
              }
            >
              <div className="flex flex-col gap-1.5">
                <h1 id={titleId} className="type-title-lg">
                  {translate('onboarding.steps.' + shownId)}
                </h1>
                <p className="text-[13.5px] text-muted">
                  {translate('onboarding.lines.' + shownId)}
                </p>
              </div>
              {shownId === 'usage' && (
                <RolePicker
                  value={role}
                  labelledBy={titleId}
                  onChange={(r) => edit({ primaryRole: r })}
                />
              )}
              {shownId === 'studio' && <StudioStep draft={draft} role={role} edit={edit} />}
              {shownId === 'network' && <NetworkCheckStep reduced={reduced} />}
            </motion.section>
          </div>
        </div>
      </main>
      <footer className="flex h-16 shrink-0 border-t border-line px-6 short:h-14">
        <div className="mx-auto flex w-full max-w-[680px] items-center">
          {step > 0 && (
            <Button
              variant="ghost"
              size="md"
              disabled={pending !== null}
              onClick={() => setStep((s) => s - 1)}
            >
              {translate('common.actions.back')}
            </Button>
          )}
          <Button
            variant="primary"
            size="md"
            className="ml-auto"
            loading={pending === 'next'}
            disabled={pending === 'skip'}
            onClick={() => void forward()}
            data-primary
          >
            {translate(last ? 'onboarding.finish' : 'common.actions.continue')}
          </Button>
        </div>
      </footer>
    </div>
  );
}

function SetupStepper({ step, reduced }: { step: number; reduced: boolean }) {
  return (
    <ol aria-label={translate('onboarding.stepsLabel')} className="grid grid-cols-3 gap-3">
      {SETUP_STEPS.map((id, i) => {
        const state = i === step ? 'current' : i < step ? 'done' : 'later';
        return (
          <li
            key={id}
            aria-current={i === step ? 'step' : undefined}
            data-state={state}
            className={cx(
              'flex flex-col gap-2 text-[12.5px]',
              state === 'current' ? 'text-fg' : state === 'done' ? 'text-muted' : 'text-faint',
            )}
            style={{ transition: `color ${reduced ? 0.001 : durations.slow}s` }}
          >
            <span
              className={cx(
                'h-0.5 rounded-full',
                state === 'current'
                  ? 'bg-accent'
                  : state === 'done'
                    ? 'bg-muted'
                    : 'bg-line-strong',
              )}
              style={{ transition: `background-color ${reduced ? 0.001 : durations.slow}s` }}
            />
            {translate('onboarding.steps.' + id)}
          </li>
        );
      })}
    </ol>
  );
}

function RolePicker({
  value,
  labelledBy,
  onChange,
}: {
  value: SetupRole;
  labelledBy: string;
  onChange: (role: SetupRole) => void;
}) {
  const refs = useRef<(HTMLDivElement | null)[]>([]);
  const onKeyDown = (e: KeyboardEvent) => {
    const delta =
      e.key === 'ArrowDown' || e.key === 'ArrowRight'
        ? 1
        : e.key === 'ArrowUp' || e.key === 'ArrowLeft'
          ? -1
          : 0;
    if (delta === 0) return;
    e.preventDefault();
    const next = ROLES[(ROLES.indexOf(value) + delta + ROLES.length) % ROLES.length]!;
    onChange(next);
    refs.current[ROLES.indexOf(next)]?.focus();
  };
  return (
    <Surface
      variant="outline"
      className="flex flex-col divide-y divide-line"
      role="radiogroup"
      aria-labelledby={labelledBy}
      onKeyDown={onKeyDown}
    >
      {ROLES.map((r, i) => {
        const selected = r === value;
        return (
          <div
            key={r}
            ref={(el) => {
              refs.current[i] = el;
            }}
            role="radio"
            aria-checked={selected}
            tabIndex={selected ? 0 : -1}
            data-role={r}
            onClick={() => onChange(r)}
            className={cx(
              'group flex cursor-pointer items-center gap-3 px-4 py-3 outline-none',
              selected && 'bg-accent/5',
            )}
          >
            <span
              className={cx(
                'flex size-4 shrink-0 items-center justify-center rounded-full border group-focus-visible:ring-2 group-focus-visible:ring-accent',
                selected ? 'border-accent' : 'border-line-strong',
              )}
            >
              {selected && <span className="size-2 rounded-full bg-accent" />}
            </span>
            <span className="flex min-w-0 flex-col">
              <span className={cx('text-[13.5px]', selected ? 'text-fg' : 'text-muted')}>
                {translate('onboarding.roles.' + r)}
              </span>
              <span className="text-[12px] text-faint">
                {translate('onboarding.roles.' + r + 'Line')}
              </span>
            </span>
          </div>
        );
      })}
    </Surface>
  );
}

function StudioStep({
  draft,
  role,
  edit,
}: {
  draft: Settings;
  role: SetupRole;
  edit: (change: Partial<Settings>) => void;
}) {
  const needs = studioSections(role);
  const [inbox, setInbox] = useState('');
  const [outputs, setOutputs] = useState<string[]>([]);
  const [inputs, setInputs] = useState<string[]>([]);

  useEffect(() => {
    let live = true;
    const names = (v: unknown) =>
      Array.isArray(v) ? v.filter((n): n is string => typeof n === 'string') : [];
    // Each of these may fail quietly: the field then offers only its built-in choices.
    invoke<{ inbox?: string }>('default_paths').then(
      (p) => live && setInbox(typeof p?.inbox === 'string' ? p.inbox : ''),
      () => {},
    );
    if (needs.monitoring) {
      invoke<{ audioOutputs?: unknown }>('diagnostics').then(
        (d) => live && setOutputs(names(d?.audioOutputs)),
        () => {},
      );
      invoke<{ inputs?: unknown }>('midi_ports').then(
        (m) => live && setInputs(names(m?.inputs)),
        () => {},
      );
    }
    return () => {
      live = false;
    };
  }, [needs.monitoring]);

  return (
    <div className="flex flex-col gap-5">
      {needs.monitoring && (
        <StudioSection title={translate('onboarding.listening')} name="monitoring">
          <StudioRow label={translate('onboarding.audioOutput')}>
            <SelectField
              size="sm"
              label={translate('onboarding.audioOutput')}
              name="audioDevice"
              value={draft.audioDevice ?? ''}
              options={[
                { value: '', label: translate('onboarding.systemDefault') },
                ...outputs.map((n) => ({ value: n, label: n })),
              ]}
              onChange={(next) => edit({ audioDevice: next === '' ? null : next })}
            />
          </StudioRow>
          <StudioRow
            label={translate('onboarding.midiKeyboard')}
            hint={translate('onboarding.midiHint')}
          >
            <SelectField
              size="sm"
              label={translate('onboarding.midiKeyboard')}
              name="midiInput"
              value={draft.midiInput}
              options={[
                { value: 'auto', label: translate('onboarding.automatic') },
                { value: 'off', label: translate('common.none') },
                ...inputs.map((n) => ({ value: n, label: n })),
              ]}
              onChange={(midiInput) => edit({ midiInput })}
            />
          </StudioRow>
        </StudioSection>
      )}
      {needs.files && (
        <StudioSection title={translate('onboarding.files')} name="files">
          <div className="px-4 py-3">
            <FolderField
              label={translate('onboarding.inboxFolder')}
              hint={translate('onboarding.inboxHint')}
              value={draft.inboxDir}
              fallback={inbox}
              onChange={(inboxDir) => edit({ inboxDir })}
            />
          </div>
        </StudioSection>
      )}
    </div>
  );
}

function StudioSection({
  title,
  name,
  children,
}: {
  title: string;
  name: string;
  children: React.ReactNode;
}) {
  return (
    <section className="flex flex-col gap-2" data-section={name}>
      <Eyebrow>{title}</Eyebrow>
      <Surface variant="outline" className="flex flex-col divide-y divide-line">
        {children}
      </Surface>
    </section>
  );
}

function StudioRow({
  label,
  hint,
  children,
}: {
  label: string;
  hint?: string;
  children: React.ReactNode;
}) {
  return (
    <div className="flex items-center gap-4 px-4 py-3">
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="text-[13.5px]">{label}</span>
        {hint && <span className="text-[12px] text-faint">{hint}</span>}
      </div>
      <div className="w-[280px] shrink-0 max-[1000px]:w-[240px]">{children}</div>
    </div>
  );
}

function NetworkCheckStep({ reduced }: { reduced: boolean }) {
  const [rows, setRows] = useState<NetworkRow[] | null>(null);
  const [failed, setFailed] = useState(false);
  // Answers of an earlier test, or arriving after the step has gone, are dropped.
  const round = useRef({ n: 0 });

  const check = useCallback(() => {
    const mine = ++round.current.n;
    setRows(null);
    setFailed(false);
    invoke<NetworkRow[]>('network_check').then(
      (answer) => {
        if (mine !== round.current.n) return;
        setRows(Array.isArray(answer) ? answer : []);
      },
      () => {
        if (mine !== round.current.n) return;
        setRows([]);
        setFailed(true);
      },
    );
  }, []);

  useEffect(() => {
    check();
    const r = round.current;
    return () => {
      r.n++;
    };
  }, [check]);

  const summary = networkSummary(rows, failed);
  const shown = rows ?? placeholderRows;
  return (
    <div className="flex flex-col gap-3" data-network>
      <div className="flex items-center">
        <Eyebrow>{translate('onboarding.check')}</Eyebrow>
        <span
          aria-live="polite"
          data-summary={summary.tone}
          className={cx(
            'ml-auto text-[12.5px]',
            summary.tone === 'faint'
              ? 'text-faint'
              : summary.tone === 'warn'
                ? 'text-warn'
                : 'text-ok',
          )}
        >
          {summary.text}
        </span>
      </div>
      {failed ? (
        <p className="rounded-md border border-line px-4 py-3 text-[13px] text-muted">
          {translate('onboarding.failedLine')}
        </p>
      ) : (
        <ul className="flex flex-col divide-y divide-line rounded-md border border-line">
          {shown.map((row, i) => (
            <motion.li
              key={(rows ? 'r-' : 'p-') + row.id}
              data-check={row.id}
              data-status={row.status || 'running'}
              className="flex min-h-[52px] items-center gap-3 px-4"
              initial={rows ? { opacity: 0 } : false}
              animate={{ opacity: 1 }}
              transition={
                reduced ? { duration: 0.001 } : { duration: durations.base, delay: 0.035 * i }
              }
            >
              <StatusDot tone={rowTone(row.status)} />
              <span className="w-[148px] shrink-0 text-[13.5px]">
                {translateOr('checks.' + row.id, row.label)}
              </span>
              <span
                className={cx(
                  'min-w-0 flex-1 truncate text-right text-[12.5px]',
                  rows ? detailColour(row.status) : 'text-faint',
                )}
              >
                {rows ? rowDetail(row) : '…'}
              </span>
            </motion.li>
          ))}
        </ul>
      )}
      <Button
        variant="ghost"
        size="xs"
        className="self-start"
        disabled={rows === null}
        onClick={check}
      >
        <RefreshCw size={12} aria-hidden />
        {translate('onboarding.retest')}
      </Button>
    </div>
  );
}

function rowDetail(row: NetworkRow): string {
  return noticeText(row.detailText ?? row.detail);
}
