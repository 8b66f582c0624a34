// The host screen's right-hand column: what the guests receive, which display they see first,
// the picture quality, the two sharing switches and the studio summary. Each card reads the view
// and sends one command per action; none keeps a copy of what it shows.
import { memo, useState, type ReactNode } from 'react';
import { invoke } from '../bridge/backend';
import { formats, translate, useLanguage } from '../i18n/runtime';
import { sameViewFields } from '../store/session';
import type { HostView, SessionView } from '../types/view';
import { Button } from '../ui/Button';
import { Eyebrow, Surface } from '../ui/containers';
import { SegmentedControl, SwitchRow } from '../ui/fields';
import { FolderOpen, Music } from '../ui/icons';
import type { Tone } from '../ui/motion';
import { Badge, StatusDot } from '../ui/status';
import { useActions } from '../app/AppProvider';
import { encoderLabel, midiRecent } from './sessionFormat';

type P = { s: SessionView };
const hostOf = (s: SessionView) => s as HostView;
export const FILE_GROUPS = ['audio', 'midi', 'presets', 'bitwig', 'ableton', 'fl'] as const;

/** The video row's value: size, chroma and encoder, or a dash without video. */
export function videoText(video: HostView['video'] | undefined): string {
  if (!video) return '—';
  return `${video.width}×${video.height} · ${video.chroma444 ? '4:4:4' : '4:2:0'} · ${encoderLabel(String(video.encoder ?? ''))}`;
}

/** The audio row's dot: idle without audio, warn when unheard or silent, bad without a source. */
export function audioTone(audio: HostView['audio'] | undefined): Tone {
  if (!audio) return 'idle';
  if (audio.dawUnheard || (audio.source === 'loopback' && audio.loopbackSilent)) return 'warn';
  if (audio.source === 'none') return 'bad';
  return 'ok';
}

/** The accepted formats and the size limit, as the studio card words them. */
export function fileRulesSummary(disabled: readonly string[], maxFileMb: number): string {
  const kept = FILE_GROUPS.filter((g) => !disabled.includes(g)).map((g) =>
    translate(`settings.fileGroups.${g}.label`),
  );
  const formatsText =
    kept.length === 0
      ? translate('studio.host.noneAccepted')
      : translate('studio.host.accepted', { list: kept.join(', ') });
  return translate('studio.host.summary', { formats: formatsText, size: formats.mb(maxFileMb) });
}

function Row({ label, tone, children }: { label: string; tone: Tone; children: ReactNode }) {
  return (
    <div className="flex min-w-0 items-center gap-3 py-1 text-[12.5px]">
      <span className="text-muted">{label}</span>
      <span className="ml-auto min-w-0 truncate text-right">{children}</span>
      <StatusDot tone={tone} size="sm" />
    </div>
  );
}

