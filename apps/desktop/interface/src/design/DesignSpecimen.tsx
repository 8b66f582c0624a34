import { useState } from 'react';
import {
  Activity,
  Cpu,
  Inbox,
  Settings as SettingsIcon,
  Sparkles,
  Volume2,
  Mail,
} from '../ui/icons';
import { Button, IconButton, Spinner, type ButtonSize, type ButtonVariant } from '../ui/Button';
import { DecorativeWaveform } from '../ui/brand';
import {
  Divider,
  EmptyState,
  Eyebrow,
  ScreenHeader,
  SectionHeader,
  StatusBar,
  Surface,
} from '../ui/containers';
import { SegmentedControl, SwitchRow, TextField } from '../ui/fields';
import { SelectField } from '../ui/SelectField';
import { Modal, Sheet } from '../ui/Modal';
import { Avatar, Badge, KeyCombo, LevelMeter, Stat, StatusDot } from '../ui/status';
import { ToastCard } from '../ui/ToastCard';
import { Tooltip } from '../ui/Tooltip';

// The specimen page is a design reference for the team, shown in French like the product's
// first audience; its texts are not user-facing and so live here.
const ROLES = [
  ['type-display', 'Display 28'],
  ['type-title-lg', 'Title large 20'],
  ['type-title', 'Title 16'],
  ['type-heading', 'Heading 14'],
  ['type-body', 'Body 14'],
  ['type-small', 'Small 13'],
  ['type-caption', 'Caption 12'],
  ['type-label', 'Label 10'],
  ['type-data', 'Data 12'],
] as const;

const SWATCHES = [
  ['bg', '#0d0d0c'],
  ['sunken', '#0a0a09'],
  ['surface', '#131312'],
  ['surface-2', '#1a1a18'],
  ['surface-3', '#232321'],
  ['line-strong', '#ece9e021'],
  ['fg', '#ece9e0'],
  ['muted', '#aaa69c'],
  ['faint', '#8a867d'],
  ['primary', '#e8e5dc'],
  ['accent', '#c5d38e'],
  ['signal', '#f26b3f'],
  ['ok', '#6cc79c'],
  ['warn', '#e3b35c'],
  ['bad', '#ea7180'],
  ['info', '#93b2da'],
] as const;

const VARIANTS: ButtonVariant[] = ['primary', 'secondary', 'outline', 'ghost', 'danger'];
const SIZES: ButtonSize[] = ['xs', 'sm', 'md', 'lg', 'xl'];

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="flex flex-col gap-5" data-specimen={title}>
      <Eyebrow>{title}</Eyebrow>
      {children}
    </section>
  );
}

