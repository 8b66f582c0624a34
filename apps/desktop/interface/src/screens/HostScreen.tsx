// The host's session screen: the invitation, the waiting room, the guests with their link figures
// and rights, and the session's log. Every action is one command; the next view shows its effect.
import { memo, useEffect, useRef, useState } from 'react';
import { Named } from '../ui/Named';
import { invoke } from '../bridge/backend';
import { formats, noticeText, translate, useLanguage } from '../i18n/runtime';
import type { HostGuest, HostView, Permissions, SessionView } from '../types/view';
import { Button, IconButton } from '../ui/Button';
import { EmptyState, Eyebrow, ScreenHeader, Surface } from '../ui/containers';
import { SwitchRow } from '../ui/fields';
import {
  Check,
  Copy,
  Minus,
  MousePointer2,
  Music,
  Shield,
  TriangleAlert,
  UserX,
  X,
} from '../ui/icons';
import { Avatar, Badge, LevelMeter, StatusDot } from '../ui/status';
import { useApp } from '../app/AppProvider';
import { linkQuality } from '../app/helpers';
import { SampleBrowserButton } from '../app/SampleBrowserButton';
import { useHistory } from './useHistory';
import { ReceivedFiles } from './ReceivedFiles';
import { DisplaysCard, HostStudioCard, SessionOptionsCards, SignalCard } from './HostOptions';
import {
  RIGHT_KEYS,
  formatElapsed,
  guestRights,
  inviteLink,
  linkScore,
  litSegments,
  midiRecent,
  recentGuestNames,
  rightsBadge,
} from './sessionFormat';

const list = <T,>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);

export function HostScreen({ view }: { view: SessionView }) {
  useLanguage();
  const { run } = useApp();
  const host = view as HostView;
  const stop = () => run(() => invoke('host_stop', {}));

  if (host.status === 'error') {
    return (
      <div className="bg-stage flex h-full flex-col" data-screen="host">
        <ScreenHeader />
        <main className="flex flex-1 items-center justify-center p-6">
          <Surface variant="raised" className="flex w-full max-w-[440px] flex-col gap-3 p-7">
            <span className="flex items-center gap-2 text-bad">
              <TriangleAlert size={14} aria-hidden />
              <Eyebrow>{translate('host.error.eyebrow')}</Eyebrow>
            </span>
            <h1 className="type-title">{translate('host.error.title')}</h1>
            {host.error && <p className="type-small text-muted">{noticeText(host.error)}</p>}
            <Button className="self-start" onClick={stop} autoFocus>
              {translate('common.actions.back')}
            </Button>
          </Surface>
        </main>
      </div>
    );
  }

  return (
    <div className="bg-stage flex h-full flex-col" data-screen="host">
      <ScreenHeader live={host.status === 'live'}>
        <OnAirClock live={host.status === 'live'} />
        <span className="mx-2 h-5 w-px bg-line" aria-hidden />
        <SampleBrowserButton compact />
        <span className="mx-2 h-5 w-px bg-line" aria-hidden />
        <Button variant="danger" size="sm" onClick={stop} data-action="end">
          <X size={14} aria-hidden />
          {translate('host.stop')}
        </Button>
      </ScreenHeader>
      <main className="min-h-0 flex-1 overflow-y-auto px-6 pb-8">
        <div className="mx-auto grid w-full max-w-[1180px] min-w-0 grid-cols-12 gap-4">
          <div className="col-span-8 flex min-w-0 flex-col gap-4 max-[1000px]:col-span-7">
            <InviteCard s={host} />
            <ParticipantsCard s={host} />
            {list(host.files).length > 0 && <ReceivedFiles s={host} />}
          </div>
          <div className="col-span-4 flex min-w-0 flex-col gap-4 max-[1000px]:col-span-5">
            <SignalCard s={host} />
            {list(host.displays).length > 1 && <DisplaysCard s={host} />}
            <SessionOptionsCards s={host} />
            <HostStudioCard s={host} />
          </div>
        </div>
      </main>
    </div>
  );
}

