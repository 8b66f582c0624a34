// The guest's session screen: the joining card, the live screen and the ended card. Every action
// is one command; what it changes shows with the next published view.
import { memo, useEffect, useState } from 'react';
import { invoke, listenHere } from '../bridge/backend';
import { formats, noticeText, translate, useLanguage } from '../i18n/runtime';
import type { GuestView, SessionView } from '../types/view';
import { Button } from '../ui/Button';
import {
  Divider,
  Eyebrow,
  ScreenHeader,
  SectionHeader,
  StatusBar,
  Surface,
} from '../ui/containers';
import { SegmentedControl } from '../ui/fields';
import { LogoMark } from '../ui/brand';
import type { Tone } from '../ui/motion';
import { Avatar, Badge, KeyCombo, LevelMeter, Stat, StatusDot } from '../ui/status';
import { Spinner } from '../ui/Button';
import { useApp } from '../app/AppProvider';
import { driveState, linkQuality } from '../app/helpers';
import { DawLiveCard, GuestMidiRow, GuestWindowsCard } from './GuestStudio';
import { GuestDetailsCard, GuestDisplayRows } from './GuestDetails';
import { GuestFilesCard } from './GuestFiles';
import { dbfs, joiningStep, linkLevel, meterPosition, peakReadout } from './sessionFormat';

export function GuestScreen({ view }: { view: SessionView }) {
  useLanguage();
  const guest = view as GuestView;
  if (guest.status === 'ended') return <GuestEndedCard s={guest} />;
  if (guest.status === 'connected') return <GuestLiveScreen s={guest} />;
  return <GuestJoiningCard s={guest} />;
}

function GuestJoiningCard({ s }: { s: GuestView }) {
  const { run } = useApp();
  const step = joiningStep(s.status);
  const host = s.hostName || translate('guest.joining.theHost');
  const [title, body] =
    step === 0
      ? ['guest.joining.connecting', 'guest.joining.connectingBody']
      : step === 1
        ? ['guest.joining.waiting', 'guest.joining.waitingBody']
        : ['guest.joining.opening', 'guest.joining.openingBody'];
  const steps = ['connect', 'admit', 'session'] as const;
  return (
    <div className="bg-stage flex h-full flex-col" data-screen="guest" data-status={s.status}>
      <ScreenHeader />
      <main className="flex flex-1 flex-col items-center justify-center gap-4 overflow-y-auto p-6">
        <Surface variant="raised" className="flex w-full max-w-[460px] flex-col gap-4 p-7">
          <div className="flex items-center gap-2">
            <Eyebrow>
              {translate('guest.joining.session')}{' '}
              <span className="font-mono text-muted">{s.code}</span>
            </Eyebrow>
            <span className="ml-auto">
              <Spinner />
            </span>
          </div>
          <div key={s.status}>
            <h1 className="type-title break-words">{translate(title, { host })}</h1>
            <p className="type-small mt-1 text-muted">{translate(body)}</p>
          </div>
          <ol aria-label={translate('guest.joining.progress')} className="flex gap-4">
            {steps.map((k, i) => (
              <li
                key={k}
                aria-current={i === step ? 'step' : undefined}
                className={
                  'flex items-center gap-2 text-[12px] ' +
                  (i === step ? 'text-fg' : i < step ? 'text-muted' : 'text-faint')
                }
              >
                <StatusDot
                  tone={i < step ? 'ok' : i === step ? 'accent' : 'idle'}
                  pulse={i === step}
                  size="sm"
                />
                {translate('guest.joining.steps.' + k)}
              </li>
            ))}
          </ol>
        </Surface>
        <Button
          variant="ghost"
          data-action="cancel"
          onClick={() => run(() => invoke('guest_leave', {}))}
        >
          {translate('common.actions.cancel')}
        </Button>
      </main>
    </div>
  );
}

