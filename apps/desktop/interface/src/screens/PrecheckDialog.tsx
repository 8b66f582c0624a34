// Before hosting: what the machine can do right now, the picture quality and the shared display.
// No check ever blocks the start; a failing one only tells which features will be missing.
import { useEffect, useState } from 'react';
import { motion } from 'motion/react';
import { invoke } from '../bridge/backend';
import { lookupText, currentLanguage, noticeText, translate, useLanguage } from '../i18n/runtime';
import type { Notice } from '../types/view';
import { Button, Spinner } from '../ui/Button';
import { SegmentedControl } from '../ui/fields';
import { Check, CircleX, RefreshCw, TriangleAlert } from '../ui/icons';
import { Modal } from '../ui/Modal';
import { durations } from '../ui/motion';
import { usePresets } from '../ui/usePresets';
import { cx } from '../ui/cx';
import { useApp } from '../app/AppProvider';

export interface CheckRow {
  id: string;
  label: string;
  status: string;
  detail: string;
  detailText?: Notice | null;
}

export interface DisplayInfo {
  index: number;
  name: string;
  width: number;
  height: number;
  primary: boolean;
}

export interface Diagnostics {
  checks: CheckRow[];
  displays?: DisplayInfo[];
}

export const placeholderChecks: readonly CheckRow[] = [
  { id: 'daw', label: 'DAW detected', status: 'ok', detail: '' },
  { id: 'link', label: 'Kestrune Vido plugin', status: 'ok', detail: '' },
  { id: 'encoder', label: 'Video encoder', status: 'ok', detail: '' },
  { id: 'audio', label: 'Audio output', status: 'ok', detail: '' },
];

const QUALITIES = ['auto', 'studio', 'eco'] as const;

/** The system line's count and tone: all rows "ok" reads ok, any other warns. */
export function checkSummary(checks: readonly CheckRow[]): {
  text: string;
  tone: 'ok' | 'warn';
} {
  const ok = checks.filter((c) => c.status === 'ok').length;
  return {
    text: translate('precheck.okCount', { ok, total: checks.length }),
    tone: ok === checks.length ? 'ok' : 'warn',
  };
}

/** A row's label: the catalogue's when it knows the check, else the one the program sent. */
export function checkLabel(row: CheckRow): string {
  const key = 'checks.' + row.id;
  return typeof lookupText(currentLanguage(), key) === 'string' ? translate(key) : row.label;
}

