// The simulated back end: answers the desktop program's commands from memory and plays out host
// and guest sessions with timers, for the dev server and the tests. Never in the shipped build.
import type { Backend, Handler, Unsubscribe } from '../bridge/backend';
import { normaliseShortcuts } from '../shortcuts/combos';
import { defaultNotifications, factorySettings, type Settings } from '../types/settings';
import type {
  Account,
  GuestView,
  HostGuest,
  HostView,
  LinkStats,
  SessionView,
  Transfer,
  TransferBatch,
} from '../types/view';
import { IDLE_VIEW } from '../types/view';
import { baseName, demoMachine } from './demoMachine';
import { isAcceptedFile, SimulatedSampleLibrary } from './samples';
import { joiningGuestView, startingHostView } from './views';

type Failure = { code: string; message: string };
const fail = (code: string, message: string): Failure => ({ code, message });

export const DEMO_PASSWORD = 'kestrune-demo';
export const RESET_TOKEN = 'demo-reset-token';
export const TAKEN_EMAIL = 'deja.pris@kestrune.dev';
const DEMO_ACCOUNT: Account = { id: 'u-demo', email: 'demo@kestrune.dev', displayName: 'Camille' };

export interface SimulatedOptions {
  signedIn?: boolean;
  delay?: number;
  autoAccept?: boolean;
  waitingRoom?: boolean;
  audioLimit?: 'host' | 'link' | null;
  drop?: 'back' | 'lost' | null;
  /** The waiting room and a drop last until `release()` rather than a set time. */
  holdStates?: boolean;
  /** Device, port, encoder and folder lists answer at `releaseLists()` only, as on a slow machine. */
  holdLists?: boolean;
  firstRun?: boolean;
  netFiltered?: boolean;
  emptyHistory?: boolean;
  reset?: string | null;
  displays?: number;
  language?: string;
  update?: string | null;
  now?: number;
}

function stats(rtt = 18): LinkStats {
  return {
    rttMs: rtt,
    lossPct: 0.1,
    jitterMs: 2.1,
    fps: 60,
    videoKbps: 14000,
    audioKbps: 1411,
    audioBufferMs: 24,
    audioUnderruns: 0,
    decodeMs: 3.2,
    relayed: false,
    audioOutputMs: 10,
    audioOutput: 'shared',
    audioExclusiveRefused: false,
    midi: null,
    input: null,
    // A 1440p host picture shown in a smaller window, so the details card has sizes to show.
    picture: {
      videoW: 2560,
      videoH: 1440,
      shownW: 1920,
      shownH: 1080,
      scaler: 'area',
      sharpening: 'off',
    },
  };
}

/** The audio level pulse of a running guest session, t in seconds. */
export function simulatedLevel(t: number): { peak: [number, number]; rms: [number, number] } {
  const u = 2 * t - Math.floor(2 * t);
  const d = Math.exp(-9 * u);
  const r = 0.18 + 0.06 * Math.sin(1.3 * t);
  const left = Math.min(1, 0.25 + 0.55 * d + 0.5 * r);
  const right = Math.min(1, 0.22 + 0.5 * d + 0.6 * r + 0.03 * Math.sin(7 * t));
  return { peak: [left, right], rms: [0.55 * left, 0.55 * right] };
}

const HELD_LISTS = new Set(['diagnostics', 'midi_ports', 'video_encoders', 'default_paths']);

export class SimulatedBackend implements Backend {
  listeners = new Map<string, Set<Handler>>();
  session: SessionView = IDLE_VIEW;
  settings: Settings;
  user: Account | null;
  history: {
    sessions: { code: string; hostName: string | null; daw: string | null; at: number }[];
    guests: { name: string; at: number }[];
  };
  password = DEMO_PASSWORD;
  pendingReset: string | null;
  resetRequests: string[] = [];
  delay: number;
  multiDisplay: boolean;
  defaultDisplay = 0;
  guestDisplays = new Map<number, number[]>();
  guestWaitingRoom: boolean;
  guestAudioLimit: 'host' | 'link' | null;
  dropAfterJoin: 'back' | 'lost' | null;
  holdStates: boolean;
  holdLists: boolean;
  private heldLists: (() => void)[] = [];
  // The steps that end a held state, oldest first.
  private held: (() => void)[] = [];
  netFiltered: boolean;
  holdBatches = false;
  fixedLevel: { peak: [number, number]; rms: [number, number] } | null = null;
  update: { version: string; notes: string | null } | null;
  appFocused = false;
  notifications: { category: string; title: string; body: string; shown: boolean }[] = [];
  actions: string[] = [];
  drags: string[][] = [];
  revealed: string[] = [];
  opened: string[] = [];
  levelsSent = 0;
  updating = false;
  integrations = [
    {
      id: 'plugin',
      name: 'Kestrune Vido + MIDI',
      detected: true,
      status: 'missing',
      path: demoMachine().pluginFolder,
      hint: 'Rescannez les plugins, puis placez « Kestrune Vido » sur le master (et « Kestrune MIDI » avant un instrument).',
      system: false,
    },
    {
      id: 'bitwig',
      name: 'Bitwig Studio',
      detected: true,
      status: 'outdated',
      path: demoMachine().join(demoMachine().home, 'Documents', 'Bitwig Studio', 'Extensions'),
      hint: 'Réglages > Contrôleurs > Ajouter > Kestrune > Kestrune Bridge.',
      system: false,
    },
    {
      id: 'ableton',
      name: 'Ableton Live',
      detected: false,
      status: 'missing',
      path: demoMachine().join(
        demoMachine().home,
        'Documents',
        'Ableton',
        'User Library',
        'Remote Scripts',
      ),
      hint: 'Réglages > Vido, Tempo & MIDI > Surface de contrôle : Kestrune (entrée/sortie : aucune). Insertion directe de samples : Live 12+.',
      system: false,
    },
    {
      id: 'fl',
      name: 'FL Studio',
      detected: false,
      status: 'missing',
      path: demoMachine().join(
        demoMachine().home,
        'Documents',
        'Image-Line',
        'FL Studio',
        'Settings',
        'Hardware',
      ),
      hint: 'Options > MIDI : port « Kestrune » en entrée ET sortie, même numéro de port, type « Kestrune ».',
      system: false,
    },
  ];
  samples = new SimulatedSampleLibrary();
  private levelTimer: ReturnType<typeof setInterval> | null = null;
  private levelStart = 0;
  private nextTransferId = 1;