export default function DesignSpecimen() {
  const [seg, setSeg] = useState<'auto' | 'studio' | 'eco'>('studio');
  const [output, setOutput] = useState('b');
  const [seg2, setSeg2] = useState<'tabs' | 'windows'>('tabs');
  const [sw1, setSw1] = useState(true);
  const [sw2, setSw2] = useState(false);
  const [modal, setModal] = useState(false);
  const [sheet, setSheet] = useState(false);

  return (
    <div className="bg-stage h-full overflow-y-auto" data-screen="design">
      <div className="mx-auto max-w-[1080px] px-10">
        <ScreenHeader>
          <IconButton label="Réglages">
            <SettingsIcon size={16} aria-hidden />
          </IconButton>
        </ScreenHeader>
        <div className="flex flex-col gap-14 pt-10 pb-16">
          <header className="flex flex-col gap-4">
            <Eyebrow tone="accent">Console de nuit · spécimen</Eyebrow>
            <h1 className="type-hero">Système de design</h1>
            <p className="type-body text-muted">Rôles typographiques, couleurs, primitives.</p>
          </header>

          <Section title="Typographie">
            <div className="flex flex-col gap-3">
              {ROLES.map(([cls, name]) => (
                <div key={cls} className="flex items-baseline gap-6">
                  <span className="type-data w-36 shrink-0 text-faint">{cls}</span>
                  <span className={cls}>{name}</span>
                </div>
              ))}
            </div>
          </Section>

          <Section title="Couleurs">
            <div className="grid grid-cols-8 gap-3 max-[1000px]:grid-cols-4">
              {SWATCHES.map(([name, value]) => (
                <div key={name} className="flex flex-col gap-1.5">
                  <span
                    className="h-12 rounded-[4px] border border-line"
                    style={{ background: value }}
                  />
                  <span className="type-caption text-fg">{name}</span>
                  <span className="type-data text-[10px] text-faint">{value}</span>
                </div>
              ))}
            </div>
          </Section>

          <Section title="Boutons">
            <div className="flex flex-col gap-3">
              {VARIANTS.map((v) => (
                <div key={v} className="flex flex-wrap items-center gap-2">
                  {SIZES.map((s) => (
                    <Button key={s} variant={v} size={s}>
                      {v} {s}
                    </Button>
                  ))}
                </div>
              ))}
              <div className="flex flex-wrap items-center gap-2">
                <Button variant="primary" loading>
                  Chargement
                </Button>
                <Button disabled>Désactivé</Button>
                <IconButton label="Écouter" variant="secondary">
                  <Volume2 size={16} aria-hidden />
                </IconButton>
                <Tooltip label="Une info-bulle">
                  <Button variant="outline">Survol</Button>
                </Tooltip>
                <Spinner />
              </div>
              <p className="type-caption text-faint">
                Primary once per view. Danger for destructive.
              </p>
            </div>
          </Section>

          <Section title="État et données">
            <div className="flex flex-wrap items-center gap-2">
              <Badge>neutral</Badge>
              <Badge tone="accent">accent</Badge>
              <Badge tone="ok">ok</Badge>
              <Badge tone="warn">warn</Badge>
              <Badge tone="bad">bad</Badge>
              <Badge tone="info">info</Badge>
              <Badge tone="live">live</Badge>
              <Badge mono size="sm">
                HEVC 4:4:4
              </Badge>
            </div>
            <div className="flex items-center gap-4">
              <StatusDot tone="ok" />
              <StatusDot tone="warn" />
              <StatusDot tone="bad" />
              <StatusDot tone="idle" />
              <StatusDot tone="live" pulse />
              <StatusDot tone="accent" size="sm" />
            </div>
            <div className="flex flex-wrap items-center gap-6">
              <LevelMeter value={0.35} label="Niveau .35" />
              <LevelMeter value={0.78} label="Niveau .78" />
              <LevelMeter value={0.98} label="Niveau .98" />
              <LevelMeter value={0.6} segments={16} tone="accent" label="Niveau .6" />
            </div>
            <div className="flex flex-wrap gap-10">
              <Stat
                label="Latence"
                icon={<Activity aria-hidden />}
                value="18"
                unit="ms"
                tone="ok"
              />
              <Stat label="Pertes" value="0,4" unit="%" tone="warn" />
              <Stat label="Encodeur" icon={<Cpu aria-hidden />} value="hevc_nvenc" />
              <div className="flex items-center gap-2">
                <Avatar name="Camille" />
                <Avatar name=" élodie" tone="accent" />
                <Avatar name="" size={24} />
              </div>
            </div>
          </Section>

          <Section title="Champs">
            <div className="grid grid-cols-2 gap-6 max-[1000px]:grid-cols-1">
              <TextField
                label="E-mail"
                placeholder="vous@studio.fr"
                hint="Nous ne partageons jamais votre adresse."
                icon={<Mail aria-hidden />}
              />
              <TextField
                label="Code de session"
                mono
                defaultValue="DN2-24S"
                error="Code invalide (format ABC-123)."
              />
              <SelectField
                label="Sortie"
                value={output}
                onChange={setOutput}
                options={[
                  { value: 'a', label: 'Sortie par défaut du système' },
                  { value: 'b', label: 'Focusrite USB Audio' },
                ]}
              />
              <div className="flex flex-col gap-3">
                <SegmentedControl
                  label="Qualité"
                  value={seg}
                  onChange={setSeg}
                  options={[
                    { value: 'auto', label: 'Auto' },
                    { value: 'studio', label: 'Studio' },
                    { value: 'eco', label: 'Éco' },
                  ]}
                />
                <SegmentedControl
                  label="Disposition"
                  size="sm"
                  fullWidth
                  value={seg2}
                  onChange={setSeg2}
                  options={[
                    { value: 'tabs', label: 'Onglets' },
                    { value: 'windows', label: 'Fenêtres' },
                  ]}
                />
              </div>
            </div>
            <Surface className="px-4">
              <SwitchRow
                checked={sw1}
                onChange={setSw1}
                label="Admettre automatiquement"
                hint="Les invités qui ont le code entrent sans attendre."
              />
              <Divider />
              <SwitchRow
                checked={sw2}
                onChange={setSw2}
                label="Toujours passer par le relais"
                hint="Plus fiable derrière un pare-feu strict."
              />
              <Divider />
              <SwitchRow checked={false} onChange={() => {}} label="Désactivé" disabled />
            </Surface>
            <div className="flex flex-wrap items-center gap-4">
              <KeyCombo combo="Ctrl+Shift+F12" />
              <KeyCombo combo="Ctrl+K" />
              <KeyCombo combo="Ctrl+Alt+F1" />
              <KeyCombo combo="Ctrl+Left" />
            </div>
          </Section>

          <Section title="Surfaces">
            <div className="grid grid-cols-4 gap-4 max-[1000px]:grid-cols-2">
              {(['panel', 'raised', 'inset', 'outline'] as const).map((v) => (
                <Surface key={v} variant={v} className="flex h-24 items-end p-3">
                  <span className="type-data text-faint">{v}</span>
                </Surface>
              ))}
            </div>
            <Surface className="p-5">
              <SectionHeader
                eyebrow="Fichiers"
                icon={<Inbox aria-hidden />}
                title="Reçus"
                description="Cliquez pour écouter."
                actions={<Button size="sm">Ouvrir</Button>}
              />
              <EmptyState
                icon={<Inbox aria-hidden />}
                title="Aucun fichier"
                description="Les fichiers que vos invités envoient arrivent ici."
                action={<Button size="sm">Parcourir…</Button>}
              />
            </Surface>
            <div className="flex w-[340px] flex-col gap-1.5">
              <ToastCard tone="ok" onClose={() => {}} duration={4000}>
                Réglages enregistrés
              </ToastCard>
              <ToastCard tone="bad" onClose={() => {}}>
                Serveur injoignable.
              </ToastCard>
            </div>
          </Section>

          <Section title="Dialogues">
            <div className="flex gap-2">
              <Button onClick={() => setModal(true)}>Ouvrir le dialogue</Button>
              <Button variant="outline" onClick={() => setSheet(true)}>
                Ouvrir le panneau
              </Button>
            </div>
            <Modal
              open={modal}
              onClose={() => setModal(false)}
              width={440}
              title="Dialogue"
              description="Modal: title + description in the header, actions in the footer bar."
              footer={
                <>
                  <Button variant="ghost" onClick={() => setModal(false)}>
                    Annuler
                  </Button>
                  <Button variant="primary" onClick={() => setModal(false)}>
                    Confirmer
                  </Button>
                </>
              }
            >
              <p className="type-small text-muted">Contenu du dialogue.</p>
            </Modal>
            <Sheet
              open={sheet}
              onClose={() => setSheet(false)}
              title="Panneau"
              description="Sheet: a Modal docked right, for secondary panels."
            >
              <p className="type-small text-muted">Contenu secondaire.</p>
            </Sheet>
          </Section>

          <Section title="Forme d'onde">
            <Surface variant="inset" className="overflow-hidden">
              <DecorativeWaveform height={110} />
            </Surface>
          </Section>
        </div>
      </div>
      <StatusBar
        left={
          <>
            <StatusDot tone="ok" size="sm" />
            <span>Prêt</span>
          </>
        }
        right={
          <span className="flex items-center gap-1">
            <Sparkles size={12} aria-hidden />
            spécimen
          </span>
        }
      />
    </div>
  );
}
