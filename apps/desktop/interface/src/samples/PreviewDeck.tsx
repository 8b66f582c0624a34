// The deck under the sample list: the waveform of the current file with its ruler, a playhead
// that follows the preview clock on every frame, and the transport row.
import { useEffect, useRef, useState, type MutableRefObject } from 'react';
import { translate, useLanguage } from '../i18n/runtime';
import { IconButton } from '../ui/Button';
import { cx } from '../ui/cx';
import { Play, Repeat, Square, Volume2, VolumeX } from '../ui/icons';
import { DeckWaveform, TimeRuler, formatClock } from './canvas';
import type { PreviewClock } from './preview';
import type { AudioMeta, SampleEntry } from './types';

/** Where the clock says the preview is, between two polls. */
export function clockPosition(
  clock: PreviewClock,
  fallbackDuration: number,
  now: number,
): { p: number; progress: number } {
  const s = clock.s;
  const D = s && s.durationS > 0 ? s.durationS : fallbackDuration;
  let p = 0;
  if (s?.playing) {
    p = s.positionS + Math.max(0, (now - clock.at) / 1000);
    p = s.looping && D > 0 ? p % D : Math.min(p, D);
  }
  return { p, progress: D > 0 ? p / D : 0 };
}

/** The hover label: bar and beat when the tempo is known, then the clock. */
export function hoverText(fraction: number, durationS: number, bpm: number | null): string {
  const t = fraction * durationS;
  if (!bpm) return formatClock(t);
  const beats = t / (60 / bpm);
  return `${Math.floor(beats / 4) + 1}.${Math.floor(beats % 4) + 1} · ${formatClock(t)}`;
}

export function decibelText(volume: number): string {
  if (volume <= 0) return '−∞ dB';
  const db = 20 * Math.log10(volume);
  const text = Math.abs(db).toFixed(1);
  return `${db < -0.05 ? '−' : ''}${text} dB`;
}

export function VolumeSlider({
  value,
  onChange,
  label,
}: {
  value: number;
  onChange: (v: number) => void;
  label: string;
}) {
  return (
    <div className="group relative h-[14px] w-[112px] max-[1000px]:w-[80px]">
      <div className="absolute inset-x-0 top-1/2 h-[3px] -translate-y-1/2 rounded bg-sunken shadow-well">
        <div className="h-full rounded bg-fg/70" style={{ width: `${value * 100}%` }} />
      </div>
      <div
        className="absolute top-0 h-[14px] w-[7px] -translate-x-1/2 rounded-[2px] bg-fg group-has-[:focus-visible]:outline group-has-[:focus-visible]:outline-accent"
        style={{ left: `${value * 100}%` }}
      />
      <input
        type="range"
        min={0}
        max={1}
        step={0.01}
        value={value}
        aria-label={label}
        onChange={(e) => onChange(Number(e.currentTarget.value))}
        className="absolute inset-0 h-full w-full cursor-pointer opacity-0"
      />
    </div>
  );
}

export interface PreviewDeckProps {
  entry: SampleEntry;
  meta: AudioMeta;
  playing: boolean;
  clock: MutableRefObject<PreviewClock>;
  looping: boolean;
  volume: number;
  onPlay: () => void;
  onStop: () => void;
  onSeek: (fraction: number) => void;
  onLoop: () => void;
  onVolume: (v: number) => void;
}