export function PrecheckDialog({
  open,
  onClose,
  onStart,
}: {
  open: boolean;
  onClose: () => void;
  onStart: () => Promise<void>;
}) {
  useLanguage();
  const { run, settings, saveSettings } = useApp();
  const { reduced } = usePresets();
  const [answer, setAnswer] = useState<Diagnostics | null>(null);
  const [checking, setChecking] = useState(false);
  const [starting, setStarting] = useState(false);

  const check = async () => {
    setChecking(true);
    setAnswer(null);
    const got = await run(() => invoke<Diagnostics>('diagnostics'));
    if (got) setAnswer(got);
    setChecking(false);
  };

  useEffect(() => {
    if (open) void check();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  if (!settings) return null;

  const rows = answer?.checks ?? placeholderChecks;
  const summary = answer ? checkSummary(answer.checks) : null;
  const displays = answer?.displays ?? [];
  const quality = (QUALITIES as readonly string[]).includes(settings.quality)
    ? (settings.quality as (typeof QUALITIES)[number])
    : 'auto';
  // A refused save shows nothing: the choice keeps showing the saved value.
  const save = (patch: Partial<typeof settings>) =>
    void saveSettings({ ...settings, ...patch }).catch(() => {});

  const start = async () => {
    setStarting(true);
    try {
      await onStart();
    } finally {
      setStarting(false);
    }
  };

  return (
    <Modal
      open={open}
      onClose={onClose}
      width={580}
      title={translate('precheck.title')}
      footer={
        <>
          <Button
            variant="ghost"
            size="sm"
            className="mr-auto"
            disabled={checking}
            onClick={() => void check()}
          >
            <RefreshCw size={14} aria-hidden />
            {translate('precheck.recheck')}
          </Button>
          <Button variant="ghost" size="sm" onClick={onClose}>
            {translate('common.actions.cancel')}
          </Button>
          <Button
            variant="primary"
            size="sm"
            loading={starting}
            data-action="start-session"
            onClick={() => void start()}
          >
            {translate('precheck.start')}
          </Button>
        </>
      }
    >
      <div className="flex flex-col gap-5" data-precheck>
        <section className="flex flex-col gap-2">
          <div className="flex items-center">
            <h3 className="type-heading">{translate('precheck.system')}</h3>
            <span
              className={cx(
                'ml-auto text-[12px]',
                !summary && 'text-faint',
                summary?.tone === 'ok' && 'text-ok',
                summary?.tone === 'warn' && 'text-warn',
              )}
              data-check-summary={summary?.tone ?? 'checking'}
            >
              {summary ? summary.text : translate('precheck.checking')}
            </span>
          </div>
          <ul className="flex flex-col divide-y divide-line">
            {rows.map((row, i) => (
              <motion.li
                key={(answer ? 'a-' : 'p-') + row.id + i}
                initial={reduced ? false : { opacity: 0 }}
                animate={{ opacity: 1 }}
                transition={{ duration: durations.base, delay: reduced ? 0 : i * 0.04 }}
                className="flex min-w-0 items-center gap-3 py-2 text-[13px]"
                data-check={row.id}
                data-status={answer ? row.status : 'pending'}
              >
                <CheckIcon status={answer ? row.status : null} />
                <span className="shrink-0">{checkLabel(row)}</span>
                <DetailText row={answer ? row : null} />
              </motion.li>
            ))}
          </ul>
          {answer && answer.checks.some((c) => c.status !== 'ok') && (
            <p className="text-[12px] text-faint">{translate('precheck.issues')}</p>
          )}
        </section>
        <section className="flex items-center gap-4">
          <div className="min-w-0 flex-1">
            <div className="text-[13px]">{translate('precheck.quality')}</div>
            <div className="text-[12px] text-faint">
              {translate('precheck.qualityHint.' + quality)}
            </div>
          </div>
          <SegmentedControl
            size="sm"
            label={translate('precheck.quality')}
            value={quality}
            options={QUALITIES.map((q) => ({ value: q, label: translate('common.quality.' + q) }))}
            onChange={(q) => save({ quality: q })}
          />
        </section>
        {displays.length > 1 && (
          <section className="flex items-center gap-4" data-shared-display>
            <div className="min-w-0 flex-1 text-[13px]">{translate('precheck.sharedDisplay')}</div>
            <SegmentedControl
              size="sm"
              label={translate('precheck.display')}
              value={String(settings.displayIndex)}
              options={displays.map((d) => ({
                value: String(d.index),
                label: (
                  <>
                    {d.name}{' '}
                    <small className="font-mono text-[10.5px] text-faint">
                      {d.width}×{d.height}
                    </small>
                  </>
                ),
              }))}
              onChange={(v) => save({ displayIndex: Number(v) })}
            />
          </section>
        )}
      </div>
    </Modal>
  );
}

function CheckIcon({ status }: { status: string | null }) {
  if (status === null) return <Spinner />;
  if (status === 'ok') return <Check size={16} className="text-ok" aria-hidden />;
  if (status === 'warn') return <TriangleAlert size={16} className="text-warn" aria-hidden />;
  return <CircleX size={16} className="text-bad" aria-hidden />;
}

function DetailText({ row }: { row: CheckRow | null }) {
  if (!row) return <span className="ml-auto text-faint">—</span>;
  const text = noticeText(row.detailText ?? row.detail);
  return (
    <span
      className={cx(
        'ml-auto min-w-0 truncate text-right',
        row.status === 'ok' ? 'text-muted' : row.status === 'warn' ? 'text-warn' : 'text-bad',
      )}
      title={text}
    >
      {text}
    </span>
  );
}