  constructor(o: SimulatedOptions = {}) {
    const now = o.now ?? Date.now();
    this.delay = o.delay ?? 400;
    this.settings = {
      ...factorySettings(),
      serverUrl: 'http://127.0.0.1:8080',
      autoAccept: o.autoAccept ?? factorySettings().autoAccept,
      onboardingDone: !o.firstRun,
      primaryRole: o.firstRun ? '' : factorySettings().primaryRole,
      language: o.language ?? 'auto',
    };
    this.user = o.signedIn ? { ...DEMO_ACCOUNT } : null;
    this.history = o.emptyHistory
      ? { sessions: [], guests: [] }
      : {
          sessions: [
            { code: 'KX7-42P', hostName: 'Léa', daw: 'Bitwig Studio', at: now - 3 * 3_600_000 },
            { code: 'MB4-91Q', hostName: 'Nour', daw: 'Ableton Live', at: now - 26 * 3_600_000 },
            { code: 'ZT2-08R', hostName: null, daw: null, at: now - 4 * 86_400_000 },
          ],
          guests: [
            { name: 'Sacha', at: now - 2 * 3_600_000 },
            { name: 'Inès', at: now - 30 * 3_600_000 },
            { name: 'Hugo', at: now - 5 * 86_400_000 },
          ],
        };
    this.pendingReset = o.reset ?? null;
    this.multiDisplay = (o.displays ?? 1) >= 2;
    this.guestWaitingRoom = o.waitingRoom ?? false;
    this.guestAudioLimit = o.audioLimit ?? null;
    this.dropAfterJoin = o.drop ?? null;
    this.holdStates = o.holdStates ?? false;
    this.holdLists = o.holdLists ?? false;
    this.netFiltered = o.netFiltered ?? false;
    this.update = o.update ? { version: o.update, notes: 'Corrections et améliorations.' } : null;
  }

