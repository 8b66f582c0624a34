// The settings record that "bootstrap", "save_settings" and the "settings" event carry.
import { defaultShortcuts } from '../shortcuts/combos';

export interface Shortcuts {
  exitFullscreen: string;
  fullscreen: string;
  mute: string;
  leave: string;
  samples: string;
  palette: string;
  display1: string;
  display2: string;
}

export interface Notifications {
  joinRequests: boolean;
  guests: boolean;
  files: boolean;
  connection: boolean;
  sessionEnd: boolean;
  updates: boolean;
}

export type NotificationCategory = keyof Notifications;

export interface Settings {
  serverUrl: string;
  audioDevice: string | null;
  bufferMode: string;
  quality: string;
  audioQuality: string;
  allowLossless: boolean;
  autoGrant: boolean;
  askControl: boolean;
  autoAccept: boolean;
  allowLoopback: boolean;
  displayIndex: number;
  startFullscreen: boolean;
  wheelZoom: boolean;
  followWindows: boolean;
  sharpening: string;
  displayMode: string;
  fps: number;
  midiInput: string;
  midiTiming: string;
  midiPort: string;
  inboxDir: string;
  launchAtStartup: boolean;
  volume: number;
  muted: boolean;
  hearingProtection: boolean;
  audioExclusive: boolean;
  maxBitrateMbps: number;
  force420: boolean;
  encoder: string;
  midiDelayMs: number;
  inboxLayout: string;
  maxFileMb: number;
  disabledFileGroups: string[];
  allowDirectDrop: boolean;
  inboxRetentionDays: number;
  downloadsDir: string;
  defaultCanControl: boolean;
  defaultCanSendFiles: boolean;
  defaultCanSendMidi: boolean;
  defaultCanDownload: boolean;
  maxGuests: number;
  overrideGraceMs: number;
  guestCursors: boolean;
  dawOnly: boolean;
  forceRelay: boolean;
  udpPortMin: number;
  udpPortMax: number;
  sampleFavorites: string[];
  sampleLastDir: string;
  previewVolume: number;
  onboardingDone: boolean;
  primaryRole: string;
  language: string;
  shortcuts: Shortcuts;
  notifications: Notifications;
  revision?: number;
}

export const defaultNotifications: Notifications = Object.freeze({
  joinRequests: true,
  guests: true,
  files: true,
  connection: true,
  sessionEnd: true,
  updates: true,
});

/**
 * Every key at its default on the platform the page runs on, onboarding counted as done, and no
 * `revision`. The shortcuts come from the one table that also parses and checks them, so a
 * default is never one the platform keeps for itself.
 */
export function factorySettings(): Settings {
  return Object.freeze({ ...factoryRecord, shortcuts: Object.freeze(defaultShortcuts()) });
}

const factoryRecord: Omit<Settings, 'shortcuts'> = Object.freeze({
  serverUrl: '',
  audioDevice: null,
  bufferMode: 'balanced',
  quality: 'auto',
  audioQuality: 'studio',
  allowLossless: true,
  autoGrant: false,
  askControl: false,
  autoAccept: true,
  allowLoopback: true,
  displayIndex: 0,
  startFullscreen: false,
  wheelZoom: true,
  followWindows: false,
  sharpening: 'light',
  displayMode: 'tabs',
  fps: 60,
  midiInput: 'auto',
  midiTiming: 'stable',
  midiPort: 'auto',
  inboxDir: '',
  launchAtStartup: false,
  volume: 1,
  muted: false,
  hearingProtection: false,
  audioExclusive: false,
  maxBitrateMbps: 0,
  force420: false,
  encoder: 'auto',
  midiDelayMs: 4,
  inboxLayout: 'guest',
  maxFileMb: 2048,
  disabledFileGroups: [],
  allowDirectDrop: true,
  inboxRetentionDays: 0,
  downloadsDir: '',
  defaultCanControl: true,
  defaultCanSendFiles: true,
  defaultCanSendMidi: true,
  defaultCanDownload: true,
  maxGuests: 4,
  overrideGraceMs: 1200,
  guestCursors: true,
  dawOnly: true,
  forceRelay: false,
  udpPortMin: 0,
  udpPortMax: 0,
  sampleFavorites: [],
  sampleLastDir: '',
  previewVolume: 0.8,
  onboardingDone: true,
  primaryRole: '',
  language: 'auto',
  notifications: defaultNotifications,
});
