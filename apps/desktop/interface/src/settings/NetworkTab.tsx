// The network tab: relay and fixed ports, and the server the program talks to.
import { SwitchRow, TextField } from '../ui/fields';
import { NumberField, Row, Section, t, type TabProps, switchRows } from './parts';

export function NetworkTab({ d, set }: TabProps) {
  const sw = switchRows(d, set);
  const fixed = d.udpPortMin > 0;
  return (
    <>
      <Section title={t('network.connection')}>
        {sw('forceRelay', 'network.forceRelay', 'network.forceRelayHint')}
        <SwitchRow
          checked={fixed}
          onChange={(on) =>
            set(on ? { udpPortMin: 50000, udpPortMax: 50100 } : { udpPortMin: 0, udpPortMax: 0 })
          }
          label={t('network.fixedPorts')}
          hint={t('network.fixedPortsHint')}
        />
        {fixed && (
          <Row
            label={t('network.ports')}
            hint={t('network.portsReserved', {
              count: Math.max(0, d.udpPortMax - d.udpPortMin + 1),
            })}
          >
            <span className="flex gap-2">
              <NumberField
                name="udpPortMin"
                label={t('network.portMin')}
                value={d.udpPortMin}
                min={1024}
                max={65535}
                onChange={(udpPortMin) => set({ udpPortMin })}
              />
              <NumberField
                name="udpPortMax"
                label={t('network.portMax')}
                value={d.udpPortMax}
                min={1024}
                max={65535}
                onChange={(udpPortMax) => set({ udpPortMax })}
              />
            </span>
          </Row>
        )}
      </Section>
      <Section title={t('network.advanced')}>
        <Row label={t('network.server')} hint={t('network.serverHint')}>
          <TextField
            aria-label={t('network.server')}
            mono
            spellCheck={false}
            value={d.serverUrl}
            onChange={(e) => set({ serverUrl: e.target.value })}
          />
        </Row>
      </Section>
    </>
  );
}
