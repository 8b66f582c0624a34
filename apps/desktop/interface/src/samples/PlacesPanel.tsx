// The sample browser's side: the places the system offers, the pinned favourites, and a
// reminder of the list's keys.
import { translate, translateOr } from '../i18n/runtime';
import { cx } from '../ui/cx';
import {
  Download,
  FileText,
  Folder,
  HardDrive,
  Library,
  Monitor,
  Music,
  Star,
  X,
} from '../ui/icons';
import { baseName, samePath } from './paths';
import type { SamplePlace } from './types';

export function placeLabel(p: SamplePlace): string {
  if (p.id === 'drive')
    return p.label.startsWith('Disque ')
      ? translate('samples.places.drive', { letter: p.label.slice('Disque '.length) })
      : p.label;
  return translateOr(`samples.places.${p.id}`, p.label);
}

function PlaceIcon({ id }: { id: string }) {
  const Icon =
    id === 'music'
      ? Music
      : id === 'documents'
        ? FileText
        : id === 'desktop'
          ? Monitor
          : id === 'downloads'
            ? Download
            : id === 'drive'
              ? HardDrive
              : Folder;
  return <Icon size={14} aria-hidden className="shrink-0" />;
}

function SideItem({
  active,
  title,
  icon,
  label,
  onClick,
  extra,
}: {
  active: boolean;
  title: string;
  icon: React.ReactNode;
  label: string;
  onClick: () => void;
  extra?: React.ReactNode;
}) {
  return (
    <div className="group relative">
      <button
        type="button"
        title={title}
        aria-current={active ? 'true' : undefined}
        onClick={onClick}
        className={cx(
          'flex w-full items-center gap-2 rounded-[4px] px-2 py-1 text-left text-[12px]',
          active ? 'bg-fg/[0.08] text-fg' : 'text-muted hover:bg-fg/[0.04]',
        )}
      >
        {icon}
        <span className="truncate">{label}</span>
      </button>
      {extra}
    </div>
  );
}

export function PlacesPanel({
  places,
  dir,
  favourites,
  navigate,
  unpin,
}: {
  places: SamplePlace[];
  dir: string | null;
  favourites: string[];
  navigate: (target: string) => Promise<unknown>;
  unpin: (favourite: string) => void;
}) {
  return (
    <aside className="flex w-[200px] shrink-0 flex-col gap-3 border-r border-line p-3">
      <div className="flex items-center gap-2 text-[13px] font-medium">
        <Library size={15} aria-hidden />
        {translate('samples.title')}
      </div>
      <section>
        <div className="mb-1 text-[10px] uppercase tracking-wide text-faint">
          {translate('samples.places.label')}
        </div>
        {places.map((p, i) => (
          <SideItem
            key={`${p.path}-${i}`}
            active={samePath(p.path, dir)}
            title={p.path}
            icon={<PlaceIcon id={p.id} />}
            label={placeLabel(p)}
            onClick={() => void navigate(p.path)}
          />
        ))}
      </section>
      <section className="min-h-0 flex-1 overflow-auto">
        <div className="mb-1 text-[10px] uppercase tracking-wide text-faint">
          {translate('samples.favorites.label')}
          {favourites.length > 0 && ` ${favourites.length}`}
        </div>
        {favourites.length === 0 && (
          <p className="text-[11px] text-faint">{translate('samples.favorites.none')}</p>
        )}
        {favourites.map((f, i) => {
          const name = baseName(f);
          return (
            <SideItem
              key={`${f}-${i}`}
              active={samePath(f, dir)}
              title={f}
              icon={<Star size={14} aria-hidden className="shrink-0" />}
              label={name}
              onClick={() => void navigate(f)}
              extra={
                <button
                  type="button"
                  aria-label={translate('samples.favorites.removeOne', { name })}
                  onClick={() => unpin(f)}
                  className="absolute right-1 top-1/2 -translate-y-1/2 opacity-0 focus-visible:opacity-100 group-hover:opacity-100"
                >
                  <X size={12} aria-hidden />
                </button>
              }
            />
          );
        })}
      </section>
      <dl className="grid grid-cols-[auto_1fr] gap-x-2 gap-y-0.5 text-[10px] text-faint [@media(max-height:640px)]:hidden">
        <dt className="font-mono">↑ ↓</dt>
        <dd>{translate('samples.keys.listen')}</dd>
        <dt className="font-mono">{translate('common.keys.Space')}</dt>
        <dd>{translate('samples.keys.play')}</dd>
        <dt className="font-mono">{translate('common.keys.Enter')}</dt>
        <dd>{translate('samples.keys.open')}</dd>
        <dt className="font-mono">⌫</dt>
        <dd>{translate('samples.keys.parent')}</dd>
        <dt className="font-mono">L</dt>
        <dd>{translate('samples.keys.loop')}</dd>
      </dl>
    </aside>
  );
}