function GuestEndedCard({ s }: { s: GuestView }) {
  const { run } = useApp();
  const failed = s.me === null || s.me === undefined;
  return (
    <div className="bg-stage flex h-full flex-col" data-screen="guest" data-status="ended">
      <ScreenHeader />
      <main className="flex flex-1 items-center justify-center overflow-y-auto p-6">
        <Surface variant="raised" className="flex w-full max-w-[460px] flex-col gap-3 p-7">
          <span className="flex items-center gap-2">
            <StatusDot tone={failed ? 'bad' : 'idle'} size="sm" />
            <Eyebrow>
              {translate(failed ? 'guest.ended.failedEyebrow' : 'guest.ended.offline')}
            </Eyebrow>
          </span>
          <h1 className="type-title">
            {translate(failed ? 'guest.ended.failedTitle' : 'guest.ended.title')}
          </h1>
          {s.endedReason && <p className="type-small text-muted">{noticeText(s.endedReason)}</p>}
          <div className="mt-2 flex min-w-0 items-end gap-6">
            <Stat
              label={translate('guest.ended.code')}
              value={<span className="font-mono">{s.code}</span>}
            />
            {s.hostName && (
              <div className="min-w-0">
                <Stat
                  label={translate('guest.ended.host')}
                  value={
                    <span className="block max-w-[16ch] truncate" title={s.hostName} dir="auto">
                      {s.hostName}
                    </span>
                  }
                />
              </div>
            )}
            <Button
              variant="primary"
              className="ml-auto"
              autoFocus
              data-action="home"
              onClick={() => run(() => invoke('dismiss_session', {}))}
            >
              {translate('guest.ended.home')}
            </Button>
          </div>
        </Surface>
      </main>
    </div>
  );
}

const DRIVE: Record<string, { tone: Tone; pulse: boolean; colour: string }> = {
  me: { tone: 'ok', pulse: true, colour: 'text-fg' },
  host: { tone: 'warn', pulse: true, colour: 'text-warn' },
  other: { tone: 'info', pulse: false, colour: 'text-fg' },
  viewer: { tone: 'idle', pulse: false, colour: 'text-muted' },
  free: { tone: 'idle', pulse: false, colour: 'text-muted' },
};

