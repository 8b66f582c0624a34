// The sample browser's detail panel: what the entry under the cursor is, its figures, and its
// preview: the deck for audio, the piano roll for MIDI.
import { formats, translate } from '../i18n/runtime';
import { Folder } from '../ui/icons';
import { PianoRoll } from './canvas';
import { formatSize } from './drag';
import { PreviewDeck, decibelText } from './PreviewDeck';
import type { useBrowserPreview } from './browserPreview';
import type { AudioMeta, MidiPreview, SampleEntry } from './types';

/** The Camelot wheel code of a key such as "Am" or "F#": 8A, 2B. */
export function camelotKey(key: string | null | undefined): string | null {
  const m = key ? /^([A-G])([#b]?)(m?)$/.exec(key) : null;
  if (!m) return null;
  const base = { C: 0, D: 2, E: 4, F: 5, G: 7, A: 9, B: 11 }[m[1] as 'C'];
  let pc = (base + (m[2] === '#' ? 1 : m[2] === 'b' ? 11 : 0)) % 12;
  if (m[3]) pc = (pc + 3) % 12;
  return `${((((pc * 7) % 12) + 7) % 12) + 1}${m[3] ? 'A' : 'B'}`;
}

export function audioDetailLine(m: AudioMeta): string {
  const parts: string[] = [];
  if (m.bits) parts.push(translate('samples.detail.bits', { bits: m.bits }));
  parts.push(`${formats.num(m.sampleRate / 1000, 1)} kHz`);
  parts.push(
    m.channels === 1
      ? translate('samples.detail.mono')
      : m.channels === 2
        ? translate('samples.detail.stereo')
        : translate('samples.detail.channels', { count: m.channels }),
  );
  return parts.join(' · ');
}

/** A formatted size split into its number and its unit: "5.2 MB" → ["5.2", "MB"]. */
export function splitNumberUnit(text: string): [string, string] {
  const m = /^([\d\s\u00a0\u202f.,]*\d)\s*(.*)$/.exec(text);
  return m ? [m[1]!, m[2]!] : [text, ''];
}

function StatTile({ label, value, unit }: { label: string; value: string | null; unit?: string }) {
  return (
    <div className="min-w-[64px] rounded-[4px] bg-sunken px-2 py-1 shadow-well">
      <div className="text-[10px] text-faint">{label}</div>
      <div className="font-mono text-[12px]">
        {value ?? '—'}
        {value !== null && unit ? (
          <span className="ml-1 text-[10px] text-faint">{unit}</span>
        ) : null}
      </div>
    </div>
  );
}

function SizeTile({ bytes }: { bytes: number }) {
  const [value, unit] = splitNumberUnit(formatSize(bytes));
  return <StatTile label={translate('samples.cols.size')} value={value} unit={unit} />;
}

export function SampleDetail({
  current,
  curMeta,
  midiInfo,
  playingCurrent,
  preview,
}: {
  current: SampleEntry | null;
  curMeta: AudioMeta | null | undefined;
  midiInfo: { path: string; preview: MidiPreview | null; error: string | null } | null;
  playingCurrent: boolean;
  preview: ReturnType<typeof useBrowserPreview>;
}) {
  return (
    <div className="flex h-[200px] shrink-0 gap-3 border-t border-line p-3 [@media(max-height:640px)]:h-[164px]">
      <div className="flex w-[280px] shrink-0 flex-col gap-1" data-testid="sample-detail">
        {current ? (
          <>
            <div className="text-[10px] uppercase tracking-wide text-faint">
              {current.kind === 'folder'
                ? translate('samples.kind.folder')
                : translate(`samples.kind.${current.kind}`, { ext: current.ext.toUpperCase() })}
            </div>
            <div className="truncate text-[14px] font-medium" title={current.name}>
              {current.name}
            </div>
            <div className="text-[11px] text-muted">
              {current.kind === 'folder'
                ? translate('samples.detail.enterToOpen')
                : current.kind === 'audio'
                  ? curMeta
                    ? audioDetailLine(curMeta)
                    : curMeta === null
                      ? translate('samples.detail.unreadable')
                      : translate('samples.detail.analysing')
                  : current.kind === 'midi'
                    ? midiInfo?.preview
                      ? translate('samples.detail.midiInfo', {
                          notes: midiInfo.preview.notes.length,
                          bars: formats.num(midiInfo.preview.lengthBeats / 4, 2),
                        })
                      : translate('samples.detail.midi')
                    : formatSize(current.size)}
            </div>
            {current.kind !== 'folder' && (
              <div className="mt-1 flex flex-wrap gap-1.5">
                {current.kind === 'preset' ? (
                  <>
                    <StatTile
                      label={translate('samples.cols.format')}
                      value={current.ext.toUpperCase()}
                    />
                    <SizeTile bytes={current.size} />
                  </>
                ) : (
                  <>
                    <StatTile
                      label={translate('samples.cols.bpm')}
                      value={current.bpm === null ? null : String(current.bpm)}
                    />
                    <StatTile
                      label={translate('samples.cols.key')}
                      value={current.key}
                      unit={camelotKey(current.key) ?? undefined}
                    />
                    {current.kind === 'audio' && curMeta && curMeta.peak > 0 && (
                      <StatTile
                        label={translate('samples.cols.peak')}
                        value={decibelText(curMeta.peak).replace(' dB', '')}
                        unit="dB"
                      />
                    )}
                    {current.kind === 'midi' && <SizeTile bytes={current.size} />}
                  </>
                )}
              </div>
            )}
          </>
        ) : (
          <p className="text-[12px] text-faint">{translate('samples.empty.noSelection')}</p>
        )}
      </div>
      <div className="min-w-0 flex-1">
        {current?.kind === 'audio' && curMeta ? (
          <PreviewDeck
            entry={current}
            meta={curMeta}
            playing={playingCurrent}
            clock={preview.clock}
            looping={preview.looping}
            volume={preview.volume}
            onPlay={() => preview.play(current)}
            onStop={preview.stop}
            onSeek={(f) => (playingCurrent ? preview.seek(f) : preview.play(current, f))}
            onLoop={preview.toggleLoop}
            onVolume={preview.setVolume}
          />
        ) : (
          <div className="flex h-full items-center justify-center rounded-[4px] bg-sunken text-center text-[12px] text-faint shadow-well">
            {current?.kind === 'midi' ? (
              midiInfo?.preview ? (
                <PianoRoll midi={midiInfo.preview} />
              ) : (
                (midiInfo?.error ?? null)
              )
            ) : current?.kind === 'audio' ? (
              translate(curMeta === null ? 'samples.detail.unreadable' : 'samples.detail.analysing')
            ) : current?.kind === 'preset' ? (
              translate('samples.detail.noPresetPreview')
            ) : current?.kind === 'folder' ? (
              <Folder size={28} aria-hidden className="opacity-40" />
            ) : null}
          </div>
        )}
      </div>
    </div>
  );
}
