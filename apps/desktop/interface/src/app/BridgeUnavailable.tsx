import { TriangleAlert } from '../ui/icons';
import { currentLanguage } from '../i18n/runtime';
import { LogoMark } from '../ui/brand';
import { Surface } from '../ui/containers';

// This screen must show when nothing else can work (no shell object, hence no settings and no
// commands), so it carries its two short texts itself instead of depending on the catalogue.
const TEXTS = {
  en: {
    title: 'Bridge unavailable',
    body: 'This page runs only inside the Kestrune desktop program. Open Kestrune to use it.',
  },
  fr: {
    title: 'Pont indisponible',
    body: "Cette page ne fonctionne que dans le programme Kestrune. Ouvrez Kestrune pour l'utiliser.",
  },
} as const;

export function BridgeUnavailable() {
  const t = TEXTS[currentLanguage()];
  return (
    <div
      className="bg-stage flex h-full items-center justify-center p-6"
      data-screen="bridge-unavailable"
    >
      <Surface
        variant="raised"
        className="flex w-full max-w-[420px] flex-col gap-3 p-7"
        role="alert"
      >
        <div className="flex items-center gap-3">
          <LogoMark size={28} />
          <TriangleAlert size={16} className="text-bad" aria-hidden />
        </div>
        <h1 className="type-title-lg">{t.title}</h1>
        <p className="type-small text-muted">{t.body}</p>
      </Surface>
    </div>
  );
}