function GuestLiveScreen({ s }: { s: GuestView }) {
  const { run, settings } = useApp();
  const [more, setMore] = useState(false);
  const kind = driveState(s).kind;
  const d = DRIVE[kind]!;
  const tone = linkQuality(s.stats);
  const st = s.stats;
  const host = s.hostName || translate('common.theHost');
  const relayed = s.relayed || st?.relayed === true;
  const num = (v: number | null | undefined, digits = 0) =>
    typeof v === 'number' && Number.isFinite(v) ? formats.num(v, digits, digits) : '—';
  const driveTitle =
    kind === 'other'
      ? translate('guest.drive.other', {
          name: s.holderName || translate('guest.drive.otherGuest'),
        })
      : translate('guest.drive.' + kind);
  const audioKind = (s.audioReceived ?? s.audioQuality) === 'studio' ? 'studio' : 'standard';
  return (
    <div className="bg-stage flex h-full flex-col" data-screen="guest" data-status="connected">
      <ScreenHeader
        brand={
          <span className="flex min-w-0 items-center gap-2.5">
            <LogoMark size={26} live />
            <span className="h-5 w-px bg-line" aria-hidden />
            <span className="max-w-[40ch] truncate text-[13px]" title={host}>
              {translate('guest.live.at', { host })}
            </span>
            <Badge tone="live">
              <StatusDot tone="live" size="sm" />
              {translate('guest.live.onAir')}
            </Badge>
          </span>
        }
      >
        {s.daw && (
          <Badge mono>
            <span className="max-w-[20ch] truncate" title={s.daw}>
              {s.daw}
            </span>
          </Badge>
        )}
        <Button
          variant="danger"
          size="sm"
          data-action="leave"
          onClick={() => run(() => invoke('guest_leave', {}))}
        >
          {translate('guest.live.leave')}
        </Button>
      </ScreenHeader>
      {s.reconnecting && (
        <div
          role="status"
          className="flex items-center gap-2 bg-warn/10 px-5 py-1.5 text-[12px] text-warn"
        >
          <Spinner />
          {translate('guest.live.reconnecting')}
        </div>
      )}
      <main className="min-h-0 flex-1 overflow-y-auto px-5 pb-6">
        <Surface className="grid min-w-0 grid-cols-[minmax(0,1fr)_316px] gap-6 p-6 max-[1000px]:grid-cols-[minmax(0,1fr)_272px]">
          <div className="flex min-w-0 flex-col gap-4">
            <Eyebrow>{translate('guest.live.control')}</Eyebrow>
            <div key={kind} className="flex min-w-0 items-start gap-3" data-drive={kind}>
              <span className="mt-2">
                <StatusDot tone={d.tone} pulse={d.pulse} />
              </span>
              <div className="min-w-0">
                <p className={'type-title truncate ' + d.colour} title={driveTitle}>
                  {driveTitle}
                </p>
                <p className="type-small text-muted">{translate('guest.drive.' + kind + 'Hint')}</p>
              </div>
            </div>
            {s.dawHidden && (
              <p role="status" className="flex items-center gap-2 text-[12px] text-warn">
                <StatusDot tone="warn" size="sm" />
                {translate('guest.live.dawHidden')}
              </p>
            )}
            {s.notice && (
              <p role="status" className="flex items-center gap-2 text-[12px] text-muted">
                <StatusDot tone="info" size="sm" />
                {noticeText(s.notice)}
              </p>
            )}
            <div className="grid min-w-0 grid-cols-2 gap-6">
              <GuestPeople s={s} kind={kind} />
              <div className="flex min-w-0 flex-col gap-2">
                <Eyebrow>{translate('guest.live.sound')}</Eyebrow>
                <span className="text-[13px]">
                  {translate('guest.audio.' + audioKind)}
                  {typeof s.audioRate === 'number' &&
                    ` · ${formats.num(s.audioRate / 1000, 1)} kHz`}
                </span>
                <span className="text-[12px] text-muted">
                  {translate('guest.buffer.' + (s.bufferMode ?? 'stable'))}
                  {st && ` · ${num(st.audioBufferMs)} ms`}
                </span>
                {s.audioLimit && (
                  <p
                    role="status"
                    className={
                      'text-[12px] ' + (s.audioLimit === 'link' ? 'text-warn' : 'text-faint')
                    }
                  >
                    {translate('guest.audioLimit.' + s.audioLimit)}
                  </p>
                )}
                <StreamLevelMeter />
              </div>
            </div>
            <div className="flex flex-wrap items-center gap-3">
              <Button
                variant="primary"
                onClick={() => run(() => invoke('guest_fullscreen', { value: !s.fullscreen }))}
              >
                {translate(s.fullscreen ? 'guest.live.exitFullscreen' : 'guest.live.fullscreen')}
              </Button>
              <KeyCombo combo={settings?.shortcuts?.exitFullscreen ?? 'Ctrl+Shift+F12'} />
              <span className="text-[12px] text-faint">
                {translate('guest.live.exitsFullscreen')}
              </span>
            </div>
          </div>
          <div className="flex min-w-0 flex-col gap-4">
            <GuestMidiRow s={s} />
            <Divider />
            <div className="flex items-center gap-2">
              <Eyebrow>{translate('guest.live.connection')}</Eyebrow>
              <span className="ml-auto flex items-center gap-1.5 text-[12px]">
                <StatusDot tone={tone} size="sm" />
                {translate('guest.link.' + tone)}
              </span>
            </div>
            <LevelMeter
              value={linkLevel(st)}
              segments={24}
              tone={tone === 'idle' ? 'ok' : tone}
              label={translate('guest.live.linkQuality')}
            />
            <div className="grid grid-cols-3 gap-3">
              <Stat
                label={translate('guest.live.latency')}
                value={num(st?.rttMs)}
                unit={st ? 'ms' : undefined}
              />
              <Stat
                label={translate('guest.live.image')}
                value={num(st?.fps)}
                unit={st ? 'fps' : undefined}
              />
              <Stat
                label={translate('guest.live.loss')}
                value={num(st?.lossPct, 1)}
                unit={st ? '%' : undefined}
                tone={(st?.lossPct ?? 0) > 0.5 ? 'warn' : undefined}
              />
            </div>
            {(st?.audioUnderruns ?? 0) > 0 && (
              <p className="text-[12px] text-warn">
                {translate('guest.live.dropouts', { count: st!.audioUnderruns })}
              </p>
            )}
          </div>
        </Surface>
        <GuestFilesCard s={s} />
        <div className="mt-4 flex items-center gap-3">
          <Button
            variant="ghost"
            size="sm"
            aria-expanded={more}
            data-action="more"
            onClick={() => setMore(!more)}
          >
            <span aria-hidden className={more ? 'rotate-180' : undefined}>
              ▾
            </span>
            {translate('guest.live.more')}
          </Button>
          <span className="h-px flex-1 bg-line" aria-hidden />
        </div>
        {more && (
          <div className="mt-4 flex flex-col gap-4">
            <div className="grid min-w-0 grid-cols-3 gap-4 max-[1000px]:grid-cols-2">
              <ListeningCard s={s} />
              <GuestWindowsCard s={s} />
              <GuestDetailsCard s={s} />
            </div>
            <DawLiveCard s={s} />
          </div>
        )}
      </main>
      <StatusBar
        left={
          <>
            <span>{translate('guest.live.session')}</span>
            <span className="font-mono">{s.code}</span>
          </>
        }
        right={
          <>
            {relayed && (
              <span className="flex items-center gap-1.5 text-warn">
                <StatusDot tone="warn" size="sm" />
                {translate('guest.live.viaRelay')}
              </span>
            )}
            <span className="flex items-center gap-1.5">
              <StatusDot tone={tone} size="sm" />
              {st ? `${num(st.rttMs)} ms` : translate('guest.live.measuring')}
            </span>
          </>
        }
      />
    </div>
  );
}

