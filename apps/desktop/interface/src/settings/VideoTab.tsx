// The video tab: the shared screen's source and its encoding.
import { translate } from '../i18n/runtime';
import { SegmentedControl } from '../ui/fields';
import { SelectField } from '../ui/SelectField';
import { encoderOptions, isPending, side } from './sideData';
import { NumberField, Row, Searching, Section, t, type TabProps, switchRows } from './parts';

export function VideoTab({ d, set }: TabProps) {
  const sw = switchRows(d, set);
  const displaysPending = isPending('displays');
  const manyDisplays = side.displays.length > 1;
  return (
    <>
      {/* Until the displays are known the row may or may not belong here, so the section itself
          says that they are being looked for. */}
      <Section
        title={t('video.source')}
        note={displaysPending && !manyDisplays ? <Searching /> : undefined}
      >
        <Row label={t('video.quality')} hint={t('video.qualityHint')}>
          <SegmentedControl
            size="sm"
            label={t('video.quality')}
            value={d.quality}
            options={(['auto', 'studio', 'eco'] as const).map((v) => ({
              value: v,
              label: translate('common.quality.' + v),
            }))}
            onChange={(quality) => set({ quality })}
          />
        </Row>
        {manyDisplays && (
          <Row label={t('video.display')} busy={displaysPending}>
            <SelectField
              label={t('video.display')}
              name="displayIndex"
              value={String(d.displayIndex)}
              options={side.displays.map((x) => ({
                value: String(x.index),
                label: `${x.name} · ${x.width}×${x.height}${x.primary ? t('video.primary') : ''}`,
              }))}
              onChange={(next) => set({ displayIndex: Number(next) })}
            />
          </Row>
        )}
      </Section>
      <Section title={t('video.encoding')}>
        <Row label={t('video.fps')}>
          <SegmentedControl
            size="sm"
            label="FPS"
            value={String(d.fps)}
            options={['30', '60', '120'].map((v) => ({ value: v, label: v }))}
            onChange={(v) => set({ fps: Number(v) })}
          />
        </Row>
        <Row label={t('video.bitrate')} hint={t('video.bitrateHint')}>
          <NumberField
            name="maxBitrateMbps"
            label={t('video.bitrate')}
            value={d.maxBitrateMbps}
            min={0}
            max={400}
            unit={t('units.mbps')}
            onChange={(maxBitrateMbps) => set({ maxBitrateMbps })}
          />
        </Row>
        <Row label={t('video.encoder')} hint={t('video.encoderHint')} busy={isPending('encoders')}>
          <SelectField
            label={t('video.encoder')}
            name="encoder"
            value={d.encoder}
            options={encoderOptions(side.encoders, d.encoder)}
            onChange={(encoder) => set({ encoder })}
          />
        </Row>
        {sw('force420', 'video.force420', 'video.force420Hint')}
      </Section>
    </>
  );
}
