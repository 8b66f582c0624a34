import type { ReactNode } from 'react';
import { translate } from '../i18n/runtime';

// A mark no catalogue text holds, put where the name goes and split on afterwards.
const SLOT = '\u0000';

/**
 * A catalogue text with a user's name in it, the name isolated in a <bdi>: a right-to-left name
 * would otherwise take the text's punctuation and neighbouring words into its own direction
 * ("Control: مرحبا" reads with the colon on the wrong side). The text itself is unchanged.
 */
export function Named({ k, name }: { k: string; name: string }): ReactNode {
  const [before, after] = translate(k, { name: SLOT }).split(SLOT);
  if (after === undefined) return before;
  return (
    <>
      {before}
      <bdi>{name}</bdi>
      {after}
    </>
  );
}