function OnAirClock({ live }: { live: boolean }) {
  const [start] = useState(() => Date.now());
  const [now, setNow] = useState(start);
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  if (!live)
    return (
      <span className="flex items-center gap-2 text-[12px] text-muted">
        <StatusDot tone="idle" size="sm" />
        {translate('host.starting')}
      </span>
    );
  return (
    <span className="flex items-center gap-2 text-[12px]">
      <StatusDot tone="live" pulse size="sm" />
      <span className="text-signal">{translate('host.onAir')}</span>
      <span className="font-mono text-muted" aria-label={translate('host.duration')}>
        {formatElapsed(now - start)}
      </span>
    </span>
  );
}

/** The clipboard write, which a web view may refuse. */
export async function writeClipboard(text: string): Promise<boolean> {
  try {
    if (!navigator.clipboard) return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

function InviteCard({ s }: { s: HostView }) {
  const { toast } = useApp();
  const [copied, setCopied] = useState<'code' | 'link' | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const code = typeof s.code === 'string' && s.code !== '' ? s.code : null;
  const link = code ? inviteLink(code) : null;
  const busy = list(s.guests).length > 0 || list(s.joinRequests).length > 0;

  const copy = async (what: 'code' | 'link') => {
    const text = what === 'code' ? code : link;
    if (!text) return;
    // "Copied" is a promise that the text is there: say it only when the write went through.
    if (await writeClipboard(text)) {
      setCopied(what);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(null), 1600);
    } else {
      setCopied(null);
      toast(translate('host.received.copyFailed'), 'bad');
    }
  };

  const label = (what: 'code' | 'link') =>
    copied === what ? (
      <>
        <Check size={14} aria-hidden />
        {translate('host.invite.copied')}
      </>
    ) : (
      <>
        <Copy size={14} aria-hidden />
        {translate(what === 'code' ? 'host.invite.copyCode' : 'host.invite.copyLink')}
      </>
    );

  return (
    <Surface className="flex min-w-0 flex-col gap-4 p-6" data-card="invite">
      <div className="flex min-w-0 items-center gap-4">
        <Eyebrow>{translate('host.invite.eyebrow')}</Eyebrow>
        {link && (
          <span className="ml-auto min-w-0 truncate font-mono text-[12px] text-faint" title={link}>
            {link}
          </span>
        )}
      </div>
      <span
        className={code ? 'type-display font-mono' : 'type-display font-mono text-ghost'}
        data-code
      >
        {code ?? '···-···'}
      </span>
      <div className="flex flex-wrap gap-2">
        <Button
          variant={busy ? 'secondary' : 'primary'}
          disabled={!code}
          onClick={() => void copy('code')}
        >
          {label('code')}
        </Button>
        <Button variant="secondary" disabled={!code} onClick={() => void copy('link')}>
          {label('link')}
        </Button>
      </div>
      <p className="type-small text-muted">{translate('host.invite.hint')}</p>
    </Surface>
  );
}

/**
 * The guest limit as the running session holds it: the engine reads the setting once, when the
 * session starts, so a later edit of the setting changes the next session, not this one. A view
 * opened mid-session after such an edit can still hold more guests than the setting says; the
 * count then stands alone rather than read "8 / 4".
 */
function useSessionLimit(setting: number | undefined): number | null {
  const [limit, setLimit] = useState<number | null>(setting ?? null);
  if (limit === null && setting !== undefined) setLimit(setting);
  return limit;
}

function ParticipantsCard({ s }: { s: HostView }) {
  const { run, settings } = useApp();
  const guests = list(s.guests);
  const requests = list(s.joinRequests);
  const notices = list(s.notices);
  const holder = guests.find((g) => g.pid === s.holder) ?? null;
  const limit = useSessionLimit(settings?.maxGuests);
  return (
    <Surface className="flex min-w-0 flex-col gap-4 p-6" data-card="participants">
      <div className="flex min-w-0 flex-wrap items-start gap-4">
        <div className="min-w-0">
          <Eyebrow>
            {translate('host.participants.eyebrow')} {guests.length}
            {limit !== null && guests.length <= limit ? ` / ${limit}` : ''}
          </Eyebrow>
          <p className="type-small mt-1 text-muted">{translate('host.participants.hint')}</p>
        </div>
        {guests.length > 0 && (
          <span className="ml-auto flex min-w-0 items-center gap-1.5 text-[12px]">
            <MousePointer2 size={13} aria-hidden />
            {s.hostOverride ? (
              <span className="text-warn">{translate('host.participants.localControl')}</span>
            ) : holder ? (
              <span className="truncate" title={holder.name}>
                <Named k="host.participants.drives" name={holder.name} />
              </span>
            ) : (
              <span className="text-faint">{translate('host.participants.nobody')}</span>
            )}
          </span>
        )}
      </div>
      {requests.length > 0 && (
        <section className="flex flex-col gap-2" data-waiting-room>
          <span className="flex items-center gap-2">
            <StatusDot tone="accent" size="sm" />
            <Eyebrow>{translate('host.participants.waitingRoom')}</Eyebrow>
          </span>
          {requests.map((r) => (
            <div key={String(r.guest)} className="flex min-w-0 items-center gap-3" data-request>
              <Avatar name={r.name} size={28} />
              <span className="min-w-0 flex-1 truncate text-[13px]" title={r.name}>
                <bdi className="text-fg">{r.name}</bdi>{' '}
                <span className="text-muted">{translate('host.participants.asksToJoin')}</span>
              </span>
              <IconButton
                label={translate('host.participants.reject', { name: r.name })}
                size="sm"
                onClick={() => run(() => invoke('host_reject', { guest: r.guest }))}
              >
                <X size={14} aria-hidden />
              </IconButton>
              <Button
                variant="primary"
                size="sm"
                onClick={() => run(() => invoke('host_accept', { guest: r.guest }))}
              >
                {translate('host.participants.admit')}
              </Button>
            </div>
          ))}
        </section>
      )}
      {guests.length === 0 && requests.length === 0 ? (
        <EmptyState
          title={translate('host.participants.emptyTitle')}
          description={translate('host.participants.emptyHint')}
        />
      ) : (
        <ul className="flex flex-col divide-y divide-line">
          {guests.map((g) => (
            <li key={g.pid} className="min-w-0">
              <GuestCard g={g} holder={s.holder === g.pid} />
            </li>
          ))}
        </ul>
      )}
      {notices.length > 0 && (
        <section className="flex flex-col gap-1.5" data-log>
          <Eyebrow>{translate('host.participants.log')}</Eyebrow>
          {notices.slice(-3).map((n, i) => (
            <span key={i} className="flex min-w-0 items-center gap-2 text-[12px] text-muted">
              <StatusDot tone="warn" size="sm" />
              <span className="truncate" title={noticeText(n)}>
                {noticeText(n)}
              </span>
            </span>
          ))}
        </section>
      )}
      <RecentGuests present={[...guests.map((g) => g.name), ...requests.map((r) => r.name)]} />
    </Surface>
  );
}

function RecentGuests({ present }: { present: string[] }) {
  const history = useHistory(present.length);
  const names = recentGuestNames(history.guests, present);
  if (names.length === 0) return null;
  return (
    <section className="flex flex-col gap-2" data-recent-guests>
      <Eyebrow>{translate('host.participants.recent')}</Eyebrow>
      <div className="flex flex-wrap gap-3">
        {names.map((g) => (
          <span key={g.name} className="flex min-w-0 items-center gap-2 text-[12px]">
            <Avatar name={g.name} size={20} />
            <span className="max-w-[16ch] truncate" title={g.name} dir="auto">
              {g.name}
            </span>
            <span className="text-faint">{formats.ago(g.at)}</span>
          </span>
        ))}
      </div>
    </section>
  );
}

export const GuestCard = memo(function GuestCard({ g, holder }: { g: HostGuest; holder: boolean }) {
  const { run } = useApp();
  const [open, setOpen] = useState(false);
  const badge = rightsBadge(g.permissions);
  const panelId = `rights-${g.pid}`;
  return (
    <div
      className={holder ? 'border-l-2 border-accent py-3 pl-3' : 'py-3'}
      data-guest={g.pid}
      data-holder={holder || undefined}
    >
      <div className="flex min-w-0 items-center gap-3">
        <Avatar name={g.name} size={32} tone={holder ? 'accent' : 'neutral'} />
        <div className="flex min-w-0 flex-1 flex-col gap-1">
          <span className="flex min-w-0 items-center gap-2 whitespace-nowrap [&>*]:shrink-0">
            <span
              className="min-w-0 shrink! truncate text-[13px] font-medium"
              title={g.name}
              dir="auto"
            >
              {g.name}
            </span>
            {holder && (
              <Badge tone="accent" size="sm">
                <MousePointer2 size={11} aria-hidden />
                {translate('host.guest.drives')}
              </Badge>
            )}
            {midiRecent(g.midiAt, Date.now()) && (
              <Badge tone="info" size="sm">
                <Music size={11} aria-hidden />
                MIDI
              </Badge>
            )}
            {g.relayed && (
              <Badge tone="warn" size="sm">
                {translate('host.guest.relay')}
              </Badge>
            )}
            {badge && <Badge size="sm">{translate('host.guest.' + badge)}</Badge>}
          </span>
          <GuestFigures g={g} />
        </div>
        <IconButton
          label={translate('host.guest.rights', { name: g.name })}
          size="sm"
          aria-expanded={open}
          aria-controls={panelId}
          onClick={() => setOpen(!open)}
        >
          <Shield size={14} aria-hidden />
        </IconButton>
        <IconButton
          label={translate('host.guest.remove', { name: g.name })}
          size="sm"
          onClick={() => run(() => invoke('host_kick', { pid: g.pid }))}
        >
          <Minus size={14} aria-hidden />
        </IconButton>
      </div>
      {open && <RightsPanel g={g} id={panelId} />}
    </div>
  );
});

function GuestFigures({ g }: { g: HostGuest }) {
  if (g.reconnecting)
    return (
      <span className="flex items-center gap-2 text-[12px] text-warn">
        <StatusDot tone="warn" size="sm" />
        {translate('host.guest.reconnecting')}
      </span>
    );
  if (!g.connected)
    return (
      <span className="flex items-center gap-2 text-[12px] text-muted">
        <StatusDot tone="idle" size="sm" />
        {translate('host.guest.connecting')}
      </span>
    );
  const st = g.stats;
  if (!st)
    return <span className="text-[12px] text-muted">{translate('host.guest.connected')}</span>;
  const quality = linkQuality(st);
  const num = (v: number | null | undefined, digits = 0) =>
    typeof v === 'number' && Number.isFinite(v) ? formats.num(v, digits, digits) : '—';
  const midi = st.midi ?? null;
  const input = st.input ?? null;
  const fig = (value: string, unit: string, tone?: string, title?: string) => (
    <span className={tone ?? 'text-fg'} title={title}>
      <span className="font-mono">{value}</span> <span className="text-faint">{unit}</span>
    </span>
  );
  return (
    <span className="flex min-w-0 flex-wrap items-center gap-x-3 gap-y-1 text-[12px]" data-figures>
      <LevelMeter
        value={litSegments(linkScore(st.rttMs, st.lossPct)) / 5}
        segments={5}
        tone={quality === 'idle' ? 'ok' : quality}
        label={translate('host.guest.link', { name: g.name })}
      />
      {fig(num(st.rttMs), 'ms')}
      {fig(num(st.fps), 'fps')}
      {fig(num(typeof st.videoKbps === 'number' ? st.videoKbps / 1000 : null, 1), 'Mb/s')}
      {fig(num(st.audioBufferMs), translate('host.guest.bufferUnit'))}
      {midi &&
        fig(
          num(midi.targetMs, 1),
          translate('host.guest.midiUnit'),
          (midi.latePct ?? 0) > 1 ? 'text-warn' : undefined,
          translate('host.guest.midiHint', {
            timing: translate('host.guest.midiTiming.' + (midi.timing ?? 'default')),
            late: num(midi.latePct ?? 0, 1),
          }),
        )}
      {input &&
        typeof input.deliveryP50Ms === 'number' &&
        fig(
          num(input.deliveryP50Ms, 1),
          translate('host.guest.inputUnit'),
          (input.skipped ?? 0) > 0 ? 'text-warn' : undefined,
          translate('host.guest.inputHint', {
            p50: num(input.deliveryP50Ms, 1),
            p99: num(input.deliveryP99Ms ?? input.deliveryP50Ms, 1),
            repaired: input.repaired ?? 0,
            skipped: input.skipped ?? 0,
          }),
        )}
      {g.audio && (
        <span
          className={g.audio.limit === 'link' ? 'text-warn' : 'text-muted'}
          title={g.audio.limit ? translate('host.guest.soundLimited.' + g.audio.limit) : undefined}
        >
          {translate('host.guest.sound.' + (g.audio.sent === 'studio' ? 'studio' : 'standard'))}
        </span>
      )}
      {g.videoReduced && (
        <span className="text-muted" title={translate('host.guest.videoReducedHint')}>
          {translate('host.guest.videoReduced')}
        </span>
      )}
      {(st.audioUnderruns ?? 0) > 0 && (
        <span className="text-warn">
          {translate('host.guest.dropouts', { count: st.audioUnderruns })}
        </span>
      )}
    </span>
  );
}

function RightsPanel({ g, id }: { g: HostGuest; id: string }) {
  const { run } = useApp();
  const [asking, setAsking] = useState(false);
  // Flips sent but not yet in a view: a second flip must carry the first, not undo it.
  const pending = useRef<Partial<Permissions>>({});
  const shown = guestRights(g);
  for (const k of RIGHT_KEYS) if (pending.current[k] === shown[k]) delete pending.current[k];
  const flip = (key: (typeof RIGHT_KEYS)[number], value: boolean) => {
    pending.current[key] = value;
    const permissions = { ...shown, ...pending.current };
    void run(async () => {
      try {
        return await invoke('host_set_permissions', { pid: g.pid, permissions });
      } catch (e) {
        // A refused flip never reaches a view; kept here, the next flip would send it again.
        if (pending.current[key] === value) delete pending.current[key];
        throw e;
      }
    });
  };
  return (
    <div id={id} className="mt-2 flex flex-col gap-2 pl-11">
      <div
        role="group"
        aria-label={translate('host.guest.rights', { name: g.name })}
        className="grid grid-cols-2 gap-x-6"
      >
        {RIGHT_KEYS.map((k) => (
          <SwitchRow
            key={k}
            checked={shown[k]}
            onChange={(v) => flip(k, v)}
            label={translate('host.perms.' + k)}
            hint={translate('host.perms.' + k + 'Hint')}
          />
        ))}
      </div>
      {asking ? (
        <div className="flex min-w-0 flex-wrap items-center gap-2" data-ban-confirm>
          <span className="min-w-0 truncate text-[12px]" title={g.name}>
            <Named k="host.perms.banAsk" name={g.name} />
          </span>
          <Button size="sm" variant="ghost" onClick={() => setAsking(false)}>
            {translate('common.actions.cancel')}
          </Button>
          <Button
            size="sm"
            variant="danger"
            autoFocus
            onClick={() => run(() => invoke('host_ban', { pid: g.pid }))}
          >
            {translate('host.perms.ban')}
          </Button>
        </div>
      ) : (
        <Button
          size="sm"
          variant="ghost"
          className="self-start text-bad"
          data-action="ban"
          onClick={() => setAsking(true)}
        >
          <UserX size={14} aria-hidden />
          {translate('host.perms.banFromSession')}
        </Button>
      )}
    </div>
  );
}