export function PreviewDeck(props: PreviewDeckProps) {
  useLanguage();
  const { entry, meta, playing, clock, looping, volume } = props;
  const [hover, setHover] = useState<number | null>(null);
  const box = useRef<HTMLDivElement | null>(null);
  const playedLayer = useRef<HTMLDivElement | null>(null);
  const head = useRef<HTMLDivElement | null>(null);
  const readout = useRef<HTMLSpanElement | null>(null);

  useEffect(() => {
    const layer = playedLayer.current;
    const line = head.current;
    if (!playing) {
      if (layer) layer.style.clipPath = 'inset(0 100% 0 0)';
      if (line) line.style.display = 'none';
      return;
    }
    let frame = 0;
    const tick = () => {
      const { p, progress } = clockPosition(clock.current, meta.durationS, performance.now());
      if (layer) layer.style.clipPath = `inset(0 ${(1 - progress) * 100}% 0 0)`;
      if (line) {
        line.style.display = 'block';
        line.style.left = `${progress * 100}%`;
      }
      if (readout.current) readout.current.textContent = formatClock(p);
      frame = requestAnimationFrame(tick);
    };
    tick();
    return () => cancelAnimationFrame(frame);
  }, [playing, clock, meta.durationS]);

  const fractionAt = (clientX: number) => {
    const r = box.current!.getBoundingClientRect();
    return r.width > 0 ? Math.min(1, Math.max(0, (clientX - r.left) / r.width)) : 0;
  };

  return (
    <div className="flex h-full min-h-0 flex-col gap-2" data-testid="preview-deck">
      <div
        ref={box}
        className="relative min-h-0 flex-1 cursor-pointer overflow-hidden rounded-[4px] bg-sunken shadow-well"
        onPointerMove={(e) => setHover(fractionAt(e.clientX))}
        onPointerLeave={() => setHover(null)}
        onPointerDown={(e) => {
          if (e.button === 0) props.onSeek(fractionAt(e.clientX));
        }}
      >
        <TimeRuler durationS={meta.durationS} bpm={entry.bpm} />
        <div className="absolute inset-x-0 bottom-0 top-[18px]">
          <DeckWaveform peaks={meta.peaks} />
          <div
            ref={playedLayer}
            className="absolute inset-0"
            style={{ clipPath: 'inset(0 100% 0 0)' }}
          >
            <DeckWaveform peaks={meta.peaks} played />
          </div>
        </div>
        <div
          ref={head}
          data-testid="playhead"
          className="pointer-events-none absolute inset-y-0 w-px bg-accent"
          style={{ display: 'none' }}
        >
          <div className="absolute -left-[3px] top-0 h-0 w-0 border-x-[3.5px] border-t-[5px] border-x-transparent border-t-accent" />
        </div>
        {hover !== null && (
          <>
            <div
              className="pointer-events-none absolute inset-y-0 w-px bg-fg/30"
              style={{ left: `${hover * 100}%` }}
            />
            <span
              data-testid="hover-label"
              className={cx(
                'pointer-events-none absolute top-1 font-mono text-[10px] text-muted',
                hover > 0.82 ? '-translate-x-full pr-1' : 'pl-1',
              )}
              style={{ left: `${hover * 100}%` }}
            >
              {hoverText(hover, meta.durationS, entry.bpm)}
            </span>
          </>
        )}
      </div>
      <div className="flex h-8 items-center gap-2">
        {playing ? (
          <IconButton label={translate('samples.player.stop')} onClick={props.onStop}>
            <span className="relative">
              <Square size={14} aria-hidden />
              <span className="absolute -right-1 -top-1 h-1.5 w-1.5 rounded-full bg-accent" />
            </span>
          </IconButton>
        ) : (
          <IconButton label={translate('samples.player.play')} onClick={props.onPlay}>
            <Play size={14} aria-hidden />
          </IconButton>
        )}
        <IconButton
          label={translate('samples.player.loop')}
          title={translate('samples.player.loopHint')}
          aria-pressed={looping}
          onClick={props.onLoop}
        >
          <span className="relative">
            <Repeat size={14} aria-hidden />
            {looping && (
              <span className="absolute -right-1 -top-1 h-1.5 w-1.5 rounded-full bg-accent" />
            )}
          </span>
        </IconButton>
        <span className="font-mono text-[11px] tabular-nums" data-testid="deck-time">
          <span ref={readout} className={playing ? 'text-fg' : 'text-faint'}>
            {formatClock(0)}
          </span>
          <span className="text-faint"> / {formatClock(meta.durationS)}</span>
        </span>
        <span className="flex-1" />
        <IconButton
          label={translate(volume === 0 ? 'samples.player.unmute' : 'samples.player.mute')}
          onClick={() => props.onVolume(volume === 0 ? 0.8 : 0)}
        >
          {volume === 0 ? <VolumeX size={14} aria-hidden /> : <Volume2 size={14} aria-hidden />}
        </IconButton>
        <VolumeSlider
          value={volume}
          onChange={props.onVolume}
          label={translate('samples.player.volume')}
        />
        <span className="w-[58px] text-right font-mono text-[11px] text-muted max-[1000px]:hidden">
          {decibelText(volume)}
        </span>
      </div>
    </div>
  );
}