function GuestPeople({ s, kind }: { s: GuestView; kind: string }) {
  const people: { name: string; role: string; me?: boolean }[] = [
    {
      name: s.hostName || translate('guest.people.host'),
      role: translate('guest.people.roleHost'),
    },
  ];
  if (kind === 'other' && s.holderName)
    people.push({ name: s.holderName, role: translate('guest.people.roleControl') });
  people.push({
    name: translate('guest.people.you'),
    me: true,
    role: translate(
      kind === 'me'
        ? 'guest.people.roleControl'
        : kind === 'viewer'
          ? 'guest.people.roleViewer'
          : 'guest.people.roleGuest',
    ),
  });
  return (
    <div className="flex min-w-0 flex-col gap-2">
      <Eyebrow>{translate('guest.people.title')}</Eyebrow>
      <ul aria-label={translate('guest.people.title')} className="flex min-w-0 flex-wrap gap-3">
        {people.map((p, i) => (
          <li key={i} className="flex min-w-0 items-center gap-2">
            <Avatar name={p.name} size={26} tone={p.me ? 'accent' : 'neutral'} />
            <span className="flex min-w-0 flex-col">
              <span className="max-w-[16ch] truncate text-[12.5px]" title={p.name} dir="auto">
                {p.name}
              </span>
              <span className="text-[11px] text-faint">{p.role}</span>
            </span>
          </li>
        ))}
      </ul>
    </div>
  );
}

/** Moves a meter one event on: it rises at once and falls by at most 0.02 per event. */
export function nextMeter(old: [number, number], peak: [number, number]): [number, number] {
  return [
    Math.max(meterPosition(peak[0]), old[0] - 0.02),
    Math.max(meterPosition(peak[1]), old[1] - 0.02),
  ];
}

