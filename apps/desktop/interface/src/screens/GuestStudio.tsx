// The guest's hold on the host's studio: which MIDI keyboard plays into the DAW, and the DAW's
// transport and mixer through the DAW link.
import { memo, useEffect, useState, type KeyboardEvent } from 'react';
import { invoke } from '../bridge/backend';
import { formats, translate, useLanguage } from '../i18n/runtime';
import { sameViewFields } from '../store/session';
import type { DawTrack, GuestView, SessionView } from '../types/view';
import { Button, IconButton } from '../ui/Button';
import { Eyebrow, SectionHeader, Surface } from '../ui/containers';
import { SwitchRow } from '../ui/fields';
import { SelectField } from '../ui/SelectField';
import { Badge } from '../ui/status';
import { AppWindow, Circle, Music, Play, Plug, Repeat, Square, ZoomIn, ZoomOut } from '../ui/icons';
import { useActions } from '../app/AppProvider';
import { midiPortLabel } from '../app/helpers';
import { TEMPO_MAX, TEMPO_MIN, barBeat, tempoToSend, trackColour } from './sessionFormat';

type P = { s: SessionView };
const guestOf = (s: SessionView) => s as GuestView;

export const GuestMidiRow = memo(
  function GuestMidiRow({ s }: P) {
    useLanguage();
    const g = guestOf(s);
    const { run } = useActions();
    const [inputs, setInputs] = useState<string[]>([]);
    const [open, setOpen] = useState(false);
    useEffect(() => {
      let live = true;
      invoke<{ inputs?: unknown }>('midi_ports').then(
        (r) => {
          if (live && Array.isArray(r?.inputs))
            setInputs(r.inputs.filter((x): x is string => typeof x === 'string'));
        },
        () => undefined,
      );
      return () => {
        live = false;
      };
    }, []);
    const allowed = g.canSendMidi === true;
    const port = typeof g.midiInput === 'string' && g.midiInput !== '' ? g.midiInput : null;
    const main = !allowed
      ? translate('studio.midi.disabled')
      : port
        ? midiPortLabel(port)
        : translate('studio.midi.noKeyboard');
    return (
      <div className="flex min-w-0 flex-col gap-1.5" data-midi-row>
        <div className="flex items-center">
          <Eyebrow>{translate('studio.midi.keyboard')}</Eyebrow>
          {allowed && (
            <Button
              variant="ghost"
              size="xs"
              className="ml-auto"
              aria-expanded={open}
              onClick={() => setOpen(!open)}
            >
              {translate(open ? 'studio.midi.close' : 'studio.midi.change')}
            </Button>
          )}
        </div>
        <span
          className={'truncate text-[13px] ' + (allowed && port ? 'text-fg' : 'text-muted')}
          title={main}
        >
          {main}
        </span>
        {allowed && (
          <span className="text-[12px] text-faint">
            {translate(port ? 'studio.midi.toTrack' : 'studio.midi.autoDetect')}
          </span>
        )}
        {open && allowed && (
          <SelectField
            size="sm"
            label={translate('studio.midi.shared')}
            value={port ?? 'off'}
            options={[
              { value: 'off', label: translate('studio.midi.none') },
              ...inputs.map((name) => ({ value: name, label: name })),
            ]}
            onChange={(next) => void run(() => invoke('guest_set_midi_input', { port: next }))}
          />
        )}
      </div>
    );
  },
  sameViewFields<P>(['canSendMidi', 'midiInput']),
);

