// The files tab: where received files go, how large they may be, and which kinds are accepted.
import { formats } from '../i18n/runtime';
import { SegmentedControl } from '../ui/fields';
import { cx } from '../ui/cx';
import { FolderField } from './FolderField';
import { isPending, side } from './sideData';
import { NumberField, Row, Section, t, type TabProps, switchRows } from './parts';

const FILE_GROUPS = ['audio', 'midi', 'presets', 'bitwig', 'ableton', 'fl'];

export function FilesTab({ d, set }: TabProps) {
  const sw = switchRows(d, set);
  const disabled = Array.isArray(d.disabledFileGroups) ? d.disabledFileGroups : [];
  const mb = d.maxFileMb;
  const size =
    mb >= 1024
      ? formats.unit(Math.round((mb / 1024) * 10) / 10, 'gigabyte', 1)
      : formats.unit(Math.round(mb), 'megabyte');
  return (
    <>
      <Section title={t('files.receive')}>
        {/* Spaced as the rows below it, which the section's rules divide. */}
        <div className="py-2.5">
          <FolderField
            label={t('files.inbox')}
            value={d.inboxDir}
            fallback={side.paths.inbox}
            busy={isPending('paths')}
            onChange={(inboxDir) => set({ inboxDir })}
          />
        </div>
        <Row label={t('files.layout')}>
          <SegmentedControl
            size="sm"
            label={t('files.layoutLabel')}
            value={['guest', 'date', 'session'].includes(d.inboxLayout) ? d.inboxLayout : 'guest'}
            options={[
              { value: 'guest', label: t('files.byGuest') },
              { value: 'date', label: t('files.byDate') },
              { value: 'session', label: t('files.bySession') },
            ]}
            onChange={(inboxLayout) => set({ inboxLayout })}
          />
        </Row>
        <Row label={t('files.maxSize')} hint={t('files.maxSizeHint', { size })}>
          <NumberField
            name="maxFileMb"
            label={t('files.maxSize')}
            value={d.maxFileMb}
            min={1}
            max={16384}
            unit={t('units.mb')}
            onChange={(maxFileMb) => set({ maxFileMb })}
          />
        </Row>
        <Row label={t('files.cleanup')} hint={t('files.cleanupHint')}>
          <NumberField
            name="inboxRetentionDays"
            label={t('files.cleanup')}
            value={d.inboxRetentionDays}
            min={0}
            max={3650}
            unit={t('files.days')}
            onChange={(inboxRetentionDays) => set({ inboxRetentionDays })}
          />
        </Row>
        {sw('allowDirectDrop', 'files.directDrop', 'files.directDropHint')}
      </Section>
      <Section
        title={t('files.types')}
        note={`${FILE_GROUPS.filter((g) => !disabled.includes(g)).length} / ${FILE_GROUPS.length}`}
      >
        <div className="grid grid-cols-3 gap-2 max-[1000px]:grid-cols-2">
          {FILE_GROUPS.map((g) => {
            const on = !disabled.includes(g);
            const label = t('fileGroups.' + g + '.label');
            return (
              <button
                key={g}
                type="button"
                role="checkbox"
                aria-checked={on}
                aria-label={t('acceptType', { label })}
                onClick={() =>
                  set({
                    disabledFileGroups: on ? [...disabled, g] : disabled.filter((x) => x !== g),
                  })
                }
                className={cx(
                  'flex flex-col rounded-md border p-2 text-left focus-visible:outline-[1.5px] focus-visible:outline-accent',
                  on ? 'border-accent/50 bg-accent/5' : 'border-line opacity-70',
                )}
              >
                <span className="text-[13px]">{label}</span>
                <span className="text-[11.5px] text-faint">{t('fileGroups.' + g + '.hint')}</span>
              </button>
            );
          })}
        </div>
      </Section>
    </>
  );
}