export const SignalCard = memo(
  function SignalCard({ s }: P) {
    useLanguage();
    const h = hostOf(s);
    const { run } = useActions();
    const [installed, setInstalled] = useState(false);
    const video = h.video ?? null;
    const audio = h.audio ?? null;
    const audioValue = !audio ? (
      '—'
    ) : audio.source === 'link' ? (
      `Vido · ${formats.num(audio.sampleRate / 1000, 1, 1)} kHz`
    ) : audio.source === 'loopback' ? (
      translate('host.signal.dawAudio')
    ) : (
      <span className="text-bad">{translate('host.signal.none')}</span>
    );
    const install = async () => {
      const done = await run(() =>
        invoke('integrations_install', { id: 'plugin' }).then(() => true),
      );
      if (done) setInstalled(true);
    };
    return (
      <Surface className="flex min-w-0 flex-col gap-2 p-5" data-card="signal">
        <Eyebrow>{translate('host.signal.eyebrow')}</Eyebrow>
        <Row label={translate('host.signal.video')} tone={video ? 'ok' : 'idle'}>
          <span title={videoText(video)}>{videoText(video)}</span>
        </Row>
        {video && video.captureFps !== null && video.captureFps !== undefined && (
          <Row label={translate('host.signal.capture')} tone="ok">
            {video.captureFps > 0
              ? `${Math.round(video.captureFps)} fps` +
                (typeof video.captureLatencyMs === 'number'
                  ? ` · ${Math.round(video.captureLatencyMs)} ms`
                  : '')
              : translate('host.signal.captureIdle')}
          </Row>
        )}
        <Row label={translate('host.signal.audio')} tone={audioTone(audio)}>
          {audioValue}
        </Row>
        <Row label={translate('host.signal.extension')} tone={h.adapter ? 'ok' : 'idle'}>
          {h.adapter || translate('host.signal.notConnected')}
        </Row>
        {audio?.dawUnheard ? (
          <p className="text-[12px] text-warn">{translate('host.signal.dawUnheard')}</p>
        ) : audio?.source === 'loopback' && audio.loopbackSilent ? (
          <div className="flex flex-col gap-2">
            <p className="text-[12px] text-warn">{translate('host.signal.loopbackSilent')}</p>
            {installed ? (
              <p className="text-[12px] text-muted">{translate('host.signal.linkInstalled')}</p>
            ) : (
              <Button
                size="sm"
                variant="secondary"
                className="self-start"
                onClick={() => void install()}
              >
                {translate('host.signal.installLink')}
              </Button>
            )}
          </div>
        ) : null}
      </Surface>
    );
  },
  sameViewFields<P>(['video', 'audio', 'adapter']),
);

export const DisplaysCard = memo(
  function DisplaysCard({ s }: P) {
    useLanguage();
    const { run } = useActions();
    const displays = Array.isArray(hostOf(s).displays) ? hostOf(s).displays : [];
    return (
      <Surface className="flex min-w-0 flex-col gap-2 p-5" data-card="displays">
        <Eyebrow>{translate('host.displays.eyebrow')}</Eyebrow>
        {displays.map((d) => (
          <div key={d.index} className="flex min-w-0 items-center gap-3 py-1">
            <div className="flex min-w-0 flex-1 flex-col">
              <span className="flex min-w-0 items-center gap-2 text-[12.5px]">
                <span className="truncate" title={d.name}>
                  {d.name}
                </span>
                <span className="font-mono text-[10.5px] text-faint">
                  {d.width}×{d.height}
                </span>
                {d.hasDaw && <Badge size="sm">{translate('host.displays.daw')}</Badge>}
              </span>
              <span className="flex items-center gap-1.5 text-[11.5px] text-muted">
                <StatusDot tone={d.streaming ? 'ok' : 'idle'} size="sm" />
                {translate(d.streaming ? 'host.displays.streaming' : 'host.displays.idle')} ·{' '}
                {d.viewers > 0
                  ? translate('host.displays.viewers', { count: d.viewers })
                  : translate('host.displays.noViewers')}
              </span>
            </div>
            {d.isDefault ? (
              <Badge tone="accent" size="sm">
                {translate('host.displays.isDefault')}
              </Badge>
            ) : (
              <Button
                size="xs"
                variant="ghost"
                aria-label={translate('host.displays.makeDefault', { name: d.name })}
                onClick={() => run(() => invoke('host_select_display', { index: d.index }))}
              >
                {translate('host.displays.choose')}
              </Button>
            )}
          </div>
        ))}
        <p className="text-[12px] text-faint">{translate('host.displays.hint')}</p>
      </Surface>
    );
  },
  sameViewFields<P>(['displays']),
);

