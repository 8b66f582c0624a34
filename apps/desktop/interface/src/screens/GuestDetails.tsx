// The link details card and the display options of the guest's listening card: what the link
// measures, how the host's picture is scaled, and which of the host's displays is watched.
import { memo } from 'react';
import { invoke } from '../bridge/backend';
import { formats, translate, useLanguage } from '../i18n/runtime';
import { sameViewFields } from '../store/session';
import type { GuestView, LinkStats, SessionView } from '../types/view';
import { Eyebrow, SectionHeader, Surface } from '../ui/containers';
import { SegmentedControl } from '../ui/fields';
import { Badge, Stat, StatusDot } from '../ui/status';
import { useActions } from '../app/AppProvider';

type P = { s: SessionView };
const list = <T,>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);

export interface DetailRow {
  id: string;
  label: string;
  value: string;
  unit?: string;
  tone?: 'warn';
  hint?: string;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const fixed = (v: unknown, digits: number) => (finite(v) ? formats.num(v, digits, digits) : '—');

/** The rows of the link details card, in their order; dashes while nothing is measured. */
export function detailRows(st: LinkStats | null | undefined): DetailRow[] {
  const unit = (u: string) => (st ? u : undefined);
  const rows: DetailRow[] = [
    { id: 'jitter', label: 'jitter', value: fixed(st?.jitterMs, 1), unit: unit('ms') },
    {
      id: 'video',
      label: 'video',
      value: finite(st?.videoKbps) ? fixed(st.videoKbps / 1000, 1) : '—',
      unit: unit('Mb/s'),
    },
    { id: 'audio', label: 'audio', value: fixed(st?.audioKbps, 0), unit: unit('kb/s') },
    { id: 'buffer', label: 'buffer', value: fixed(st?.audioBufferMs, 0), unit: unit('ms') },
  ].map((r) => ({ ...r, label: translate('guest.details.' + r.label) }));
  if (st?.audioOutput && st.audioOutputMs != null) {
    const refused = st.audioExclusiveRefused === true;
    rows.push({
      id: 'output',
      label: translate('guest.details.output'),
      value: fixed(st.audioOutputMs, 1),
      unit: 'ms',
      tone: refused ? 'warn' : undefined,
      hint:
        translateKnown('guest.details.outputMode.', st.audioOutput) +
        (refused ? ' ' + translate('guest.details.exclusiveRefused') : ''),
    });
  }
  rows.push({
    id: 'decode',
    label: translate('guest.details.decode'),
    value: fixed(st?.decodeMs, 1),
    unit: unit('ms'),
  });
  const input = st?.input;
  if (input && input.clickP50Ms != null) {
    rows.push({
      id: 'click',
      label: translate('guest.details.click'),
      value: fixed(input.clickP50Ms, 0),
      unit: 'ms',
      hint: translate('guest.details.clickHint', {
        p95: fixed(input.clickP95Ms ?? input.clickP50Ms, 0),
      }),
    });
  }
  const underruns = st?.audioUnderruns;
  rows.push({
    id: 'dropouts',
    label: translate('guest.details.dropouts'),
    value: finite(underruns) ? formats.num(underruns) : '—',
    tone: finite(underruns) && underruns > 0 ? 'warn' : undefined,
  });
  const pic = st?.picture;
  if (pic) rows.push(...pictureRows(pic));
  const midi = st?.midi;
  if (midi && midi.playMs != null) {
    const one = (v: number | null | undefined) => formats.num(finite(v) ? v : 0, 1, 1);
    rows.push({
      id: 'play',
      label: translate('guest.details.play'),
      value: fixed(midi.playMs, 0),
      unit: 'ms',
      hint: translate('guest.details.playHint', {
        toHost: one(midi.toHostMs),
        midi: one(midi.targetMs),
        host: one(midi.hostAudioMs),
        toGuest: one(midi.toGuestMs),
        buffer: one(midi.bufferMs),
        output: one(midi.outputMs),
      }),
    });
    rows.push({
      id: 'midi',
      label: translate('guest.details.midi'),
      value: fixed(midi.targetMs, 1),
      unit: 'ms',
      tone: finite(midi.latePct) && midi.latePct > 1 ? 'warn' : undefined,
    });
  }
  return rows;
}

const SCALERS: Record<string, string> = {
  '1:1': 'exact',
  area: 'area',
  bilinear: 'bilinear',
  fsr: 'fsr',
};

/** A text of a closed set, or the value itself when a newer program sends one we do not know. */
function translateKnown(prefix: string, value: string): string {
  return translateOrRaw(prefix + value, value);
}
function translateOrRaw(key: string, raw: string): string {
  const text = translate(key);
  return text === key ? raw : text;
}

/** The picture's sizes: as received, and as shown with the scaler that fits it to the window. */
export function pictureRows(pic: NonNullable<LinkStats['picture']>): DetailRow[] {
  const scaler = SCALERS[pic.scaler] ?? null;
  const sharpening = translateKnown('guest.details.sharpening.', String(pic.sharpening));
  return [
    {
      id: 'received',
      label: translate('guest.details.received'),
      value: `${pic.videoW}×${pic.videoH}`,
    },
    {
      id: 'shown',
      label: translate('guest.details.shown'),
      value: `${pic.shownW}×${pic.shownH}`,
      unit: scaler ? translate('guest.details.scaler.' + scaler) : String(pic.scaler ?? ''),
      hint: scaler ? translate('guest.details.scalerHint.' + scaler, { sharpening }) : undefined,
    },
  ];
}

/** Data behind the picture: how the link behaves and how the host's picture reaches the screen. */
export const GuestDetailsCard = memo(
  function GuestDetailsCard({ s }: P) {
    useLanguage();
    const g = s as GuestView;
    const st = g.stats ?? null;
    const relayed = g.relayed === true || st?.relayed === true;
    const rows = detailRows(st);
    const picture = new Set(['received', 'shown']);
    return (
      <Surface className="flex min-w-0 flex-col gap-4 p-5" data-card="details">
        <SectionHeader
          eyebrow={translate('guest.details.eyebrow')}
          title={
            <span className="flex items-center gap-2">
              {translate(relayed ? 'guest.details.relayed' : 'guest.details.direct')}
              {relayed && <Badge tone="warn">{translate('guest.details.relay')}</Badge>}
            </span>
          }
        />
        <div className="grid min-w-0 grid-cols-2 gap-x-4 gap-y-3">
          {rows
            .filter((r) => !picture.has(r.id))
            .map((r) => (
              <DetailStat key={r.id} r={r} />
            ))}
        </div>
        {st?.picture && <PictureDetails rows={rows.filter((r) => picture.has(r.id))} />}
      </Surface>
    );
  },
  sameViewFields<P>(['stats', 'relayed']),
);

function DetailStat({ r }: { r: DetailRow }) {
  return (
    <div className="min-w-0" title={r.hint} data-detail={r.id}>
      <Stat label={r.label} value={r.value} unit={r.unit} tone={r.tone} />
    </div>
  );
}

function PictureDetails({ rows }: { rows: DetailRow[] }) {
  return (
    <div className="grid min-w-0 grid-cols-2 gap-x-4 gap-y-3" data-picture>
      {rows.map((r) => (
        <DetailStat key={r.id} r={r} />
      ))}
    </div>
  );
}

/** Which DAW displays to name in the hint: only when some but not all of them carry it. */
export function dawOnList(displays: readonly { index: number; hasDaw?: boolean }[]): string | null {
  const withDaw = displays.filter((d) => d.hasDaw === true);
  if (withDaw.length === 0 || withDaw.length === displays.length) return null;
  return withDaw.map((d) => String(d.index + 1)).join(', ');
}

/** The display rows of the listening card, for a host that streams several displays or one. */
export function GuestDisplayRows({ g }: { g: GuestView }) {
  const { run } = useActions();
  const displays = list(g.displays);
  if (displays.length < 2) return null;
  const current = String(g.displayIndex ?? 0);
  if (!g.multiDisplay)
    return (
      <div className="flex flex-col gap-1.5">
        <Eyebrow>{translate('guest.options.display')}</Eyebrow>
        <SegmentedControl
          size="sm"
          label={translate('guest.options.display')}
          value={current}
          options={displays.map((d) => ({ value: String(d.index), label: String(d.index + 1) }))}
          onChange={(v) => run(() => invoke('guest_select_display', { index: Number(v) }))}
        />
      </div>
    );
  const unavailable = list(g.unavailableDisplays);
  const dawOn = dawOnList(displays);
  const mode = g.displayMode === 'windows' ? 'windows' : 'tabs';
  const monitors = typeof g.guestMonitors === 'number' ? g.guestMonitors : 1;
  return (
    <div className="flex flex-col gap-4" data-display-options>
      <div className="flex flex-col gap-1.5">
        <Eyebrow>{translate('guest.options.display')}</Eyebrow>
        <SegmentedControl
          size="sm"
          label={translate('guest.options.display')}
          value={current}
          options={displays.map((d) => ({
            value: String(d.index),
            label: (
              <span className="flex items-center gap-1">
                {d.index + 1}
                {d.hasDaw && (
                  <span className="rounded-[2px] bg-accent/15 px-1 text-[9px] text-accent">
                    DAW
                  </span>
                )}
              </span>
            ),
            hint: `${translate('guest.options.displayName', { n: d.index + 1 })} · ${d.width}×${d.height}${d.hasDaw ? ' · DAW' : ''}`,
            disabled: unavailable.includes(d.index),
          }))}
          onChange={(v) => run(() => invoke('guest_show_display', { index: Number(v) }))}
        />
        {dawOn && (
          <p className="text-[12px] text-faint">
            {translate('guest.options.dawOn', { list: dawOn })}
          </p>
        )}
      </div>
      {unavailable.length > 0 && (
        <p role="status" className="flex items-center gap-2 text-[12px] text-warn">
          <StatusDot tone="warn" size="sm" />
          {translate('guest.options.unavailable', {
            count: unavailable.length,
            list: unavailable.map((i) => String(i + 1)).join(', '),
          })}
        </p>
      )}
      <div className="flex flex-col gap-1.5">
        <Eyebrow>{translate('guest.options.layout')}</Eyebrow>
        <SegmentedControl
          size="sm"
          label={translate('guest.options.layout')}
          value={mode}
          options={[
            { value: 'tabs', label: translate('guest.options.tabs') },
            { value: 'windows', label: translate('guest.options.windows') },
          ]}
          onChange={(m) => run(() => invoke('guest_set_display_mode', { mode: m }))}
        />
        {mode === 'windows' && (
          <p className="text-[12px] text-faint">
            {translate(
              monitors >= 2 ? 'guest.options.windowsMonitors' : 'guest.options.windowsSideBySide',
            )}
          </p>
        )}
      </div>
    </div>
  );
}
