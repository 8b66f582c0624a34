// The hosting tab: who is admitted, the rights a guest starts with, and shared control.
import { NumberField, Row, Section, t, type TabProps, switchRows } from './parts';

export function HostingTab({ d, set }: TabProps) {
  const sw = switchRows(d, set);
  return (
    <>
      <Section title={t('hosting.admission')}>
        {sw('autoAccept', 'hosting.autoAccept', 'hosting.autoAcceptHint')}
        <Row label={t('hosting.maxGuests')}>
          <NumberField
            name="maxGuests"
            label={t('hosting.maxGuests')}
            value={d.maxGuests}
            min={1}
            max={8}
            unit="/ 8"
            onChange={(maxGuests) => set({ maxGuests })}
          />
        </Row>
      </Section>
      <Section title={t('hosting.rights')}>
        {sw('defaultCanControl', 'hosting.canControl')}
        {sw('defaultCanSendFiles', 'hosting.canSendFiles')}
        {sw('defaultCanSendMidi', 'hosting.canSendMidi')}
        {sw('defaultCanDownload', 'hosting.canDownload')}
      </Section>
      <Section title={t('hosting.control')}>
        {sw('askControl', 'hosting.askControl', 'hosting.askControlHint')}
        {sw('guestCursors', 'hosting.guestCursors', 'hosting.guestCursorsHint')}
        {sw('dawOnly', 'hosting.dawOnly', 'hosting.dawOnlyHint', true)}
        <Row label={t('hosting.grace')} hint={t('hosting.graceHint')}>
          <NumberField
            name="overrideGraceMs"
            label={t('hosting.graceLabel')}
            value={d.overrideGraceMs}
            min={200}
            max={10000}
            step={100}
            unit="ms"
            onChange={(overrideGraceMs) => set({ overrideGraceMs })}
          />
        </Row>
      </Section>
    </>
  );
}
