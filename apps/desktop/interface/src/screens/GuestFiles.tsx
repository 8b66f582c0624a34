// What a guest sends to the host's inbox: by dialog or by dropping on the window, followed
// transfer by transfer and folder by folder.
import { memo } from 'react';
import { AnimatePresence, motion } from 'motion/react';
import { invoke } from '../bridge/backend';
import { useFileDrop } from '../bridge/useFileDrop';
import { formats, noticeText, translate, useLanguage } from '../i18n/runtime';
import { sameViewFields } from '../store/session';
import type { GuestView, SessionView, Transfer, TransferBatch } from '../types/view';
import { Button, IconButton } from '../ui/Button';
import { Eyebrow, SectionHeader, Surface } from '../ui/containers';
import {
  Check,
  File as FileIcon,
  Folder,
  Pause,
  Play,
  TriangleAlert,
  Upload,
  X,
} from '../ui/icons';
import { cx } from '../ui/cx';
import { durations, emphasizedEase, springs } from '../ui/motion';
import { usePresets } from '../ui/usePresets';
import { useActions } from '../app/AppProvider';
import { SampleBrowserButton } from '../app/SampleBrowserButton';
import {
  activeTransferIds,
  batchAllPaused,
  batchFinished,
  batchPercent,
  isActiveTransfer,
  progressFill,
  shownTransfers,
  skippedNames,
  transferBarPercent,
  transferPercentText,
} from './files';

type P = { s: SessionView };
const list = <T,>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);
const size = (n: number) => formats.bytes(n, 1000);

export const GuestFilesCard = memo(
  function GuestFilesCard({ s }: P) {
    useLanguage();
    const g = s as GuestView;
    const { run } = useActions();
    const { reduced } = usePresets();
    const allowed = g.canSendFiles === true;
    const send = (paths: string[]) => {
      if (paths.length > 0) void run(() => invoke('guest_send_files', { paths }));
    };
    const dragging = useFileDrop(allowed, send);
    if (!allowed) return null;

    const transfers = list(g.transfers);
    const batches = list(g.batches);
    const skipped = list(g.skipped);
    const shown = shownTransfers(transfers);
    const active = activeTransferIds(transfers);
    const insertAllowed = g.live?.insertFile === true && g.canRequestControl === true;
    const host = g.hostName || translate('common.theHost');

    const pickFiles = () =>
      invoke<unknown>('pick_files', {
        title: translate('common.dialogs.pickFiles'),
        filter: translate('common.dialogs.fileFilter'),
      }).then(
        (paths) => send(Array.isArray(paths) ? paths.filter((p) => typeof p === 'string') : []),
        () => {},
      );
    const pickFolder = () =>
      invoke<unknown>('pick_folder', {
        title: translate('studio.files.pickFolderTitle'),
        start: null,
      }).then(
        (path) => typeof path === 'string' && path !== '' && send([path]),
        () => {},
      );

    return (
      <Surface className="mt-4 flex min-w-0 flex-col gap-4 p-5" data-card="guest-files">
        <SectionHeader
          eyebrow={translate('studio.files.eyebrow')}
          title={translate('studio.files.title')}
          description={translate('studio.files.destination', { host })}
          actions={
            <>
              <SampleBrowserButton />
              <Button variant="ghost" size="sm" onClick={pickFiles} data-action="pick-files">
                <FileIcon size={14} aria-hidden />
                {translate('studio.files.files')}
              </Button>
              <Button variant="ghost" size="sm" onClick={pickFolder} data-action="pick-folder">
                <Folder size={14} aria-hidden />
                {translate('studio.files.folder')}
              </Button>
            </>
          }
        />
        <div
          data-dragging={dragging || undefined}
          className={cx(
            'flex flex-col items-center gap-1 rounded-lg border border-dashed px-4 py-5 text-center',
            dragging ? 'border-accent bg-accent/10' : 'border-line',
          )}
        >
          <Upload size={18} aria-hidden className={dragging ? 'text-accent' : 'text-faint'} />
          <span className="text-[13px]">
            {translate(dragging ? 'studio.files.release' : 'studio.files.drop')}
          </span>
          <span className="text-[12px] text-faint">{translate('studio.files.dropHint')}</span>
        </div>
        {skipped.length > 0 && (
          <div
            role="status"
            className="flex items-center gap-2 rounded-md bg-warn/10 px-3 py-2 text-[12px] text-warn"
          >
            <TriangleAlert size={14} aria-hidden className="shrink-0" />
            <span className="min-w-0 flex-1 break-words">
              {translate('studio.files.skipped', {
                count: skipped.length,
                names: skippedNames(skipped),
              })}
            </span>
            <IconButton
              size="xs"
              label={translate('studio.files.hide')}
              onClick={() => run(() => invoke('guest_clear_skipped', {}))}
            >
              <X size={12} aria-hidden />
            </IconButton>
          </div>
        )}
        {(batches.length > 0 || shown.length > 0) && (
          <div className="flex min-w-0 flex-col gap-2">
            <div className="flex items-center gap-2">
              <Eyebrow>{translate('studio.files.sends')}</Eyebrow>
              {active.length > 1 && (
                <Button
                  variant="ghost"
                  size="xs"
                  className="ml-auto"
                  data-action="cancel-all"
                  onClick={() => run(() => invoke('guest_cancel_files', { ids: active }))}
                >
                  {translate('studio.files.cancelAll')}
                </Button>
              )}
            </div>
            <ul className="flex min-w-0 flex-col divide-y divide-line">
              {batches.map((b, i) => (
                <TransferBatchRow key={'b' + i + b.name} b={b} />
              ))}
              <AnimatePresence initial={false}>
                {shown.map((t) => (
                  <motion.li
                    key={t.id}
                    layout={!reduced}
                    initial={{ opacity: 0, y: 4 }}
                    animate={{ opacity: 1, y: 0 }}
                    exit={{ opacity: 0, transition: { duration: reduced ? 0.001 : 0.12 } }}
                    transition={reduced ? { duration: 0.001 } : springs.ui}
                  >
                    <TransferRow t={t} insertAllowed={insertAllowed} />
                  </motion.li>
                ))}
              </AnimatePresence>
            </ul>
          </div>
        )}
      </Surface>
    );
  },
  sameViewFields<P>([
    'canSendFiles',
    'transfers',
    'batches',
    'skipped',
    'live',
    'canRequestControl',
    'hostName',
  ]),
);