function StreamLevelMeter() {
  const [pos, setPos] = useState<[number, number]>([0, 0]);
  const [peakDb, setPeakDb] = useState(-Infinity);
  useEffect(() => {
    let live = true;
    let undo: (() => void) | null = null;
    listenHere('audio-level', (payload) => {
      if (document.visibilityState === 'hidden') return;
      const p = (payload as { peak?: unknown } | null)?.peak;
      const pair: [number, number] = Array.isArray(p)
        ? [Number(p[0]) || 0, Number(p[1]) || 0]
        : [0, 0];
      setPos((old) => {
        const next = nextMeter(old, pair);
        return next[0] === old[0] && next[1] === old[1] ? old : next;
      });
      setPeakDb(dbfs(Math.max(pair[0], pair[1])));
    }).then(
      (u) => (live ? (undo = u) : u()),
      () => undefined,
    );
    return () => {
      live = false;
      undo?.();
    };
  }, []);
  const readout = peakReadout(peakDb, (v) => formats.num(v, 1, 1));
  return (
    <div className="flex items-center gap-3" data-level>
      <div className="flex flex-col gap-1">
        {(['levelLeft', 'levelRight'] as const).map((k, i) => (
          <span key={k} className="flex items-center gap-2 text-[10px] text-faint">
            <span aria-hidden>{i === 0 ? 'L' : 'R'}</span>
            <LevelMeter
              value={pos[i]!}
              segments={20}
              warnAt={0.85}
              badAt={0.97}
              label={translate('guest.live.level', { ch: translate('guest.live.' + k) })}
            />
          </span>
        ))}
      </div>
      {/* Beside the meters, not pushed to the card's edge; a fixed width keeps the meters still
          as the figure's length changes. */}
      <span className="w-[10ch] font-mono text-[11px] text-muted" data-level-readout>
        {readout ?? translate('guest.live.levelSilent')}
      </span>
    </div>
  );
}

const ListeningCard = memo(function ListeningCard({ s }: { s: GuestView }) {
  const { run } = useApp();
  return (
    <Surface className="flex min-w-0 flex-col gap-4 p-5">
      <SectionHeader
        eyebrow={translate('guest.options.eyebrow')}
        title={translate('guest.options.title')}
      />
      <Row label={translate('guest.options.quality')} hint={translate('guest.options.qualityHint')}>
        <SegmentedControl
          fullWidth
          size="sm"
          label={translate('guest.options.quality')}
          value={s.audioQuality === 'studio' ? 'studio' : 'standard'}
          options={[
            { value: 'studio', label: translate('guest.audio.studio') },
            { value: 'standard', label: translate('guest.audio.standard') },
          ]}
          onChange={(quality) => run(() => invoke('guest_set_audio_quality', { quality }))}
        />
      </Row>
      <Row label={translate('guest.options.buffer')} hint={translate('guest.options.bufferHint')}>
        <SegmentedControl
          fullWidth
          size="sm"
          label={translate('guest.options.buffer')}
          value={s.bufferMode ?? 'stable'}
          options={(['stable', 'balanced', 'reactive'] as const).map((m) => ({
            value: m,
            label: translate('guest.options.' + m),
          }))}
          onChange={(mode) => run(() => invoke('guest_set_buffer_mode', { mode }))}
        />
      </Row>
      {s.canSendMidi && (
        <Row
          label={translate('guest.options.midiTiming')}
          hint={translate('guest.options.midiTimingHint')}
        >
          <SegmentedControl
            fullWidth
            size="sm"
            label={translate('guest.options.midiTiming')}
            value={s.midiTiming ?? 'stable'}
            options={[
              { value: 'tight', label: translate('guest.options.tight') },
              { value: 'stable', label: translate('guest.options.stable') },
            ]}
            onChange={(timing) => run(() => invoke('guest_set_midi_timing', { timing }))}
          />
        </Row>
      )}
      <GuestDisplayRows g={s} />
    </Surface>
  );
});

function Row({
  label,
  hint,
  children,
}: {
  label: string;
  hint?: string;
  children: React.ReactNode;
}) {
  return (
    <div className="flex flex-col gap-1.5">
      <Eyebrow>{label}</Eyebrow>
      {children}
      {hint && <p className="text-[12px] text-faint">{hint}</p>}
    </div>
  );
}
