// The sample browser's narrowing of the folder's list: the search by name and the filter by
// kind, with the count of each kind and the list's status beside it.
import type { RefObject } from 'react';
import { translate } from '../i18n/runtime';
import { SegmentedControl } from '../ui/fields';
import { X } from '../ui/icons';
import type { KindFilter } from './list';

export type KindCounts = { audio: number; midi: number; preset: number; files: number };

export function SearchField({
  query,
  searchRef,
  onQuery,
  onClear,
}: {
  query: string;
  searchRef: RefObject<HTMLInputElement | null>;
  onQuery: (query: string) => void;
  onClear: () => void;
}) {
  return (
    <div className="relative flex items-center">
      <input
        ref={searchRef}
        type="text"
        value={query}
        spellCheck={false}
        aria-label={translate('samples.nav.search')}
        placeholder={translate('samples.nav.searchPlaceholder')}
        onChange={(e) => onQuery(e.currentTarget.value)}
        className="h-7 w-[220px] rounded-[4px] bg-sunken px-2 pr-12 text-[12px] shadow-well outline-none"
      />
      {query !== '' ? (
        <button
          type="button"
          aria-label={translate('samples.nav.clearSearch')}
          onClick={onClear}
          className="absolute right-1 text-faint"
        >
          <X size={12} aria-hidden />
        </button>
      ) : (
        <span className="pointer-events-none absolute right-2 font-mono text-[10px] text-faint">
          Ctrl F
        </span>
      )}
    </div>
  );
}

export function FilterBar({
  filter,
  setFilter,
  counts,
  status,
}: {
  filter: KindFilter;
  setFilter: (filter: KindFilter) => void;
  counts: KindCounts;
  status: string;
}) {
  return (
    <div className="flex h-10 shrink-0 items-center gap-3 px-3">
      <SegmentedControl<KindFilter>
        size="sm"
        label={translate('samples.filter.label')}
        value={filter}
        onChange={setFilter}
        options={(['all', 'audio', 'midi', 'preset'] as const).map((k) => ({
          value: k,
          label:
            k === 'all' ? (
              translate('samples.filter.all')
            ) : (
              <>
                {translate(`samples.filter.${k}`)}{' '}
                <span className={counts[k] === 0 ? 'opacity-40' : 'text-faint'}>{counts[k]}</span>
              </>
            ),
        }))}
      />
      <span className="ml-auto font-mono text-[11px] text-faint" data-testid="samples-status">
        {status}
      </span>
    </div>
  );
}
