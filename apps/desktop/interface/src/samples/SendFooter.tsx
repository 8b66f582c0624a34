// The sample browser's footer: the files chosen to send, and sending them to the host of the
// session joined as a guest, or why that cannot be done now.
import { invoke } from '../bridge/backend';
import { useApp } from '../app/AppProvider';
import { translate } from '../i18n/runtime';
import { Button } from '../ui/Button';
import { formatSize } from './drag';
import type { SampleEntry } from './types';

export function SendFooter({
  sendSet,
  dir,
  onClear,
}: {
  sendSet: SampleEntry[];
  dir: string | null;
  onClear: () => void;
}) {
  const { session, run } = useApp();
  const guest = session.kind === 'guest' ? session : null;
  const sendReason = !guest
    ? translate('samples.send.needGuest')
    : guest.status !== 'connected'
      ? translate('samples.send.connecting')
      : !guest.canSendFiles
        ? translate('samples.send.disabled')
        : null;
  const sendBytes = sendSet.reduce((n, e) => n + (e.kind === 'folder' ? 0 : e.size), 0);
  return (
    <footer className="flex h-12 shrink-0 items-center gap-3 border-t border-line px-3 text-[12px]">
      <span className="text-faint">{translate('samples.selection.label')}</span>
      {sendSet.length > 1 ? (
        <>
          <span>{translate('samples.selection.count', { count: sendSet.length })}</span>
          <span className="font-mono text-faint">{formatSize(sendBytes)}</span>
          <Button size="xs" variant="ghost" onClick={onClear}>
            {translate('samples.selection.clear')}
          </Button>
        </>
      ) : sendSet.length === 1 ? (
        <>
          <span className="truncate">{sendSet[0]!.name}</span>
          <span className="font-mono text-faint">{formatSize(sendBytes)}</span>
        </>
      ) : (
        <span>—</span>
      )}
      <span className="flex-1" />
      <span className="text-[11px] text-faint max-[1000px]:hidden">
        {sendReason ?? translate('samples.dragToVideo')}
      </span>
      <Button
        size="sm"
        variant="outline"
        disabled={dir === null}
        onClick={() => dir && void run(() => invoke('open_path', { path: dir }))}
      >
        {translate('samples.send.reveal')}
      </Button>
      <Button
        size="sm"
        disabled={sendReason !== null || sendSet.length === 0}
        title={sendReason ?? undefined}
        onClick={() => {
          const paths = sendSet.map((e) => e.path);
          void run(
            () => invoke('guest_send_files', { paths }),
            sendSet.length === 1
              ? translate('samples.send.sentOne', { name: sendSet[0]!.name })
              : translate('samples.send.sentMany', { count: sendSet.length }),
          );
        }}
      >
        {translate('samples.send.action')}
        {sendSet.length > 1 && ` ${sendSet.length}`}
      </Button>
    </footer>
  );
}