function TransferBatchRow({ b }: { b: TransferBatch }) {
  const { run } = useActions();
  const { reduced } = usePresets();
  const finished = batchFinished(b);
  const paused = batchAllPaused(b);
  const allCancelled = b.cancelled === b.files;
  const ids = list(b.ids);
  const failures = list(b.failures);
  const current = list(b.current);
  const pause = () => run(() => invoke('guest_pause_files', { ids, paused: !paused }));
  return (
    <motion.li
      aria-label={translate('studio.batch.folder', { name: b.name })}
      data-batch={b.name}
      className="flex min-w-0 flex-col gap-1.5 py-2"
      initial={{ opacity: 0, y: 4 }}
      animate={{ opacity: 1, y: 0 }}
      transition={reduced ? { duration: 0.001 } : springs.ui}
    >
      <div className="flex min-w-0 items-center gap-2 text-[13px]">
        <Folder size={14} aria-hidden className="shrink-0 text-muted" />
        <span className="min-w-0 flex-1 truncate" title={b.name}>
          {b.name}
        </span>
        <span className="type-data shrink-0 text-[12px] text-muted">
          {paused
            ? translate('studio.batch.paused')
            : `${size(b.bytesDone)} / ${size(b.bytesTotal)}`}
        </span>
        {!finished ? (
          <>
            <IconButton
              size="xs"
              label={translate(paused ? 'studio.batch.resumeName' : 'studio.batch.pauseName', {
                name: b.name,
              })}
              title={translate(paused ? 'studio.batch.resume' : 'studio.batch.pause')}
              tooltip={false}
              onClick={pause}
            >
              {paused ? <Play size={12} aria-hidden /> : <Pause size={12} aria-hidden />}
            </IconButton>
            <IconButton
              size="xs"
              className="hover:text-bad"
              label={translate('studio.batch.cancelName', { name: b.name })}
              title={translate('studio.batch.cancel')}
              tooltip={false}
              onClick={() => run(() => invoke('guest_cancel_files', { ids }))}
            >
              <X size={12} aria-hidden />
            </IconButton>
          </>
        ) : b.failed > 0 ? (
          <span className="shrink-0 text-[12px] text-warn">
            {translate('studio.batch.failed', { count: b.failed })}
          </span>
        ) : allCancelled ? (
          <span className="shrink-0 text-[12px] text-faint">
            {translate('studio.batch.cancelled')}
          </span>
        ) : (
          <Check
            size={14}
            className="shrink-0 text-ok"
            role="img"
            aria-label={translate('studio.batch.done')}
          />
        )}
      </div>
      {!(finished && allCancelled) && (
        <TransferProgress
          percentage={batchPercent(b)}
          state={paused ? 'paused' : finished ? 'done' : 'active'}
        />
      )}
      <p className="flex min-w-0 gap-1 text-[12px] text-faint">
        <span className="shrink-0">
          {translate('studio.batch.files', { done: b.done, files: b.files })}
          {b.existing > 0 && translate('studio.batch.existing', { count: b.existing })}
          {b.cancelled > 0 && translate('studio.batch.cancelledCount', { count: b.cancelled })}
        </span>
        {!finished && current.length > 0 && (
          <span className="min-w-0 truncate text-muted" title={current.join(' · ')}>
            {' · ' + current.join(' · ')}
          </span>
        )}
      </p>
      {failures.length > 0 && (
        <details className="text-[12px]">
          <summary className="cursor-pointer text-muted">
            {translate('studio.batch.seeFailures')}
          </summary>
          <ul className="mt-1 flex flex-col gap-0.5 text-bad">
            {failures.map((f, i) => (
              <li key={i} className="break-words">
                {noticeText(f)}
              </li>
            ))}
          </ul>
        </details>
      )}
    </motion.li>
  );
}

