// The catalogue names the parts of Windows a user meets (Explorer, starting with Windows, its
// sound stack, its elevation helper). On Linux these texts stand in for them, in both languages,
// so that every such wording is decided here and nowhere else.
import type { Language } from './runtime';

export type Platform = 'windows' | 'linux';

/** The platform the page runs on, read from the web view's user agent. */
export function detectPlatform(userAgent: string): Platform {
  // WebKitGTK and chromium on Linux say "X11; Linux"; the Windows web view says "Windows NT".
  return /\b(X11|Linux)\b/.test(userAgent) ? 'linux' : 'windows';
}

export const linuxTexts: Readonly<Record<Language, Readonly<Record<string, string>>>> = {
  en: {
    'wire.powershell': 'pkexec not found: {error}',
    'shortcuts.errors.reserved': 'Combination reserved by the system or AltGr.',
    'host.signal.dawUnheard':
      'The DAW does not play through the sound server: route it through PulseAudio or PipeWire, or install the Kestrune Vido plugin (Settings › Advanced).',
    'host.received.reveal': 'Show in the file manager',
    'settings.folder.openInExplorer': 'Open in the file manager',
    'settings.general.launchAtStartup': 'Start when you log in',
  },
  fr: {
    'wire.powershell': 'pkexec introuvable : {error}',
    'shortcuts.errors.reserved': 'Combinaison réservée par le système ou AltGr.',
    'host.signal.dawUnheard':
      'Le DAW ne joue pas par le serveur de son : faites-le passer par PulseAudio ou PipeWire, ou installez le plugin Kestrune Vido (Réglages › Avancé).',
    'host.received.reveal': 'Afficher dans le gestionnaire de fichiers',
    'settings.folder.openInExplorer': 'Ouvrir dans le gestionnaire de fichiers',
    'settings.general.launchAtStartup': "Lancer à l'ouverture de session",
  },
};