export const DawLiveCard = memo(
  function DawLiveCard({ s }: P) {
    useLanguage();
    const g = guestOf(s);
    const { run } = useActions();
    const live = g.live;
    if (!live) return null;
    const allowed = live.control === true && g.canRequestControl === true && !g.hostOverride;
    const daw = (cmd: string, track?: number, value?: number) => {
      const args: Record<string, unknown> = { cmd };
      if (track !== undefined) args.track = track;
      if (value !== undefined) args.value = value;
      return run(() => invoke('guest_daw', args));
    };
    const sig = Array.isArray(live.sig) ? live.sig : [4, 4];
    const pos = barBeat(live.beats, sig[0] ?? 4);
    const tracks = Array.isArray(live.tracks) ? live.tracks : [];
    const caption = !live.control
      ? translate('studio.daw.noExtension', { daw: g.daw || 'DAW' })
      : !allowed
        ? translate(g.hostOverride ? 'studio.daw.hostBusy' : 'studio.daw.noControl')
        : null;
    return (
      <Surface className="flex min-w-0 flex-col gap-4 p-5" data-card="daw">
        <SectionHeader
          eyebrow={translate('studio.daw.transport') + (g.daw ? ' · ' + g.daw : '')}
          title={translate('studio.daw.title')}
        />
        <div className="flex flex-wrap items-center gap-3">
          <IconButton
            variant="secondary"
            label={translate(live.playing ? 'studio.daw.stop' : 'studio.daw.play')}
            disabled={!allowed}
            className={live.playing ? 'text-ok' : undefined}
            onClick={() => daw(live.playing ? 'stop' : 'play')}
          >
            {live.playing ? (
              <Square size={14} fill="currentColor" aria-hidden />
            ) : (
              <Play size={14} fill="currentColor" aria-hidden />
            )}
          </IconButton>
          <IconButton
            variant="secondary"
            label={translate('studio.daw.record')}
            aria-pressed={live.recording}
            disabled={!allowed}
            className={live.recording ? 'text-signal' : undefined}
            onClick={() => daw('record')}
          >
            <Circle size={14} fill="currentColor" aria-hidden />
          </IconButton>
          <IconButton
            variant="secondary"
            label={translate('studio.daw.loop')}
            aria-pressed={live.loopEnabled}
            disabled={!allowed}
            className={live.loopEnabled ? 'text-accent' : undefined}
            onClick={() => daw('toggle_loop')}
          >
            <Repeat size={14} aria-hidden />
          </IconButton>
          <span
            className="font-mono text-[15px]"
            title={translate('studio.daw.position')}
            data-position
          >
            {pos.bar}.{pos.beat}{' '}
            <span className="text-[11px] text-faint">
              {sig[0]}/{sig[1]}
            </span>
          </span>
          <TempoField
            key={live.tempo}
            tempo={live.tempo}
            disabled={!allowed}
            onSend={(v) => daw('set_tempo', undefined, v)}
          />
        </div>
        {tracks.length > 0 && (
          <ul className="flex max-h-[256px] flex-col overflow-y-auto" data-tracks>
            {tracks.map((t) => (
              <TrackRow
                key={t.index}
                t={t}
                selected={t.index === live.selected}
                allowed={allowed}
                daw={daw}
              />
            ))}
          </ul>
        )}
        {caption && <p className="text-[12px] text-faint">{caption}</p>}
      </Surface>
    );
  },
  sameViewFields<P>(['live', 'canRequestControl', 'hostOverride', 'daw']),
);

/**
 * The tempo as typed, sent when the field is left. It is rebuilt (by its key) whenever the
 * published tempo changes, so a half-typed value never outlives a new tempo.
 */
function TempoField({
  tempo,
  disabled,
  onSend,
}: {
  tempo: number;
  disabled: boolean;
  onSend: (value: number) => void;
}) {
  const shown = Number.isFinite(tempo) ? tempo.toFixed(1) : '';
  const [text, setText] = useState(shown);
  const leave = () => {
    const value = tempoToSend(text, tempo);
    if (value === null) setText(shown);
    else {
      setText(value.toFixed(1));
      onSend(value);
    }
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') e.currentTarget.blur();
  };
  return (
    <span className="flex items-center gap-1.5">
      <input
        // A text field: a number field drops "120,5" in WebKitGTK and reads it as 1205 in
        // chromium, so the comma never reached the tempo's own reading.
        type="text"
        inputMode="decimal"
        aria-label={translate('studio.daw.tempo')}
        min={TEMPO_MIN}
        max={TEMPO_MAX}
        step={0.1}
        disabled={disabled}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={leave}
        onKeyDown={onKey}
        className="h-8 w-[8ch] rounded-[4px] border border-line bg-sunken px-2 text-right font-mono text-[13px] [appearance:textfield] disabled:opacity-45 [&::-webkit-inner-spin-button]:appearance-none [&::-webkit-outer-spin-button]:appearance-none"
      />
      <span className="text-[11px] text-faint">BPM</span>
    </span>
  );
}

function TrackRow({
  t,
  selected,
  allowed,
  daw,
}: {
  t: DawTrack;
  selected: boolean;
  allowed: boolean;
  daw: (cmd: string, track?: number, value?: number) => unknown;
}) {
  const name = t.name || translate('studio.daw.track', { n: t.index + 1 });
  const toggle = (letter: 'M' | 'S' | 'R', on: boolean, cmd: string, tone: string) => (
    <button
      type="button"
      aria-label={`${letter} ${name}`}
      aria-pressed={on}
      disabled={!allowed}
      onClick={() => daw(cmd, t.index, on ? 0 : 1)}
      className={
        'size-6 shrink-0 rounded-[3px] border border-line font-mono text-[11px] disabled:opacity-45 ' +
        (on ? tone : 'text-faint')
      }
    >
      {letter}
    </button>
  );
  return (
    <li className={'flex min-w-0 items-center gap-2 py-1 ' + (selected ? 'bg-white/3' : '')}>
      <span
        className="h-5 w-[3px] shrink-0"
        style={{ background: trackColour(t.color) }}
        aria-hidden
      />
      <button
        type="button"
        disabled={!allowed}
        aria-current={selected || undefined}
        onClick={() => daw('select_track', t.index)}
        className={
          'min-w-0 flex-1 truncate text-left text-[12.5px] ' +
          (selected ? 'font-medium text-fg' : 'text-muted')
        }
        title={name}
      >
        {name}
      </button>
      <VolumeSlider key={`${t.index}:${t.volume}`} t={t} name={name} allowed={allowed} daw={daw} />
      {toggle('M', t.mute, 'set_mute', 'text-warn')}
      {toggle('S', t.solo, 'set_solo', 'text-info')}
      {toggle('R', t.armed, 'set_arm', 'text-bad')}
    </li>
  );
}