  listen(event: string, handler: Handler): Promise<Unsubscribe> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => set!.delete(handler));
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  /** Waits `t` nominal milliseconds scaled by the latency switch. */
  private after(t: number, step: () => void): void {
    setTimeout(step, (t * this.delay) / 400);
  }

  // A state that a slow driver must be able to see: it ends at `release()` when states are
  // held, else after its time.
  private endHeld(t: number, step: () => void): void {
    if (this.holdStates) this.held.push(step);
    else this.after(t, step);
  }

  /** Ends the oldest held state; false when none is held. */
  release(): boolean {
    const step = this.held.shift();
    step?.();
    return step !== undefined;
  }

  /** Answers every held list request; the number answered. */
  releaseLists(): number {
    const held = this.heldLists.splice(0);
    for (const answer of held) answer();
    return held.length;
  }

  invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const answer = () => {
        try {
          resolve(this.handle(command, args));
        } catch (e) {
          reject(e);
        }
      };
      if (this.holdLists && HELD_LISTS.has(command)) {
        this.heldLists.push(answer);
        return;
      }
      const wait =
        command === 'diagnostics'
          ? this.delay
          : command === 'network_check'
            ? 2 * this.delay
            : command === 'samples_list'
              ? 15
              : command === 'samples_meta'
                ? 25
                : 0;
      setTimeout(answer, wait);
    });
  }

  setSession(view: SessionView): void {
    if (view.kind === 'host' && this.multiDisplay) view = this.withDisplays(view);
    this.session = view;
    this.emit('session', view);
    this.updateLevels();
  }

  private withDisplays(view: HostView): HostView {
    const names = ['Écran principal', 'Écran secondaire'];
    const displays = names.map((name, index) => {
      const viewers = view.guests.filter(
        (g) =>
          g.connected && (this.guestDisplays.get(g.pid) ?? [this.defaultDisplay]).includes(index),
      ).length;
      return {
        index,
        name,
        width: index ? 1920 : 2560,
        height: index ? 1080 : 1440,
        primary: index === 0,
        hasDaw: index === 0,
        viewers,
        streaming: viewers > 0,
        isDefault: index === this.defaultDisplay,
      };
    });
    return { ...view, displays, defaultDisplay: this.defaultDisplay };
  }

  private levelsWanted(): boolean {
    const v = this.session;
    return v.kind === 'guest' && v.status === 'connected' && !v.reconnecting && !v.fullscreen;
  }

  private updateLevels(): void {
    if (this.levelsWanted()) {
      if (this.levelTimer !== null) return;
      this.levelStart = Date.now();
      this.levelTimer = setInterval(() => {
        this.levelsSent++;
        this.emit(
          'audio-level',
          this.fixedLevel ?? simulatedLevel((Date.now() - this.levelStart) / 1000),
        );
      }, 50);
    } else if (this.levelTimer !== null) {
      clearInterval(this.levelTimer);
      this.levelTimer = null;
      this.levelsSent++;
      this.emit('audio-level', { peak: [0, 0], rms: [0, 0] });
    }
  }

  private saveSettingsRecord(next: Settings): Settings {
    this.settings = {
      ...factorySettings(),
      ...next,
      shortcuts: normaliseShortcuts(next.shortcuts as never),
      notifications: { ...defaultNotifications, ...(next.notifications ?? {}) },
    };
    this.emit('settings', this.settings);
    return this.settings;
  }

  private host(): HostView {
    if (this.session.kind !== 'host') throw fail('no_session', 'Aucune session hôte.');
    return this.session;
  }

  private guest(): GuestView {
    if (this.session.kind !== 'guest') throw fail('no_session', 'Aucune session invitée.');
    return this.session;
  }

  private needUser(): Account {
    if (!this.user) throw fail('unauthorized', "Connectez-vous d'abord.");
    return this.user;
  }

  private handle(command: string, a: Record<string, unknown>): unknown {
    switch (command) {
      case 'bootstrap':
        return {
          version: '0.1.0',
          settings: this.settings,
          user: this.user,
          session: this.session,
          pendingJoin: null,
          pendingReset: this.pendingReset,
          offline: false,
        };
      case 'save_settings':
        return this.applySettings(a.settings as Settings);
      case 'session_resync':
        return null;
      case 'dismiss_session':
        this.setSession(IDLE_VIEW);
        return null;
      case 'notify': {
        const category = String(a.category);
        const on =
          (this.settings.notifications as unknown as Record<string, boolean>)[category] === true;
        const shown = !this.appFocused && on;
        this.notifications.push({ category, title: String(a.title), body: String(a.body), shown });
        return shown;
      }
      case 'app_action':
        return this.appAction(String(a.action));
      case 'login': {
        if (a.password !== this.password)
          throw fail('invalid_credentials', 'E-mail ou mot de passe incorrect.');
        this.user = { ...DEMO_ACCOUNT, email: String(a.email) };
        return this.user;
      }
      case 'register':
        if (String(a.password ?? '').length < 8)
          throw fail('weak_password', 'Le mot de passe doit contenir au moins 8 caractères.');
        this.user = {
          id: 'u-' + Date.now(),
          email: String(a.email),
          displayName: String(a.displayName),
        };
        this.password = String(a.password);
        return this.user;
      case 'logout':
        this.user = null;
        return null;
      case 'forgot_password':
        this.resetRequests.push(String(a.email).trim().toLowerCase());
        return null;
      case 'reset_password':
        if (a.token !== RESET_TOKEN)
          throw fail('invalid_reset_token', 'Lien invalide ou expiré. Demandez un nouveau lien.');
        if (String(a.password ?? '').length < 8)
          throw fail('weak_password', 'Le mot de passe doit contenir au moins 8 caractères.');
        this.password = String(a.password);
        this.user = null;
        this.pendingReset = null;
        return null;
      case 'change_email': {
        const user = this.needUser();
        const email = String(a.newEmail ?? '');
        if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email))
          throw fail('invalid_email', 'Adresse e-mail invalide.');
        if (a.password !== this.password) throw fail('wrong_password', 'Mot de passe incorrect.');
        if (email === user.email) throw fail('same_email', "C'est déjà l'adresse du compte.");
        if (email === TAKEN_EMAIL)
          throw fail('email_taken', 'Cette adresse e-mail est déjà utilisée.');
        this.user = { ...user, email };
        return this.user;
      }
      case 'change_password':
        this.needUser();
        if (String(a.newPassword ?? '').length < 8)
          throw fail('weak_password', 'Le mot de passe doit contenir au moins 8 caractères.');
        if (a.currentPassword !== this.password)
          throw fail('wrong_password', 'Mot de passe incorrect.');
        this.password = String(a.newPassword);
        return null;
      case 'delete_account':
        this.needUser();
        if (this.session.kind !== 'idle')
          throw fail('busy', 'Quittez la session avant de supprimer le compte.');
        if (a.password !== this.password) throw fail('wrong_password', 'Mot de passe incorrect.');
        this.user = null;
        return null;
      case 'refresh_me':
        return this.needUser();
      case 'history_get':
        return this.history;
      case 'history_clear':
        this.history = { sessions: [], guests: [] };
        return this.history;
      case 'default_paths':
        return {
          inbox: demoMachine().inbox,
          downloads: demoMachine().downloads,
          logs: demoMachine().logs,
        };
      case 'video_encoders':
        // A Linux machine with an NVIDIA card but without its driver, as Debian's FFmpeg sees it.
        return {
          encoders: [
            {
              name: 'hevc_nvenc',
              setting: 'hevc_nvenc',
              software: false,
              absent: 'Cannot load libcuda.so.1',
            },
            {
              name: 'hevc_qsv',
              setting: 'hevc_qsv',
              software: false,
              absent: 'Generic error in an external library',
            },
            { name: 'hevc_vaapi', setting: 'hevc_vaapi', software: false },
            { name: 'libx264', setting: 'libopenh264', software: true },
          ],
        };
      case 'midi_ports':
        return { inputs: demoMachine().midiInputs, outputs: demoMachine().midiOutputs };
      case 'diagnostics':
        return this.diagnostics();
      case 'network_check':
        return this.networkCheck();
      case 'export_report':
        return demoMachine().report;
      case 'open_path':
        return null;
      case 'reveal_path':
        this.revealed.push(String(a.path));
        return null;
      case 'open_legal':
        this.opened.push(`${a.page}:${a.lang}`);
        return null;
      case 'pick_files':
        return [
          demoMachine().join(demoMachine().home, 'Music', 'Loops', 'Groove 01 97 bpm Cm.wav'),
        ];
      case 'pick_folder':
        return demoMachine().join(demoMachine().home, 'Music', 'Kits');
      case 'start_file_drag':
        this.drags.push((a.paths as string[]) ?? []);
        return 'dropped';
      case 'integrations_status':
        return this.integrations.map((r) => ({ ...r }));
      case 'integrations_install': {
        const row = this.integrations.find((r) => r.id === a.id);
        if (!row) throw fail('install', `Intégration inconnue : ${String(a.id)}`);
        row.status = 'installed';
        return { ...row };
      }
      case 'integrations_install_system': {
        const row = this.integrations[0]!;
        row.status = 'installed';
        row.system = true;
        return { ...row };
      }
      case 'update_check':
        return this.update;
      case 'update_install':
        this.updating = true;
        return null;
      case 'samples_places':
        return this.samples.places();
      case 'samples_list':
        return this.samples.list(String(a.dir));
      case 'samples_meta':
        return this.samples.meta((a.paths as string[]) ?? []);
      case 'samples_midi':
        return this.samples.midi(String(a.path));
      case 'preview_play':
        this.samples.calls.push({ command, args: a });
        return this.samples.play(String(a.path), Number(a.from ?? 0), a.looping === true);
      case 'preview_state':
        return this.samples.state();
      case 'preview_stop':
        this.samples.calls.push({ command, args: a });
        this.samples.stop();
        return null;
      case 'preview_seek':
        this.samples.calls.push({ command, args: a });
        this.samples.seek(Number(a.fraction));
        return null;
      case 'preview_loop':
        this.samples.calls.push({ command, args: a });
        this.samples.preview = { ...this.samples.preview, looping: a.value === true };
        return null;
      case 'preview_volume':
        this.samples.calls.push({ command, args: a });
        this.samples.preview = {
          ...this.samples.preview,
          volume: Math.min(1, Math.max(0, Number(a.v))),
        };
        return null;
    }
    if (command.startsWith('host_')) return this.hostCommand(command, a);
    if (command.startsWith('guest_')) return this.guestCommand(command, a);
    throw fail('unknown', 'commande inconnue ' + command);
  }

  private applySettings(next: Settings): Settings {
    const saved = this.saveSettingsRecord(next);
    if (this.session.kind === 'host') this.setSession({ ...this.session, dawOnly: saved.dawOnly });
    else if (this.session.kind === 'guest')
      this.setSession({
        ...this.session,
        audioQuality: saved.audioQuality === 'standard' ? 'standard' : 'studio',
      });
    return saved;
  }

  private appAction(action: string): null {
    this.actions.push(action);
    const v = this.session;
    if (action === 'mute') {
      this.saveSettingsRecord({ ...this.settings, muted: !this.settings.muted });
    } else if (action === 'display1' || action === 'display2') {
      if (v.kind === 'guest' && v.status === 'connected')
        this.setSession({ ...v, displayIndex: action === 'display1' ? 0 : 1 });
    } else if (action === 'fullscreen') {
      if (v.kind === 'guest') this.setSession({ ...v, fullscreen: !v.fullscreen });
    } else if (action === 'exitFullscreen') {
      if (v.kind === 'guest' && v.fullscreen) this.setSession({ ...v, fullscreen: false });
    } else {
      if (v.kind === 'guest' && v.fullscreen) this.setSession({ ...v, fullscreen: false });
      this.emit('shortcut', action);
    }
    return null;
  }

  private diagnostics() {
    return {
      checks: [
        {
          id: 'daw',
          label: 'DAW detected',
          status: 'ok',
          detail: 'Bitwig Studio',
          detailText: 'Bitwig Studio',
        },
        {
          id: 'link',
          label: 'Kestrune Vido plugin',
          status: 'ok',
          detail: "Not required: the DAW's sound is captured directly.",
          detailText: {
            key: 'backend.check.linkMissing',
            text: "Not required: the DAW's sound is captured directly.",
          },
        },
        {
          id: 'encoder',
          label: 'Video encoder',
          status: 'ok',
          detail: 'hevc_nvenc (Hevc 4:4:4)',
          detailText: 'hevc_nvenc (Hevc 4:4:4)',
        },
        {
          id: 'audio',
          label: 'Audio output',
          status: 'ok',
          detail: '2 device(s)',
          detailText: { key: 'backend.check.outputs', params: { count: '2' }, text: '2 device(s)' },
        },
      ],
      daw: 'Bitwig Studio',
      audioOutputs: demoMachine().audioOutputs,
      displays: [
        { index: 0, width: 2560, height: 1440, name: 'Écran principal', primary: true },
        ...(this.multiDisplay
          ? [{ index: 1, width: 1920, height: 1080, name: 'Écran secondaire', primary: false }]
          : []),
      ],
    };
  }

  private networkCheck() {
    const row = (
      id: string,
      label: string,
      status: string,
      key: string,
      text: string,
      params?: Record<string, string>,
    ) => ({
      id,
      label,
      status,
      detail: text,
      detailText: params
        ? { key: 'backend.net.' + key, params, text }
        : { key: 'backend.net.' + key, text },
    });
    return [
      row('server', 'Server', 'ok', 'serverOk', 'Reachable · 42 ms', { ms: '42' }),
      this.netFiltered
        ? row(
            'stun',
            'Direct connection',
            'warn',
            'stunRelay',
            'UDP filtered. Sessions will go through the relay.',
          )
        : row('stun', 'Direct connection', 'ok', 'stunOk', 'Public address obtained (STUN).'),
      row('turn', 'Relay', 'ok', 'turnOk', 'Available (TURN).'),
    ];
  }

  // Host session --------------------------------------------------------------------------------

  private admit(name: string): void {
    const h = this.host();
    this.history.guests = [
      { name, at: Date.now() },
      ...this.history.guests.filter(
        (g) => g.name.trim().toLowerCase() !== name.trim().toLowerCase(),
      ),
    ].slice(0, 20);
    const pid = h.guests.length + 1;
    const s = this.settings;
    this.guestDisplays.set(pid, h.guests.length === 0 ? [0, 1] : [this.defaultDisplay]);
    const guest: HostGuest = {
      pid,
      name,
      connected: false,
      reconnecting: false,
      relayed: false,
      stats: null,
      midiAt: null,
      permissions: {
        control: s.defaultCanControl,
        files: s.defaultCanSendFiles,
        midi: s.defaultCanSendMidi,
        download: s.defaultCanDownload,
      },
      audio: { wanted: 'studio', sent: 'studio', limit: null },
      videoReduced: false,
    };
    this.setSession({ ...h, guests: [...h.guests, guest] });
    this.after(600, () => {
      if (this.session.kind !== 'host') return;
      const v = this.session;
      const guests = v.guests.map((g) =>
        g.pid === pid ? { ...g, connected: true, stats: stats(24) } : g,
      );
      this.setSession({ ...v, guests, holder: guest.permissions.control ? pid : v.holder });
    });
    this.after(1400, () => {
      if (this.session.kind !== 'host') return;
      const v = this.session;
      const guests = v.guests.map((g) => (g.pid === pid ? { ...g, midiAt: Date.now() } : g));
      const file = {
        name: 'Groove 07 112 bpm Am.wav',
        guest: name,
        path: demoMachine().join(v.inbox, name, 'Groove 07 112 bpm Am.wav'),
        status: 'stored' as const,
        reason: null,
        size: 4_200_000,
        at: Date.now(),
      };
      this.setSession({ ...v, guests, files: [...v.files, file].slice(-30) });
    });
  }

  private hostCommand(command: string, a: Record<string, unknown>): unknown {
    if (command === 'host_start') {
      this.needUser();
      if (this.session.kind !== 'idle') throw fail('busy', 'Une session est déjà en cours.');
      const s = this.settings;
      this.defaultDisplay = s.displayIndex;
      this.setSession(
        startingHostView({
          quality: (['auto', 'studio', 'eco'].includes(s.quality)
            ? s.quality
            : 'auto') as HostView['quality'],
          autoGrant: s.autoGrant,
          askControl: s.askControl,
          guestCursors: s.guestCursors,
          dawOnly: s.dawOnly,
          inbox: demoMachine().inbox,
          midi: { plugin: true, virtualPort: false, port: null, note: null },
          adapter: 'Bitwig Studio',
          defaultDisplay: this.defaultDisplay,
        }),
      );
      this.after(300, () => {
        if (this.session.kind !== 'host') return;
        this.setSession({
          ...this.session,
          code: 'DN2-24S',
          status: 'live',
          video: {
            encoder: 'hevc_nvenc',
            width: 2560,
            height: 1440,
            chroma444: true,
            captureFps: 60,
            captureLatencyMs: 9,
          },
          audio: { source: 'link', sampleRate: 48000, dawUnheard: false, loopbackSilent: false },
        });
      });
      this.after(1500, () => {
        if (this.session.kind !== 'host') return;
        if (this.settings.autoAccept) this.admit('Sacha');
        else
          this.setSession({
            ...this.session,
            joinRequests: [...this.session.joinRequests, { guest: 7, name: 'Sacha' }],
          });
      });
      return null;
    }
    const h = this.host();
    switch (command) {
      case 'host_stop':
        this.setSession(IDLE_VIEW);
        return null;
      case 'host_accept': {
        const req = h.joinRequests.find((r) => r.guest === a.guest);
        this.setSession({ ...h, joinRequests: h.joinRequests.filter((r) => r.guest !== a.guest) });
        this.admit(req?.name ?? 'Guest');
        return null;
      }
      case 'host_reject':
        this.setSession({ ...h, joinRequests: h.joinRequests.filter((r) => r.guest !== a.guest) });
        return null;
      case 'host_kick':
        this.setSession({
          ...h,
          guests: h.guests.filter((g) => g.pid !== a.pid),
          holder: h.holder === a.pid ? null : h.holder,
        });
        return null;
      case 'host_ban': {
        const g = h.guests.find((x) => x.pid === a.pid);
        const name = g?.name ?? 'Guest';
        const notice = {
          key: 'backend.notice.banned',
          params: { name },
          text: `${name} is excluded until the end of the session.`,
        };
        this.setSession({
          ...h,
          guests: h.guests.filter((x) => x.pid !== a.pid),
          holder: h.holder === a.pid ? null : h.holder,
          notices: [...h.notices, notice].slice(-5),
        });
        return null;
      }
      case 'host_set_permissions': {
        const perms = a.permissions as HostGuest['permissions'];
        const lost = !perms.control;
        this.setSession({
          ...h,
          guests: h.guests.map((g) => (g.pid === a.pid ? { ...g, permissions: { ...perms } } : g)),
          holder: lost && h.holder === a.pid ? null : h.holder,
          controlRequests: lost
            ? h.controlRequests.filter((r) => r.pid !== a.pid)
            : h.controlRequests,
        });
        return null;
      }
      case 'host_set_quality': {
        const q = String(a.quality);
        this.setSession({ ...h, quality: q === 'studio' || q === 'eco' ? q : 'auto' });
        return null;
      }
      case 'host_select_display': {
        const index = Number(a.index);
        this.defaultDisplay = index;
        this.saveSettingsRecord({ ...this.settings, displayIndex: index });
        this.setSession({ ...h, defaultDisplay: index });
        return null;
      }
      case 'host_set_guest_cursors': {
        const saved = this.saveSettingsRecord({ ...this.settings, guestCursors: a.value === true });
        this.setSession({ ...h, guestCursors: saved.guestCursors });
        return saved;
      }
      case 'host_set_daw_only': {
        const saved = this.saveSettingsRecord({ ...this.settings, dawOnly: a.value === true });
        this.setSession({ ...h, dawOnly: saved.dawOnly });
        return saved;
      }
    }
    throw fail('unknown', 'commande inconnue ' + command);
  }

  // Guest session -------------------------------------------------------------------------------

  private guestCommand(command: string, a: Record<string, unknown>): unknown {
    if (command === 'guest_join') return this.join(String(a.code ?? ''));
    const g = this.guest();
    switch (command) {
      case 'guest_leave':
        this.setSession({
          ...g,
          status: 'ended',
          reconnecting: false,
          endedReason: { key: 'backend.end.left', text: 'You left the session.' },
        });
        return null;
      case 'guest_fullscreen':
        this.setSession({ ...g, fullscreen: a.value === true });
        return null;
      case 'guest_select_display':
        this.setSession({ ...g, displayIndex: Number(a.index) });
        return null;
      case 'guest_show_display':
      case 'guest_set_display_mode': {
        if (!this.multiDisplay)
          throw fail('unsupported', "L'hôte ne diffuse qu'un écran à la fois.");
        if (command === 'guest_set_display_mode') {
          if (a.mode !== 'tabs' && a.mode !== 'windows') throw fail('bad_mode', 'Mode inconnu.');
          this.setSession({ ...g, displayMode: a.mode });
        } else {
          const index = Number(a.index);
          if (!g.displays.some((d) => d.index === index))
            throw fail('bad_display', 'Écran introuvable.');
          this.setSession({ ...g, displayIndex: index });
        }
        return null;
      }
      case 'guest_set_buffer_mode':
        this.setSession({ ...g, bufferMode: a.mode as GuestView['bufferMode'] });
        return null;
      case 'guest_set_audio_quality': {
        const saved = this.saveSettingsRecord({
          ...this.settings,
          audioQuality: String(a.quality) === 'standard' ? 'standard' : 'studio',
        });
        const quality = saved.audioQuality === 'standard' ? 'standard' : 'studio';
        const limited = quality === 'studio' && this.guestAudioLimit !== null;
        this.setSession({
          ...g,
          audioQuality: quality,
          audioReceived: limited ? 'standard' : quality,
          audioLimit: limited ? this.guestAudioLimit : null,
        });
        return null;
      }
      case 'guest_set_midi_timing': {
        const saved = this.saveSettingsRecord({
          ...this.settings,
          midiTiming: a.timing === 'tight' ? 'tight' : 'stable',
        });
        this.setSession({ ...g, midiTiming: saved.midiTiming as GuestView['midiTiming'] });
        return null;
      }
      case 'guest_set_midi_input':
        this.setSession({
          ...g,
          midiInput:
            a.port === 'off'
              ? null
              : a.port === 'auto' || a.port === ''
                ? demoMachine().midiInputs[0]!
                : String(a.port),
        });
        return null;
      case 'guest_zoom_window':
        this.setSession({
          ...g,
          zoomedWindow: (a.id as number | null) ?? null,
          viewZoom: a.id == null ? 1 : 2.4,
        });
        return null;
      case 'guest_reset_view':
        this.setSession({ ...g, zoomedWindow: null, viewZoom: 1 });
        return null;
      case 'guest_focus_window':
        return null;
      case 'guest_insert_file':
        this.setSession({ ...g, notice: 'Inséré sur la piste sélectionnée.' });
        return null;
      case 'guest_clear_skipped':
        this.setSession({ ...g, skipped: [] });
        return null;
      case 'guest_send_files':
        this.sendFiles(g, (a.paths as string[]) ?? []);
        return null;
      case 'guest_pause_files':
      case 'guest_cancel_files': {
        const ids = new Set((a.ids as number[]) ?? []);
        const status =
          command === 'guest_cancel_files' ? 'cancelled' : a.paused ? 'paused' : 'sending';
        const transfers = g.transfers.map((t) =>
          ids.has(t.id) && t.status !== 'done' ? { ...t, status: status as Transfer['status'] } : t,
        );
        const batches = g.batches.map((b) => {
          if (!b.ids.some((i) => ids.has(i))) return b;
          if (command === 'guest_cancel_files')
            return { ...b, cancelled: b.cancelled + b.active, active: 0, current: [] };
          return { ...b, paused: a.paused ? b.active : 0 };
        });
        this.setSession({ ...g, transfers, batches });
        return null;
      }
      case 'guest_daw':
        return this.daw(g, String(a.cmd), Number(a.track ?? 0), Number(a.value ?? 0));
    }
    throw fail('unknown', 'commande inconnue ' + command);
  }

  private join(text: string): null {
    if (this.session.kind === 'host')
      throw fail('busy', 'Terminez votre session hôte avant de rejoindre.');
    this.needUser();
    const letters = text.toUpperCase().replace(/[^A-Z0-9]/g, '');
    if (letters.length !== 6) throw fail('bad_code', 'Code invalide (format ABC-123).');
    const code = letters.slice(0, 3) + '-' + letters.slice(3);
    const s = this.settings;
    const base = joiningGuestView(code, {
      audioQuality: s.audioQuality === 'standard' ? 'standard' : 'studio',
      bufferMode: (s.bufferMode as GuestView['bufferMode']) ?? 'balanced',
      midiTiming: s.midiTiming === 'tight' ? 'tight' : 'stable',
      multiDisplay: this.multiDisplay,
      displayMode: s.displayMode === 'windows' ? 'windows' : 'tabs',
    });
    this.setSession(base);
    const stillJoining = () =>
      this.session.kind === 'guest' &&
      this.session.code === code &&
      this.session.status !== 'ended';
    if (code === 'SQA-249') {
      this.after(300, () => {
        if (stillJoining())
          this.setSession({
            ...(this.session as GuestView),
            status: 'ended',
            endedReason: 'Session introuvable ou expirée.',
          });
      });
      return null;
    }
    // Each step is timed from the one before it, once that one is shown: timers all started at
    // the join fire back to back after the page stalls (a loaded machine), and a state between
    // two of them would then never be drawn.
    const connect = () => {
      if (!stillJoining()) return;
      this.history.sessions = [
        { code, hostName: 'Léa', daw: 'Bitwig', at: Date.now() },
        ...this.history.sessions.filter(
          (x) => x.code !== code && x.hostName?.trim().toLowerCase() !== 'léa',
        ),
      ].slice(0, 20);
      const displays = this.multiDisplay
        ? [
            {
              index: 0,
              name: 'Écran principal',
              width: 2560,
              height: 1440,
              primary: true,
              hasDaw: true,
            },
            {
              index: 1,
              name: 'Écran secondaire',
              width: 1920,
              height: 1080,
              primary: false,
              hasDaw: false,
            },
          ]
        : [
            {
              index: 0,
              name: 'Écran principal',
              width: 2560,
              height: 1440,
              primary: true,
              hasDaw: true,
            },
          ];
      const limited = base.audioQuality === 'studio' && this.guestAudioLimit !== null;
      this.setSession({
        ...(this.session as GuestView),
        status: 'connected',
        hostName: 'Léa',
        me: 2,
        controlling: true,
        holder: 2,
        holderName: null,
        daw: 'Bitwig',
        stats: stats(),
        audioRate: 48000,
        audioReceived: limited ? 'standard' : base.audioQuality,
        audioLimit: limited ? this.guestAudioLimit : null,
        displays,
        liveDisplays: displays.map((d) => d.index),
        live: {
          control: true,
          insertFile: true,
          playing: false,
          recording: false,
          tempo: 124,
          beats: 0,
          sig: [4, 4],
          loopEnabled: false,
          selected: 0,
          tracks: [
            {
              index: 0,
              name: 'Drums',
              color: 0xe3b35c,
              volume: 0.8,
              pan: 0,
              mute: false,
              solo: false,
              armed: false,
            },
            {
              index: 1,
              name: 'Bass',
              color: 0x93b2da,
              volume: 0.7,
              pan: -0.1,
              mute: false,
              solo: false,
              armed: false,
            },
            {
              index: 2,
              name: 'Keys',
              color: 0xc5d38e,
              volume: 0.65,
              pan: 0.2,
              mute: false,
              solo: false,
              armed: true,
            },
          ],
        },
        windows: [
          {
            id: 101,
            title: 'Bitwig Studio - Nuit.bwproject',
            process: demoMachine().dawProcess,
            kind: 'daw',
            rect: [0, 0, 65535, 65535],
          },
          {
            id: 102,
            title: 'Vital',
            process: demoMachine().dawProcess,
            kind: 'plugin',
            rect: [12000, 9000, 26000, 30000],
          },
          {
            id: 103,
            title: 'Pro-Q 3',
            process: demoMachine().dawProcess,
            kind: 'plugin',
            rect: [38000, 14000, 22000, 24000],
          },
        ],
      });
      if (this.dropAfterJoin) {
        const mode = this.dropAfterJoin;
        this.after(800, () => {
          if (this.session.kind !== 'guest' || this.session.status !== 'connected') return;
          this.setSession({ ...this.session, reconnecting: true, stats: null });
          this.endHeld(6000, () => {
            if (this.session.kind !== 'guest' || this.session.status !== 'connected') return;
            if (mode === 'lost') {
              this.setSession({
                ...this.session,
                status: 'ended',
                reconnecting: false,
                endedReason: {
                  key: 'backend.end.reconnectTimeout',
                  text: 'Connection lost: the host has been unreachable for 30 s. Check your network, then join the session again.',
                },
              });
            } else this.setSession({ ...this.session, reconnecting: false, stats: stats() });
          });
        });
      }
    };
    const joining = () => {
      if (!stillJoining()) return;
      this.setSession({ ...(this.session as GuestView), status: 'joining', hostName: 'Léa' });
      this.after(500, connect);
    };
    if (!this.guestWaitingRoom) {
      this.after(300, joining);
      return null;
    }
    this.after(300, () => {
      if (!stillJoining()) return;
      this.setSession({ ...(this.session as GuestView), status: 'waiting', hostName: 'Léa' });
      this.endHeld(900, joining);
    });
    return null;
  }

  private sendFiles(g: GuestView, paths: string[]): void {
    const transfers: Transfer[] = [];
    const batches: TransferBatch[] = [];
    let skipped = g.skipped;
    for (const path of paths) {
      const name = baseName(path);
      if (!name.includes('.')) {
        const ids = Array.from({ length: 24 }, () => this.nextTransferId++);
        batches.push({
          name,
          files: 24,
          done: 6,
          existing: 6,
          failed: 0,
          cancelled: 0,
          paused: 0,
          active: 18,
          bytesTotal: 96_000_000,
          bytesDone: 24_000_000,
          current: ['Kick 07.wav', 'Snare 03.wav'],
          failures: [],
          ids,
        });
        skipped = [...skipped, 'Lisez-moi.pdf'];
      } else {
        const ok = isAcceptedFile(name);
        transfers.push({
          id: this.nextTransferId++,
          name,
          sent: 0,
          total: 4_200_000,
          status: ok ? 'sending' : 'failed',
          reason: ok ? null : 'Type de fichier non autorisé.',
          existing: false,
        });
      }
    }
    this.setSession({
      ...g,
      transfers: [...g.transfers, ...transfers],
      batches: [...g.batches, ...batches],
      skipped,
    });
    const newIds = new Set(transfers.map((t) => t.id));
    const progress = (sent: (t: Transfer) => Partial<Transfer>) => {
      if (this.session.kind !== 'guest') return;
      const v = this.session;
      this.setSession({
        ...v,
        transfers: v.transfers.map((t) =>
          newIds.has(t.id) && t.status === 'sending' ? { ...t, ...sent(t) } : t,
        ),
      });
    };
    this.after(500, () => progress((t) => ({ sent: t.total / 2 })));
    this.after(1000, () => progress((t) => ({ sent: t.total, status: 'done' })));
    if (!this.holdBatches && batches.length > 0) {
      const names = new Set(batches.map((b) => b.name));
      this.after(1800, () => {
        if (this.session.kind !== 'guest' || this.holdBatches) return;
        const v = this.session;
        this.setSession({
          ...v,
          batches: v.batches.map((b) =>
            names.has(b.name) && b.active > 0 && b.paused === 0
              ? {
                  ...b,
                  done: b.files - b.existing - 1,
                  failed: 1,
                  active: 0,
                  bytesDone: b.bytesTotal,
                  current: [],
                  failures: ['Notes.txt : Type de fichier non autorisé.'],
                }
              : b,
          ),
        });
      });
    }
  }

  private daw(g: GuestView, cmd: string, track: number, value: number): null {
    const live = g.live;
    if (!live) return null;
    const next = { ...live, tracks: live.tracks.map((t) => ({ ...t })) };
    const t = next.tracks.find((x) => x.index === track);
    switch (cmd) {
      case 'play':
        next.playing = true;
        break;
      case 'stop':
        next.playing = false;
        next.recording = false;
        next.beats = 0;
        break;
      case 'toggle_play':
        next.playing = !next.playing;
        break;
      case 'record':
        next.recording = !next.recording;
        next.playing = true;
        break;
      case 'toggle_loop':
        next.loopEnabled = !next.loopEnabled;
        break;
      case 'set_tempo':
        next.tempo = Math.min(999, Math.max(20, value));
        break;
      case 'select_track':
        next.selected = track;
        break;
      case 'set_volume':
        if (t) t.volume = value;
        break;
      case 'set_mute':
        if (t) t.mute = value !== 0;
        break;
      case 'set_solo':
        if (t) t.solo = value !== 0;
        break;
      case 'set_arm':
        if (t) t.armed = value !== 0;
        break;
      default:
        throw fail('bad_command', 'Commande DAW inconnue.');
    }
    this.setSession({ ...g, live: next });
    return null;
  }
}