export const SessionOptionsCards = memo(
  function SessionOptionsCards({ s }: P) {
    useLanguage();
    const h = hostOf(s);
    const { run, settings } = useActions();
    const quality = h.quality === 'studio' || h.quality === 'eco' ? h.quality : 'auto';
    const cursors =
      typeof h.guestCursors === 'boolean' ? h.guestCursors : (settings?.guestCursors ?? true);
    const dawOnly = typeof h.dawOnly === 'boolean' ? h.dawOnly : (settings?.dawOnly ?? true);
    return (
      <>
        <Surface className="flex min-w-0 flex-col gap-2 p-5" data-card="quality">
          <Eyebrow>{translate('host.quality.eyebrow')}</Eyebrow>
          <SegmentedControl
            fullWidth
            size="sm"
            label={translate('host.quality.label')}
            value={quality}
            options={(['auto', 'studio', 'eco'] as const).map((q) => ({
              value: q,
              label: translate('common.quality.' + q),
            }))}
            onChange={(q) => run(() => invoke('host_set_quality', { quality: q }))}
          />
          <p className="text-[12px] text-faint">{translate('host.quality.' + quality)}</p>
        </Surface>
        <Surface className="flex min-w-0 flex-col p-5" data-card="cursors">
          <Eyebrow>{translate('host.cursors.eyebrow')}</Eyebrow>
          <SwitchRow
            checked={cursors}
            label={translate('host.cursors.label')}
            hint={translate(cursors ? 'host.cursors.on' : 'host.cursors.off')}
            onChange={(value) => run(() => invoke('host_set_guest_cursors', { value }))}
          />
        </Surface>
        <Surface className="flex min-w-0 flex-col p-5" data-card="share">
          <span className="flex items-center">
            <Eyebrow>{translate('host.share.eyebrow')}</Eyebrow>
            <span className="ml-auto text-[11.5px] text-muted">
              {translate(dawOnly ? 'host.share.dawOnly' : 'host.share.wholeScreen')}
            </span>
          </span>
          <SwitchRow
            checked={dawOnly}
            label={translate('host.share.label')}
            hint={translate(
              !dawOnly
                ? 'host.share.off'
                : h.dawVisible === false
                  ? 'host.share.hidden'
                  : 'host.share.on',
            )}
            onChange={(value) => run(() => invoke('host_set_daw_only', { value }))}
          />
        </Surface>
      </>
    );
  },
  sameViewFields<P>(['quality', 'guestCursors', 'dawOnly', 'dawVisible']),
);

export function HostStudioCard({ s }: P) {
  useLanguage();
  const h = hostOf(s);
  const { run, settings } = useActions();
  const guests = Array.isArray(h.guests) ? h.guests : [];
  const files = Array.isArray(h.files) ? h.files : [];
  const note = guests.some((g) => midiRecent(g.midiAt, Date.now()));
  const inbox = typeof h.inbox === 'string' ? h.inbox : '';
  return (
    <Surface className="flex min-w-0 flex-col gap-3 p-5" data-card="studio">
      <div className="flex items-center gap-3">
        <div className="flex min-w-0 flex-1 flex-col">
          <span className="text-[12.5px]">{translate('studio.host.guestMidi')}</span>
          <span className="text-[12px] text-faint">
            {translate(h.midi ? 'studio.host.playOnTrack' : 'studio.host.unavailable')}
          </span>
        </div>
        {note ? (
          <Badge tone="accent" size="sm">
            <Music size={11} aria-hidden />
            {translate('studio.host.note')}
          </Badge>
        ) : h.midi ? (
          <Badge size="sm">{translate('studio.host.ready')}</Badge>
        ) : (
          <span className="text-faint">—</span>
        )}
      </div>
      <span className="h-px bg-line" aria-hidden />
      <div className="flex items-center gap-3">
        <div className="flex min-w-0 flex-1 flex-col">
          <span className="text-[12.5px]">
            {translate('studio.host.received')}
            {files.length > 0 && ` ${files.length}`}
          </span>
          <span className="truncate font-mono text-[11px] text-faint" title={inbox}>
            {inbox}
          </span>
        </div>
        <Button
          size="xs"
          variant="ghost"
          disabled={inbox === ''}
          onClick={() => run(() => invoke('open_path', { path: inbox }))}
        >
          <FolderOpen size={13} aria-hidden />
          Inbox
        </Button>
      </div>
      {settings && (
        <p className="text-[12px] text-faint">
          {fileRulesSummary(settings.disabledFileGroups ?? [], settings.maxFileMb ?? 2048)}
        </p>
      )}
    </Surface>
  );
}