function VolumeSlider({
  t,
  name,
  allowed,
  daw,
}: {
  t: DawTrack;
  name: string;
  allowed: boolean;
  daw: (cmd: string, track?: number, value?: number) => unknown;
}) {
  const [v, setV] = useState(Number.isFinite(t.volume) ? t.volume : 0);
  const send = () => daw('set_volume', t.index, v);
  return (
    <input
      type="range"
      min={0}
      max={1}
      step={0.01}
      value={v}
      disabled={!allowed}
      aria-label={translate('studio.daw.volume', { name })}
      aria-valuetext={formats.percent(v * 100, 0)}
      onChange={(e) => setV(Number(e.target.value))}
      onPointerUp={send}
      onKeyUp={send}
      className="w-24 shrink-0 accent-[var(--color-accent)] disabled:opacity-45"
    />
  );
}

export const GuestWindowsCard = memo(
  function GuestWindowsCard({ s }: P) {
    useLanguage();
    const g = guestOf(s);
    const { run, settings, saveSettings } = useActions();
    const windows = Array.isArray(g.windows) ? g.windows : [];
    if (windows.length === 0) return null;
    const zoom = typeof g.viewZoom === 'number' && Number.isFinite(g.viewZoom) ? g.viewZoom : 1;
    return (
      <Surface className="flex min-w-0 flex-col gap-3 p-5" data-card="windows">
        <SectionHeader
          eyebrow={translate('studio.windows.eyebrow')}
          title={translate('studio.windows.title')}
          description={translate('studio.windows.hint')}
        />
        <ul className="flex flex-col">
          {windows.map((w) => {
            const zoomed = g.zoomedWindow === w.id;
            return (
              <li key={w.id} className="flex min-w-0 items-center gap-2 py-1 text-[12.5px]">
                {w.kind === 'daw' ? (
                  <Music size={13} aria-hidden className="shrink-0 text-faint" />
                ) : (
                  <Plug size={13} aria-hidden className="shrink-0 text-faint" />
                )}
                <span className="min-w-0 flex-1 truncate" title={`${w.title} — ${w.process}`}>
                  {w.title}
                </span>
                {zoomed && (
                  <Badge tone="accent" mono size="sm">
                    ZOOM
                  </Badge>
                )}
                {g.canRequestControl && (
                  <IconButton
                    size="xs"
                    tooltip={false}
                    title={translate('studio.windows.front')}
                    label={translate('studio.windows.show', { title: w.title })}
                    onClick={() => run(() => invoke('guest_focus_window', { id: w.id }))}
                  >
                    <AppWindow size={13} aria-hidden />
                  </IconButton>
                )}
                {w.kind === 'plugin' &&
                  (zoomed ? (
                    <IconButton
                      size="xs"
                      tooltip={false}
                      title={translate('studio.windows.fullView')}
                      label={translate('studio.windows.unzoom')}
                      onClick={() => run(() => invoke('guest_zoom_window', { id: null }))}
                    >
                      <ZoomOut size={13} aria-hidden />
                    </IconButton>
                  ) : (
                    <IconButton
                      size="xs"
                      tooltip={false}
                      title={translate('studio.windows.zoom')}
                      label={translate('studio.windows.zoomOn', { title: w.title })}
                      onClick={() => run(() => invoke('guest_zoom_window', { id: w.id }))}
                    >
                      <ZoomIn size={13} aria-hidden />
                    </IconButton>
                  ))}
              </li>
            );
          })}
        </ul>
        {zoom > 1.01 && (
          <div className="flex items-center gap-2 text-[12px]">
            <span className="text-muted">{translate('studio.view.zoom')}</span>
            <span className="font-mono">×{formats.num(zoom, 1, 1)}</span>
            <Button
              variant="ghost"
              size="xs"
              className="ml-auto"
              title={translate('studio.view.resetTitle')}
              onClick={() => run(() => invoke('guest_reset_view', {}))}
            >
              {translate('studio.view.fullView')}
            </Button>
          </div>
        )}
        {settings && (
          <SwitchRow
            checked={settings.followWindows === true}
            label={translate('studio.view.follow')}
            hint={translate('studio.view.followHint')}
            onChange={(value) => run(() => saveSettings({ ...settings, followWindows: value }))}
          />
        )}
      </Surface>
    );
  },
  sameViewFields<P>(['windows', 'viewZoom', 'zoomedWindow', 'canRequestControl']),
);
