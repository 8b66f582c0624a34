// Session views for the tests, built on the views the simulation starts its sessions from, so
// that a field added to a view is added once.
import { joiningGuestView, startingHostView } from '../../src/simulated/views';
import type { GuestView, HostGuest, HostView, LinkStats } from '../../src/types/view';
import healthyLink from './linkStats.json';

/** A healthy link's numbers; the browser flows read the same file. */
export const linkStats = healthyLink as LinkStats;

/** A live hosted session with nobody in it yet. */
export function hostView(over: Partial<HostView> = {}): HostView {
  return startingHostView({ code: 'DN2-24S', status: 'live', inbox: 'C:\\Inbox', ...over });
}

export function hostGuest(pid: number, name: string, connected = true): HostGuest {
  return {
    pid,
    name,
    connected,
    reconnecting: false,
    relayed: false,
    stats: null,
    midiAt: null,
    permissions: { control: true, files: true, midi: true, download: true },
    audio: null,
    videoReduced: false,
  };
}

/** A guest connected to Léa's session, not in control, before any DAW or audio detail. */
export function connectedGuestView(over: Partial<GuestView> = {}): GuestView {
  return joiningGuestView('KX7-42P', { status: 'connected', hostName: 'Léa', me: 2, ...over });
}
