// The session view as the desktop program writes it. Field names are the JSON member names.

export type Notice = string | { key: string; params?: Record<string, string>; text: string };

export interface IdleView {
  kind: 'idle';
}

export interface LinkStats {
  rttMs: number | null;
  lossPct: number | null;
  jitterMs: number | null;
  fps: number | null;
  videoKbps: number;
  audioKbps: number;
  audioBufferMs: number | null;
  audioUnderruns: number;
  decodeMs: number | null;
  relayed: boolean;
  audioOutputMs: number | null;
  audioOutput: 'shared' | 'lowLatency' | 'exclusive' | null;
  audioExclusiveRefused: boolean;
  midi: null | {
    timing: string | null;
    targetMs: number | null;
    latePct: number | null;
    p99LateMs: number | null;
    playMs: number | null;
    toHostMs: number | null;
    hostAudioMs: number | null;
    toGuestMs: number | null;
    bufferMs: number | null;
    outputMs: number | null;
  };
  input: null | {
    clickP50Ms: number | null;
    clickP95Ms: number | null;
    deliveryP50Ms: number | null;
    deliveryP99Ms: number | null;
    repaired: number;
    skipped: number;
  };
  picture: null | {
    videoW: number;
    videoH: number;
    shownW: number;
    shownH: number;
    scaler: '1:1' | 'area' | 'bilinear' | 'fsr';
    sharpening: 'off' | 'light' | 'strong';
  };
}

export interface Permissions {
  control: boolean;
  files: boolean;
  midi: boolean;
  download: boolean;
}

export interface HostGuest {
  pid: number;
  name: string;
  connected: boolean;
  reconnecting: boolean;
  relayed: boolean;
  stats: LinkStats | null;
  midiAt: number | null;
  permissions: Permissions;
  audio: null | {
    wanted: 'studio' | 'standard';
    sent: 'studio' | 'standard';
    limit: 'host' | 'link' | null;
  };
  videoReduced: boolean;
}

export interface HostDisplay {
  index: number;
  name: string;
  width: number;
  height: number;
  primary: boolean;
  hasDaw: boolean;
  viewers: number;
  streaming: boolean;
  isDefault: boolean;
}

export interface ReceivedFile {
  name: string;
  guest: string;
  path: string | null;
  status: 'stored' | 'failed' | 'dropped';
  reason: string | null;
  size: number | null;
  at: number;
}

export interface HostView {
  kind: 'host';
  code: string | null;
  status: 'starting' | 'live' | 'error';
  error: string | null;
  guests: HostGuest[];
  joinRequests: { guest: number; name: string }[];
  controlRequests: { pid: number; name: string }[];
  holder: number | null;
  hostOverride: boolean;
  quality: 'auto' | 'studio' | 'eco';
  video: null | {
    encoder: string;
    width: number;
    height: number;
    chroma444: boolean;
    captureFps: number | null;
    captureLatencyMs: number | null;
  };
  audio: null | {
    source: 'link' | 'loopback' | 'none';
    sampleRate: number;
    dawUnheard: boolean;
    loopbackSilent: boolean;
  };
  autoGrant: boolean;
  askControl: boolean;
  guestCursors: boolean;
  dawOnly: boolean;
  dawVisible: boolean;
  notices: Notice[];
  inbox: string;
  files: ReceivedFile[];
  midi: null | { plugin: boolean; virtualPort: boolean; port: string | null; note: string | null };
  adapter: string | null;
  displays: HostDisplay[];
  defaultDisplay: number;
}

export interface GuestDisplay {
  index: number;
  name: string;
  width: number;
  height: number;
  primary: boolean;
  x?: number;
  y?: number;
  hasDaw?: boolean;
}

export interface Transfer {
  id: number;
  name: string;
  sent: number;
  total: number;
  status: 'queued' | 'sending' | 'paused' | 'done' | 'failed' | 'cancelled';
  reason: string | null;
  existing: boolean;
}

export interface TransferBatch {
  name: string;
  files: number;
  done: number;
  existing: number;
  failed: number;
  cancelled: number;
  paused: number;
  active: number;
  bytesTotal: number;
  bytesDone: number;
  current: string[];
  failures: string[];
  ids: number[];
}

export interface HostWindow {
  id: number;
  title: string;
  process: string;
  kind: 'daw' | 'plugin';
  rect: [number, number, number, number];
}

export interface DawTrack {
  index: number;
  name: string;
  color: number;
  volume: number;
  pan: number;
  mute: boolean;
  solo: boolean;
  armed: boolean;
}

export interface DawLiveState {
  control: boolean;
  insertFile: boolean;
  playing: boolean;
  recording: boolean;
  tempo: number;
  beats: number;
  sig: [number, number];
  loopEnabled: boolean;
  selected: number | null;
  tracks: DawTrack[];
}

export interface GuestView {
  kind: 'guest';
  code: string;
  status: 'connecting' | 'waiting' | 'joining' | 'connected' | 'ended';
  reconnecting: boolean;
  hostName: string | null;
  me: number | null;
  controlling: boolean;
  holder: number | null;
  holderName: string | null;
  hostOverride: boolean;
  canRequestControl: boolean;
  coControl: boolean;
  audioQuality: 'studio' | 'standard';
  audioReceived: string | null;
  audioLimit: 'host' | 'link' | null;
  audioRate: number | null;
  bufferMode: 'stable' | 'balanced' | 'reactive';
  midiTiming: 'tight' | 'stable';
  relayed: boolean;
  stats: LinkStats | null;
  endedReason: Notice | null;
  notice: Notice | null;
  dawHidden: boolean;
  fullscreen: boolean;
  displays: GuestDisplay[];
  displayIndex: number;
  multiDisplay: boolean;
  displayMode: 'tabs' | 'windows';
  liveDisplays: number[];
  unavailableDisplays: number[];
  guestMonitors: number;
  daw: string | null;
  canSendFiles: boolean;
  canSendMidi: boolean;
  transfers: Transfer[];
  batches: TransferBatch[];
  skipped: string[];
  midiInput: string | null;
  windows: HostWindow[];
  zoomedWindow: number | null;
  viewZoom: number;
  dropTarget: [number, number] | null;
  live: DawLiveState | null;
}

export type SessionView = IdleView | HostView | GuestView;

export const IDLE_VIEW: IdleView = Object.freeze({ kind: 'idle' }) as IdleView;

/** The account as the shell hands it over. */
export interface Account {
  id: string;
  email: string;
  displayName: string;
}

export interface FullPayload {
  seq: number;
  view: SessionView;
}

export interface PatchPayload {
  seq: number;
  base: number;
  patch: unknown;
}
