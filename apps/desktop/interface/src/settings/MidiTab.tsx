// The MIDI tab: the keyboard played into the session and the port guests' notes leave by.
import { SelectField } from '../ui/SelectField';
import { isPending, side } from './sideData';
import { NumberField, Row, Section, t, type TabProps } from './parts';

export function MidiTab({ d, set }: TabProps) {
  return (
    <>
      <Section
        title={t('midi.input')}
        note={isPending('inputs') ? undefined : t('midi.detected', { count: side.inputs.length })}
      >
        <Row label={t('midi.keyboard')} hint={t('midi.keyboardHint')} busy={isPending('inputs')}>
          <SelectField
            label={t('midi.keyboard')}
            name="midiInput"
            value={d.midiInput}
            options={[
              { value: 'auto', label: t('midi.automatic') },
              { value: 'off', label: t('midi.none') },
              ...side.inputs.map((p) => ({ value: p, label: p })),
            ]}
            onChange={(midiInput) => set({ midiInput })}
          />
        </Row>
      </Section>
      <Section title={t('midi.output')}>
        <Row label={t('midi.guestsMidi')} hint={t('midi.guestsMidiHint')} busy={isPending('ports')}>
          <SelectField
            label={t('midi.guestsPort')}
            name="midiPort"
            value={d.midiPort}
            options={[
              { value: 'auto', label: t('midi.autoPort') },
              { value: 'off', label: t('midi.pluginOnly') },
              ...side.ports.map((p) => ({ value: p, label: p })),
            ]}
            onChange={(midiPort) => set({ midiPort })}
          />
        </Row>
        <Row label={t('midi.smoothing')} hint={t('midi.smoothingHint')}>
          <NumberField
            name="midiDelayMs"
            label={t('midi.smoothing')}
            value={d.midiDelayMs}
            min={0}
            max={50}
            unit="ms"
            onChange={(midiDelayMs) => set({ midiDelayMs })}
          />
        </Row>
      </Section>
    </>
  );
}