function TransferRow({ t, insertAllowed }: { t: Transfer; insertAllowed: boolean }) {
  const { run } = useActions();
  const running = isActiveTransfer(t);
  const ids = [t.id];
  let cell: React.ReactNode;
  if (t.status === 'done')
    cell = t.existing ? (
      <span className="text-faint">{translate('studio.transfer.existing')}</span>
    ) : (
      <Check
        size={14}
        className="ml-auto text-ok"
        role="img"
        aria-label={translate('studio.transfer.sent')}
      />
    );
  else if (t.status === 'failed')
    cell = (
      <X
        size={14}
        className="ml-auto text-bad"
        role="img"
        aria-label={translate('studio.transfer.failed')}
      />
    );
  else if (t.status === 'cancelled') cell = translate('studio.transfer.cancelled');
  else if (t.status === 'paused') cell = translate('studio.transfer.paused');
  else cell = transferPercentText(t);
  return (
    <div className="flex min-w-0 flex-col gap-1.5 py-2" data-transfer={t.status}>
      <div className="flex min-w-0 items-center gap-2 text-[13px]">
        <FileIcon size={14} aria-hidden className="shrink-0 text-muted" />
        <span
          className={cx('min-w-0 flex-1 truncate', t.status === 'cancelled' && 'text-faint')}
          title={t.name}
        >
          {t.name}
        </span>
        {t.status === 'done' && insertAllowed && (
          <Button
            variant="ghost"
            size="xs"
            aria-label={translate('studio.transfer.insertName', { name: t.name })}
            title={translate('studio.transfer.insertTitle')}
            onClick={() => run(() => invoke('guest_insert_file', { id: t.id }))}
          >
            {translate('studio.transfer.insert')}
          </Button>
        )}
        {running && (
          <>
            <IconButton
              size="xs"
              tooltip={false}
              label={translate(
                t.status === 'paused' ? 'studio.batch.resumeName' : 'studio.batch.pauseName',
                { name: t.name },
              )}
              onClick={() =>
                run(() => invoke('guest_pause_files', { ids, paused: t.status !== 'paused' }))
              }
            >
              {t.status === 'paused' ? (
                <Play size={12} aria-hidden />
              ) : (
                <Pause size={12} aria-hidden />
              )}
            </IconButton>
            <IconButton
              size="xs"
              tooltip={false}
              className="hover:text-bad"
              label={translate('studio.batch.cancelName', { name: t.name })}
              onClick={() => run(() => invoke('guest_cancel_files', { ids }))}
            >
              <X size={12} aria-hidden />
            </IconButton>
          </>
        )}
        <span className="type-data flex w-14 shrink-0 justify-end text-right text-[12px] text-muted">
          {cell}
        </span>
      </div>
      {t.status === 'failed' ? (
        <p className="text-[12px] break-words text-bad">{noticeText(t.reason)}</p>
      ) : (
        running && (
          <TransferProgress
            percentage={transferBarPercent(t)}
            state={t.status === 'paused' ? 'paused' : 'active'}
          />
        )
      )}
    </div>
  );
}

export function TransferProgress({
  percentage,
  state,
}: {
  percentage: number;
  state: 'paused' | 'done' | 'active';
}) {
  const { reduced } = usePresets();
  const clamped = Number.isFinite(percentage) ? Math.min(100, Math.max(0, percentage)) : 0;
  const colour = state === 'paused' ? 'bg-faint' : state === 'done' ? 'bg-ok' : 'bg-fg';
  return (
    <div
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(clamped)}
      data-state={state}
      className="h-[3px] w-full overflow-hidden rounded-full bg-line"
    >
      <motion.div
        className={cx('h-full origin-left rounded-full', colour)}
        initial={false}
        animate={{ scaleX: progressFill(percentage) / 100 }}
        transition={
          reduced ? { duration: 0.001 } : { duration: durations.slow + 0.06, ease: emphasizedEase }
        }
      />
    </div>
  );
}
