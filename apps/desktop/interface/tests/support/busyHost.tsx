import { memo } from 'react';
import { sameViewFields } from '../../src/store/session';
import type { HostGuest, HostView, LinkStats, SessionView } from '../../src/types/view';
import { linkStats } from './views';

function stats(i: number): LinkStats {
  return { ...linkStats, rttMs: 20 + i, lossPct: 0.1 * i, audioUnderruns: i };
}

/** A host view as busy as a session gets: eight guests with statistics, 30 files, 5 notices. */
export function busyHostView(): HostView {
  const guests: HostGuest[] = Array.from({ length: 8 }, (_, i) => ({
    pid: i + 1,
    name: `Guest ${i + 1}`,
    connected: true,
    reconnecting: false,
    relayed: i % 3 === 0,
    stats: stats(i),
    midiAt: 1765000000000 + i,
    permissions: { control: true, files: true, midi: true, download: i % 2 === 0 },
    audio: { wanted: 'studio', sent: 'studio', limit: null },
    videoReduced: false,
  }));
  return {
    kind: 'host',
    code: 'DN2-24S',
    status: 'live',
    error: null,
    guests,
    joinRequests: [],
    controlRequests: [],
    holder: 1,
    hostOverride: false,
    quality: 'auto',
    video: {
      encoder: 'hevc_nvenc',
      width: 2560,
      height: 1440,
      chroma444: true,
      captureFps: 60,
      captureLatencyMs: 9,
    },
    audio: { source: 'link', sampleRate: 48000, dawUnheard: false, loopbackSilent: false },
    autoGrant: false,
    askControl: false,
    guestCursors: true,
    dawOnly: true,
    dawVisible: true,
    notices: Array.from({ length: 5 }, (_, i) => ({
      key: 'backend.notice.banned',
      params: { name: `N${i}` },
      text: `N${i} is excluded until the end of the session.`,
    })),
    inbox: 'C:\\Users\\demo\\Documents\\Kestrune\\Inbox',
    files: Array.from({ length: 30 }, (_, i) => ({
      name: `Loop ${i}.wav`,
      guest: `Guest ${(i % 8) + 1}`,
      path: `C:\\Inbox\\Loop ${i}.wav`,
      status: 'stored' as const,
      reason: null,
      size: 4_200_000 + i,
      at: 1765000000000 + i,
    })),
    midi: { plugin: true, virtualPort: false, port: null, note: null },
    adapter: 'Bitwig Studio',
    displays: [0, 1].map((index) => ({
      index,
      name: `Display ${index + 1}`,
      width: 2560,
      height: 1440,
      primary: index === 0,
      hasDaw: index === 0,
      viewers: 4,
      streaming: true,
      isDefault: index === 0,
    })),
    defaultDisplay: 0,
  };
}

/** The statistics patch the native side sends most often: one guest's numbers. */
export function statsPatch(n: number): unknown {
  return {
    guests: {
      '@': { [String(n % 8)]: { stats: { rttMs: 20 + (n % 50), jitterMs: 1 + (n % 7) / 10 } } },
    },
  };
}

export const renders: Record<string, number> = {
  guests: 0,
  files: 0,
  signal: 0,
  invite: 0,
  notices: 0,
};

type P = { s: SessionView };
const host = (s: SessionView) => s as HostView;

const GuestsPanel = memo(
  function GuestsPanel({ s }: P) {
    renders.guests!++;
    return (
      <ul>
        {host(s).guests.map((g) => (
          <li key={g.pid}>
            {g.name} {g.stats?.rttMs} ms
          </li>
        ))}
      </ul>
    );
  },
  sameViewFields<P>(['guests', 'holder']),
);

const FilesPanel = memo(
  function FilesPanel({ s }: P) {
    renders.files!++;
    return (
      <ul>
        {host(s).files.map((f) => (
          <li key={f.at}>{f.name}</li>
        ))}
      </ul>
    );
  },
  sameViewFields<P>(['files', 'inbox']),
);

const SignalPanel = memo(
  function SignalPanel({ s }: P) {
    renders.signal!++;
    return <p>{host(s).video?.encoder}</p>;
  },
  sameViewFields<P>(['video', 'audio', 'adapter']),
);

const InvitePanel = memo(
  function InvitePanel({ s }: P) {
    renders.invite!++;
    return <p>{host(s).code}</p>;
  },
  sameViewFields<P>(['code', 'status']),
);

const NoticesPanel = memo(
  function NoticesPanel({ s }: P) {
    renders.notices!++;
    return <p>{host(s).notices.length}</p>;
  },
  sameViewFields<P>(['notices']),
);

export function BusyHostScreen({ view }: { view: SessionView }) {
  return (
    <div>
      <InvitePanel s={view} />
      <GuestsPanel s={view} />
      <SignalPanel s={view} />
      <FilesPanel s={view} />
      <NoticesPanel s={view} />
    </div>
  );
}
