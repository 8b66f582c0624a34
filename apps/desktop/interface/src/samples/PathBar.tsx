// The sample browser's way around the folders: back through the history, up to the parent,
// any folder of the path, and the pin that makes the current folder a favourite.
import { IconButton } from '../ui/Button';
import { translate } from '../i18n/runtime';
import { cx } from '../ui/cx';
import { ArrowLeft, ArrowUp, Star } from '../ui/icons';
import { parentPath, pathCrumbs, shownCrumbs } from './paths';

export function PathBar({
  history,
  dir,
  goBack,
  goParent,
  navigate,
  pinned,
  togglePin,
}: {
  history: string[];
  dir: string | null;
  goBack: () => void;
  goParent: () => void;
  navigate: (target: string) => Promise<unknown>;
  pinned: boolean;
  togglePin: () => void;
}) {
  const crumbs = dir ? shownCrumbs(pathCrumbs(dir)) : [];
  return (
    <>
      <IconButton
        label={translate('samples.nav.back')}
        disabled={history.length === 0}
        onClick={goBack}
      >
        <ArrowLeft size={14} aria-hidden />
      </IconButton>
      <IconButton
        label={translate('samples.nav.parent')}
        disabled={dir === null || parentPath(dir) === null}
        onClick={goParent}
      >
        <ArrowUp size={14} aria-hidden />
      </IconButton>
      <nav
        aria-label={translate('samples.nav.path')}
        className="flex min-w-0 flex-1 items-center gap-1 rounded-[4px] bg-sunken px-2 py-1 text-[12px] shadow-well"
      >
        {crumbs.map((c, i) => (
          <span key={i} className="flex min-w-0 items-center gap-1">
            {i > 0 && <span className="text-faint">/</span>}
            {c === null ? (
              <span className="text-faint">…</span>
            ) : (
              <button
                type="button"
                title={c.path}
                onClick={() => void navigate(c.path)}
                className={cx(
                  'truncate',
                  i === crumbs.length - 1 ? 'font-medium text-fg' : 'text-muted',
                )}
              >
                {c.label}
              </button>
            )}
          </span>
        ))}
        <span className="flex-1" />
        <button
          type="button"
          aria-label={translate(pinned ? 'samples.favorites.remove' : 'samples.favorites.pin')}
          aria-pressed={pinned}
          onClick={togglePin}
          className={pinned ? 'text-accent' : 'text-faint'}
        >
          <Star size={14} aria-hidden fill={pinned ? 'currentColor' : 'none'} />
        </button>
      </nav>
    </>
  );
}
