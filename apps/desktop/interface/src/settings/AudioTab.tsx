// The audio tab: the output listened on, its level and buffering, and what may be captured.
import { formats } from '../i18n/runtime';
import { SegmentedControl } from '../ui/fields';
import { SelectField } from '../ui/SelectField';
import { cx } from '../ui/cx';
import { formatGain } from './draft';
import { isPending, side } from './sideData';
import { Row, Section, t, type TabProps, switchRows } from './parts';

export function AudioTab({ d, set }: TabProps) {
  const sw = switchRows(d, set);
  return (
    <>
      <Section title={t('audio.listen')}>
        <Row label={t('audio.output')} busy={isPending('outputs')}>
          <SelectField
            label={t('audio.output')}
            name="audioDevice"
            value={d.audioDevice ?? ''}
            options={[
              { value: '', label: t('audio.systemDefault') },
              ...side.outputs.map((o) => ({ value: o, label: o })),
            ]}
            onChange={(next) => set({ audioDevice: next || null })}
          />
        </Row>
        {sw('audioExclusive', 'audio.exclusive', 'audio.exclusiveHint')}
        <Row label={t('audio.volume')} hint={t('audio.volumeHint')}>
          <span className="flex items-center gap-3">
            <input
              type="range"
              min={0}
              max={100}
              step={1}
              aria-label={t('audio.volume')}
              disabled={d.muted}
              value={Math.round((d.volume ?? 1) * 100)}
              onChange={(e) => set({ volume: Number(e.target.value) / 100 })}
              className="w-40 accent-[var(--color-accent)]"
            />
            <span className={cx('type-data text-[12px]', d.muted ? 'text-warn' : 'text-muted')}>
              {d.muted ? t('audio.muted') : formatGain(d.volume ?? 1, (n) => formats.num(n, 1, 1))}
            </span>
          </span>
        </Row>
        {sw('muted', 'audio.mute')}
        {sw('hearingProtection', 'audio.hearingProtection', 'audio.hearingProtectionHint')}
        <Row label={t('audio.buffer')} hint={t('audio.bufferHint')}>
          <SegmentedControl
            size="sm"
            label={t('audio.bufferShort')}
            value={d.bufferMode}
            options={(['stable', 'balanced', 'reactive'] as const).map((v) => ({
              value: v,
              label: t('audio.' + v),
            }))}
            onChange={(bufferMode) => set({ bufferMode })}
          />
        </Row>
        <Row label={t('audio.midiTiming')} hint={t('audio.midiTimingHint')}>
          <SegmentedControl
            size="sm"
            label={t('audio.midiTiming')}
            value={d.midiTiming === 'tight' ? 'tight' : 'stable'}
            options={(['tight', 'stable'] as const).map((v) => ({
              value: v,
              label: t('audio.' + v),
            }))}
            onChange={(midiTiming) => set({ midiTiming })}
          />
        </Row>
      </Section>
      <Section title={t('audio.capture')}>
        {sw('allowLoopback', 'audio.loopback', 'audio.loopbackHint')}
        {sw('allowLossless', 'audio.allowLossless', 'audio.allowLosslessHint')}
      </Section>
    </>
  );
}
