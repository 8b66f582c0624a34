"""Two kestrune programs in a session meet the faults of real use: a path cut for a few seconds and
for longer than the re-join windows, a guest killed mid-transfer and started again, the sound
server of either side killed and started again while the DAW's sound flows, and a host killed
mid-session. After each, what both users see and what stays behind on the surviving side is
checked: held buttons and notes released on the host, the guest gone from the host's list, the
part file of an interrupted transfer kept and resumed from, the DAW's tone heard again, the
host's lost signalling told, no peer thread, PulseAudio module or stream, JACK port or shared
section left over.

The whole test runs in network and mount namespaces of its own (through a user namespace when not
root), where a blackhole queueing discipline on the loopback device cuts every path
between the programs, the devserver and the drivers at once, and removing it restores them; the
host's inbox is a small tmpfs that the test fills.

    faults_e2e.py <kestrune program> <devserver script> <artefact folder>
"""

import os
import array
import re
import signal
import subprocess
import sys

# Everything below talks over the loopback device of the namespace it cuts: enter one first.
if os.environ.get("KT_FAULTS_NETNS") != "1":
    env = {**os.environ, "KT_FAULTS_NETNS": "1"}
    # Without root, a user namespace grants the namespaces; root keeps its own privileges, which
    # the JACK servers need to lock their memory.
    own_user = [] if os.geteuid() == 0 else ["--map-root-user"]
    try:
        os.execvpe("unshare", ["unshare", *own_user, "--net", "--mount", sys.executable,
                               os.path.abspath(__file__), *sys.argv[1:]], env)
    except OSError as e:
        sys.stderr.write(f"cannot enter a network namespace of our own: {e}\n")
        sys.exit(77)
up = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
if up.returncode != 0:
    sys.stderr.write(f"no loopback in the namespace: {up.stderr}\n")
    sys.exit(77)

import shutil  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import Devserver, PulseServer, free_port  # noqa: E402
from guests_e2e import Hand, Recorder  # noqa: E402
from session_e2e import (  # noqa: E402
    ARTEFACTS, DEVSERVER, LONG, PASSWORD, STREAM_WINDOW, TYPE, Jack, Program, b3sum, fps_of,
    step, text_of)
from sound_e2e import (  # noqa: E402
    MAX_RESIDUE, RATE, TONE_HZ, TONE_LEVEL, WINDOW, PulseDaw, basis_of, sine_fit)

HOST = {"email": "studio@example.test", "display_name": "Studio"}
GUEST = {"email": "gina@example.test", "display_name": "Gina"}

# The host keeps a lost guest's slot this long, and the guest waits as long for the host.
REJOIN_WINDOW = 30
BIG = "Long Take.wav"
BIG_SIZE = 128 * 1024 * 1024
# Room for both files and the 256 MiB the host keeps free, until the test fills it.
INBOX_SIZE = 768 * 1024 * 1024
TOO_BIG = "Too Long.wav"
TOO_BIG_SIZE = 256 * 1024 * 1024
MIDDLE_C = 0x3C
SIGNAL_CARD = "(document.querySelector('[data-card=\"signal\"]') || {innerText: ''}).innerText"
# The host keeps what arrived of a file in whole chunks of this size.
CHUNK = 49152


class Path:
    """Every path between the processes of this namespace: on, or cut by a blackhole qdisc."""

    def __init__(self):
        self.cut_at = None

    def cut(self):
        subprocess.run(["tc", "qdisc", "replace", "dev", "lo", "root", "blackhole"], check=True)
        self.cut_at = time.monotonic()
        step("path cut")

    def restore(self):
        if self.cut_at is None:
            return
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=True)
        step(f"path back after {time.monotonic() - self.cut_at:.1f} s")
        self.cut_at = None


def until(condition, what, seconds=LONG):
    """Polls `condition` until it returns something truthy, which it returns."""
    deadline = time.monotonic() + seconds
    while not (value := condition()):
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)
    return value


def threads_of(pid):
    """The names of the program's threads, less the blocking pool's, which start on demand and
    end after a while without work: their coming and going is no leak."""
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if not re.fullmatch(r"blocking-\d+", name):
            names.append(name)
    return names


# The threads that a sound server's loss can leave behind: the output thread, the DAW's capture
# and loopback threads, and libpulse's loop thread of a fallback output stream. Every other
# thread is left out of the comparison: the guest's stream window, for one, starts its animation
# thread once pictures flow and keeps it for the session, whatever the sound servers do.
SOUND_THREADS = {"kt-audio-out", "kt-host-audio", "kt-daw-loopback", "threaded-ml"}


def sound_threads(pid):
    return sorted(t for t in threads_of(pid) if t in SOUND_THREADS)


def shared_sections():
    """The program's named sections of this user (as this namespace sees the user)."""
    return sorted(n for n in os.listdir("/dev/shm")
                  if n.startswith("Kestrune") and n.endswith(f".{os.geteuid()}"))


def modules(pulse):
    return subprocess.run(["pactl", "list", "modules", "short"], capture_output=True, text=True,
                          env={**os.environ, **pulse.env}).stdout


def streams(pulse, kind):
    """The sound server's streams of that kind ("sink-inputs", "source-outputs") and the client
    of each, by the name the client gave."""
    env = {**os.environ, **pulse.env}
    clients = {}
    for line in subprocess.run(["pactl", "list", "short", "clients"], capture_output=True,
                               text=True, env=env).stdout.splitlines():
        row = line.split("\t")
        if len(row) > 2:
            clients[row[0]] = row[2]
    return sorted(clients.get(row[2], row[2]) for row in
                  (line.split("\t") for line in subprocess.run(
                      ["pactl", "list", "short", kind], capture_output=True, text=True,
                      env=env).stdout.splitlines()) if len(row) > 2)


def restart_pulse(pulse):
    """Kills the sound server and starts another on the same socket, as a desktop's session
    manager brings a crashed one back: its clients must find it again on their own."""
    pulse.proc.kill()
    pulse.proc.wait()
    env = {k: v for k, v in os.environ.items()
           if k not in ("PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
    env.update({"HOME": pulse.dir, "XDG_RUNTIME_DIR": pulse.dir, "XDG_CONFIG_HOME": pulse.dir})
    pulse.proc = subprocess.Popen(
        ["pulseaudio", "-n", "-F", os.path.join(pulse.dir, "default.pa"), "--daemonize=no",
         "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
         "--log-target=stderr", "--log-level=error"],
        env=env, stdin=subprocess.DEVNULL, stdout=pulse.log_file, stderr=subprocess.STDOUT,
        start_new_session=True)
    until(lambda: pulse.proc.poll() is None and pulse._listens(), "the sound server back",
          seconds=30)


def hears_tone(pulse):
    """Records one second of what the server's null sink plays: whether nearly all of it is the
    DAW's tone (a sine of its pitch explains it, at a level a guest would hear)."""
    env = {**os.environ, **pulse.env}
    proc = subprocess.Popen(
        ["parec", "--raw", "--format=float32le", f"--rate={RATE}", "--channels=2",
         "--latency-msec=20", "-d", "kt_null.monitor"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        data = proc.stdout.read(RATE * 8)
    finally:
        proc.kill()
        proc.wait()
    samples = array.array("f")
    samples.frombytes(data[:len(data) // (WINDOW * 8) * WINDOW * 8])
    left = samples[0::2]
    basis = basis_of(TONE_HZ)
    fits = [sine_fit(left, start, basis) for start in range(0, len(left), WINDOW)]
    heard = sum(1 for amplitude, residue in fits
                if residue < MAX_RESIDUE and amplitude > TONE_LEVEL / 4)
    return len(fits) >= 40 and heard >= len(fits) - 5


def keep_logs(program):
    """The program's log files, beside the screenshots, for a person to read after a run."""
    for root, _, names in os.walk(program.desktop.home):
        for name in names:
            if name.startswith("kestrune") and ".log" in name:
                shutil.copy(os.path.join(root, name),
                            os.path.join(ARTEFACTS, f"{program.name}-{name}"))


def files_named(root, suffix):
    return sorted(os.path.join(d, n) for d, _, names in os.walk(root) for n in names
                  if n.endswith(suffix))


class MidiMonitor:
    """jack_midi_dump on the host's JACK server, connected to the program's virtual port."""

    def __init__(self, jack, home):
        self.path = os.path.join(home, "midi-monitor.txt")
        with open(self.path, "w") as out:
            self.proc = jack.spawn(["stdbuf", "-oL", "jack_midi_dump", "-a"], stdout=out)
        until(lambda: jack.connect("Kestrune:Kestrune", "midi-monitor:input"),
              "the host's virtual MIDI port")

    def last_word(self, note):
        """The last note-on or note-off of that note heard, or nothing."""
        said = [m for m in self.messages() if note_on(m, note) or note_off(m, note)]
        return said[-1] if said else b""

    def messages(self):
        with open(self.path, errors="replace") as f:
            return [bytes(int(b, 16) for b in m.group(1).split())
                    for m in re.finditer(r"^\s*\d+:((?: [0-9a-f]{2})+)(?= |$)", f.read(),
                                         re.MULTILINE)]


def note_on(m, note):
    return len(m) == 3 and m[0] & 0xF0 == 0x90 and m[1] == note and m[2] > 0


def note_off(m, note):
    return len(m) == 3 and m[1] == note and (m[0] & 0xF0 == 0x80 or
                                              (m[0] & 0xF0 == 0x90 and m[2] == 0))


def guest_rows(view):
    return view.get("guests") or []


class Faults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTEFACTS, exist_ok=True)
        cls.programs = []
        cls.server = cls.coturn = None
        cls.jacks, cls.pulses = [], []
        cls.daws = []
        cls.path = Path()
        cls.files = tempfile.mkdtemp(prefix="kt-faults-")
        # The host's inbox is a small disk of its own, which the test fills.
        cls.inbox = os.path.join(cls.files, "inbox")
        os.mkdir(cls.inbox)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={INBOX_SIZE}", "tmpfs", cls.inbox],
                       check=True)
        try:
            for who in ("host", "guest"):
                cls.jacks.append(Jack(who))
                cls.pulses.append(PulseServer())
            # A STUN address where nothing answers: the programs meet over loopback candidates.
            cls.server = Devserver(DEVSERVER, ["--stun", f"stun:127.0.0.1:{free_port()}"])
            for who in (HOST, GUEST):
                cls.server.post("/v1/auth/register", {**who, "password": PASSWORD})
            cls.host = cls.start_host("host")
            cls.recorder = Recorder(cls.host.desktop)
            step("host up")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.path.restore()
        if getattr(cls, "recorder", None):
            cls.recorder.keep("faults-host-recorder.log")
        for daw in cls.daws:
            daw.close()
        cls.daws = []
        # Programs first: they are the servers' clients.
        for p in cls.programs:
            keep_logs(p)
            p.close()
        cls.programs = []
        if cls.server:
            cls.server.close()
        for server in cls.jacks + cls.pulses:
            server.close()
        cls.jacks, cls.pulses = [], []
        step("all stopped")
        if getattr(cls, "inbox", None):
            subprocess.run(["umount", cls.inbox])
        shutil.rmtree(cls.files, ignore_errors=True)

    @classmethod
    def start_host(cls, name):
        host = Program(name, cls.server.url, "1280x800",
                       {"autoAccept": True, "dawOnly": False, "inboxDir": cls.inbox},
                       cls.jacks[0], cls.pulses[0])
        cls.programs.append(host)
        host.sign_in(HOST["email"])
        return host

    def go_live(self):
        host = self.host
        host.press('[data-screen="home"] [data-action="host"]')
        host.press('[data-action="start-session"]')
        self.code = host.wait_for(f"/^[A-Z0-9]{{3}}-[A-Z0-9]{{3}}$/.test("
                                  f"{text_of('[data-code]')}) && {text_of('[data-code]')}")
        host.view_where(lambda v: v.get("kind") == "host" and v.get("status") == "live",
                        "the host session live")

    def start_guest(self, name):
        guest = Program(name, self.server.url, "1600x1000", {}, self.jacks[1], self.pulses[1])
        self.programs.append(guest)
        guest.sign_in(GUEST["email"])
        # Typed again until it holds: the page may still be settling after the sign-in.
        until(lambda: guest.desktop.run(TYPE, "#join-code", self.code) or guest.desktop.run(
            f"return document.querySelector('#join-code').value === '{self.code}';"),
            "the code in the field")
        guest.desktop.run("document.querySelector('[data-code-field]').closest('form')"
                          ".requestSubmit();")
        guest.wait_for("document.querySelector("
                       "'[data-screen=\"guest\"][data-status=\"connected\"]') !== null")
        view = guest.view_where(lambda v: v.get("status") == "connected" and
                                fps_of(v.get("stats")) > 0, "the guest connected with pictures")
        guest.me = view["me"]
        self.host.view_where(lambda v: [(g.get("pid"), g.get("connected"))
                                        for g in guest_rows(v)] == [(guest.me, True)],
                             f"{name} connected on the host")
        guest.hand = Hand(guest, guest.wait_for_windows()[0])
        step(f"{name} connected")
        return guest

    def delivered(self, predicate, what, since, seconds=LONG):
        """The first event after the first `since` ones that the host's X server delivered to
        the recorder and for which `predicate` holds."""
        return until(lambda: next((e for e in self.recorder.events()[since:] if predicate(e)),
                                  None), f"the host's X server delivering {what}", seconds)

    def press_lands(self, guest, fx, fy, since, seconds=LONG):
        """The host's X server delivers the guest's press near that place."""
        x, y = 1280 * fx, 800 * fy
        return self.delivered(lambda e: e[0] == "ButtonPress" and e[4] == 1 and
                              abs(e[1] - x) < 120 and abs(e[2] - y) < 120,
                              f"the press of {guest.name} at {fx, fy}", since, seconds)

    def click_lands(self, guest, fx, fy):
        """The guest clicks there until a press lands on the host: real-time input may be lost
        on the way (a loaded machine, a path just back), and a lost click leaves no trace, so
        each try is given a few seconds before the next goes."""
        deadline = time.monotonic() + LONG
        while time.monotonic() < deadline:
            seen = len(self.recorder.events())
            guest.hand.click(fx, fy)
            try:
                return self.press_lands(guest, fx, fy, seen, seconds=3)
            except AssertionError:
                continue
        raise AssertionError(f"no click of {guest.name} at {fx, fy} landed on the host")

    def hold_lands(self, guest, fx, fy):
        """The guest presses there and keeps the button down once the press has landed."""
        deadline = time.monotonic() + LONG
        while time.monotonic() < deadline:
            seen = len(self.recorder.events())
            guest.hand.move(fx, fy)
            guest.hand.down()
            try:
                self.press_lands(guest, fx, fy, seen, seconds=3)
                return seen
            except AssertionError:
                guest.hand.up()
        raise AssertionError(f"no press of {guest.name} at {fx, fy} landed on the host")

    def leftovers(self, host_pid):
        return {"sections": shared_sections(), "modules": modules(self.pulses[0]),
                "jack": sorted(p for p in self.jacks[0].ports() if p),
                "peer threads": [t for t in threads_of(host_pid) if t.startswith("kt-peer")]}

    def test_faults_in_a_session(self):
        host = self.host
        host_pid = host.desktop.program_pid()
        self.go_live()
        monitor = MidiMonitor(self.jacks[0], host.desktop.home)
        before = self.leftovers(host_pid)

        guest = self.start_guest("guest")
        self.short_cut(guest)
        big, part = self.killed_guest(guest, monitor, host_pid, before)

        again = self.start_guest("guest-again")
        self.sent_again(again, big, part)
        self.disk_full(again)
        self.sound_servers_lost(again, host_pid)
        self.host_killed(again, host_pid)

        # The long cut ends the session on both sides, and the server's too: a new host.
        self.host = self.start_host("host-again")
        self.go_live()
        last = self.start_guest("guest-last")
        self.long_cut(last)

    def short_cut(self, guest):
        """A cut shorter than ICE's patience: the session holds on both sides and a click made
        once the path is back lands."""
        step("short cut")
        self.click_lands(guest, 0.5, 0.5)
        seen = len(self.recorder.events())
        self.path.cut()
        guest.hand.click(0.3, 0.3)
        # The cut lasts three seconds: its length is the fault, nothing waits on it.
        time.sleep(3)
        self.path.restore()
        back = time.monotonic()
        self.click_lands(guest, 0.7, 0.3)
        step(f"a click after the cut landed {time.monotonic() - back:.2f} s after its return")
        # Real-time input carries no promise past its repeats: whether the click made during the
        # cut still came is reported, not decided.
        late = [e for e in self.recorder.events()[seen:] if e[0] == "ButtonPress"][:-1]
        step(f"clicks made during the cut that landed after it: {late}")
        guest.view_where(lambda v: v.get("status") == "connected" and not v.get("reconnecting"),
                         "the guest still connected")
        now = self.host.desktop.run("return window.__e2eViews.view;")
        self.assertEqual([g.get("connected") for g in guest_rows(now)], [True])

    def killed_guest(self, guest, monitor, host_pid, before):
        """The guest dies holding a note and a button, a transfer half done: the host releases
        both, keeps the part file for a resume and, after its re-join window, drops the guest
        and everything it had for it."""
        step("guest killed")
        host = self.host
        # Outside the guest's home, which goes with the killed program.
        big = os.path.join(self.files, BIG)
        with open(big, "wb") as f:
            for _ in range(BIG_SIZE // (1 << 20)):
                f.write(os.urandom(1 << 20))
        self.assertIn("ok", guest.desktop.invoke("guest_send_files", {"paths": [big]}))

        def transfer(status):
            return lambda v: any(t.get("name") == os.path.basename(big) and
                                 t.get("status") == status for t in v.get("transfers") or [])

        sending = guest.view_where(transfer("sending"), "the big file sending")
        tid = next(t["id"] for t in sending["transfers"]
                   if t.get("name") == os.path.basename(big))
        # An eighth of the file on the host's disk: what the restarted program must not send
        # again; the rest leaves the pause time to land before the file is whole.
        part = until(lambda: [p for p in files_named(self.inbox, ".kt.part")
                              if os.path.getsize(p) >= BIG_SIZE // 8],
                     "an eighth of the file on the host", seconds=2 * LONG)[0]
        # The part file is the account's: a program started again finds it.
        self.assertRegex(os.path.basename(part), r"^u[0-9a-f]{32}-[0-9a-f]{64}\.kt\.part$")
        self.assertIn("ok", guest.desktop.invoke("guest_pause_files",
                                                 {"ids": [tid], "paused": True}))
        guest.view_where(transfer("paused"), "the big file paused")

        # A note held on the guest's keyboard: a two-second loop that lets it go for a tenth of a
        # millisecond at its end, so that it sounds again soon after the program connects.
        keys = self.jacks[1].spawn(["jack_midiseq", "keys", "96000", "0", str(MIDDLE_C),
                                    "95995"])
        until(lambda: "keys:out" in self.jacks[1].ports(), "the guest's keyboard")
        self.assertIn("ok", guest.desktop.invoke("guest_set_midi_input", {"port": "keys:out"}))
        until(lambda: any(note_on(m, MIDDLE_C) for m in monitor.messages()),
              "the held note on the host's port")
        # A button held down on the host's screen.
        seen = self.hold_lands(guest, 0.6, 0.6)
        kept = os.path.getsize(part)
        self.assertLess(kept, BIG_SIZE)

        os.kill(guest.desktop.program_pid(), signal.SIGKILL)
        killed = time.monotonic()
        self.programs.remove(guest)
        keys.terminate()
        host.view_where(lambda v: [g.get("connected") for g in guest_rows(v)] == [False],
                        "the guest's link lost on the host")
        step(f"link lost on the host after {time.monotonic() - killed:.1f} s")
        # Nothing of the guest's can sound any more: the last word on the note must be its end.
        until(lambda: note_off(monitor.last_word(MIDDLE_C), MIDDLE_C),
              "the note released on the host's port")
        self.delivered(lambda e: e[0] == "ButtonRelease" and e[4] == 1,
                       "the release of the guest's button", seen)
        step(f"note and button released after {time.monotonic() - killed:.1f} s")
        host.view_where(lambda v: guest_rows(v) == [], "the guest gone from the host",
                        seconds=REJOIN_WINDOW + LONG)
        gone = time.monotonic() - killed
        step(f"guest gone from the host after {gone:.1f} s")
        self.assertGreaterEqual(gone, REJOIN_WINDOW - 1)
        host.wait_for("document.body.innerText.includes('No guests')")
        keep_logs(guest)
        guest.desktop.close()
        # The part file stays for the next offer of the same content; nothing was finished.
        self.assertEqual(os.path.getsize(part), kept)
        self.assertEqual([p for p in files_named(self.inbox, BIG)], [])
        self.assertEqual(self.leftovers(self.host.desktop.program_pid()), before)
        return big, part

    def sent_again(self, guest, big, part):
        """The restarted program is a new guest of the same account: the same file sent again
        resumes from the last whole chunk the killed program's transfer left on disk, the host
        asks only for the bytes after it, and the file arrives whole."""
        step("sent again")
        kept = os.path.getsize(part)
        resume_at = kept // CHUNK * CHUNK
        self.assertGreater(resume_at, 0)
        resumes = re.compile(r"guest \d+: file \d+ resumes at byte (\d+)")
        self.assertEqual(resumes.findall(self.host.desktop.program_log()), [])
        self.assertIn("ok", guest.desktop.invoke("guest_send_files", {"paths": [big]}))
        sent_at = time.monotonic()
        stored = self.host.view_where(
            lambda v: any(f.get("name") == os.path.basename(big) and f.get("status") == "stored"
                          for f in v.get("files") or []), "the big file stored",
            seconds=2 * LONG)
        took = time.monotonic() - sent_at
        step(f"the rest of the file ({(BIG_SIZE - resume_at) >> 20} MiB) stored after "
             f"{took:.1f} s")
        entry = next(f for f in stored["files"] if f.get("name") == os.path.basename(big))
        self.assertEqual(b3sum(entry["path"]), b3sum(big))
        # What the host asked the guest for: the bytes past those it kept, not the whole file.
        self.assertEqual([int(at) for at in resumes.findall(self.host.desktop.program_log())],
                         [resume_at])
        # The part file became the stored file: nothing is left for the retention sweep.
        self.assertEqual(files_named(self.inbox, ".kt.part"), [])
        self.assertNotIn("panicked", self.host.desktop.program_log())

    def disk_full(self, guest):
        """The host's disk fills up during a transfer (another program takes the space after
        the host accepted it): the guest is told why it failed, nothing half written stays in
        the inbox, and the session goes on."""
        step("disk full")
        parts = files_named(self.inbox, ".kt.part")
        path = os.path.join(self.files, TOO_BIG)
        with open(path, "wb") as f:
            for _ in range(TOO_BIG_SIZE // (1 << 20)):
                f.write(os.urandom(1 << 20))
        self.assertIn("ok", guest.desktop.invoke("guest_send_files", {"paths": [path]}))

        def transfer(status):
            return lambda v: any(t.get("name") == TOO_BIG and t.get("status") == status
                                 for t in v.get("transfers") or [])

        sending = guest.view_where(transfer("sending"), "the file sending")
        tid = next(t["id"] for t in sending["transfers"] if t.get("name") == TOO_BIG)
        self.assertIn("ok", guest.desktop.invoke("guest_pause_files",
                                                 {"ids": [tid], "paused": True}))
        guest.view_where(transfer("paused"), "the file paused")
        filler = os.path.join(self.inbox, "filler")
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * (1 << 20))
            except OSError as e:
                self.assertEqual(e.errno, 28)
        self.assertIn("ok", guest.desktop.invoke("guest_pause_files",
                                                 {"ids": [tid], "paused": False}))
        failed = guest.view_where(lambda v: any(t.get("name") == TOO_BIG and
                                                t.get("status") == "failed"
                                                for t in v.get("transfers") or []),
                                  "the transfer failed")
        row = next(t for t in failed["transfers"] if t.get("name") == TOO_BIG)
        step(f"the guest was told: {row.get('reason')}")
        self.assertIn("Erreur d'écriture", row.get("reason") or "")
        self.assertIn(os.strerror(28), row.get("reason") or "")
        # The part file went with the failure; the inbox holds the earlier file alone.
        until(lambda: files_named(self.inbox, ".kt.part") == parts, "the part file removed")
        self.assertEqual(files_named(self.inbox, TOO_BIG), [])
        self.assertEqual([os.path.basename(p) for p in files_named(self.inbox, ".wav")], [BIG])
        os.remove(filler)
        self.click_lands(guest, 0.45, 0.55)
        now = self.host.desktop.run("return window.__e2eViews.view;")
        self.assertEqual([g.get("connected") for g in guest_rows(now)], [True])

    def sound_servers_lost(self, guest, host_pid):
        """The DAW plays a tone that the guest hears. The guest's sound server dies and comes
        back: the guest's output opens again on it and the tone is heard again, from one stream.
        Then the host's dies (and the DAW's player with it): the host says it cannot capture the
        DAW, tries again, and once the server and the DAW are back the guest hears the tone
        again, captured by one stream. The session goes on throughout."""
        host_pulse, guest_pulse = self.pulses
        settled = self.leftovers(host_pid)
        step("DAW playing")
        self.daws.append(PulseDaw(host_pulse))
        self.host.view_where(lambda v: (v.get("audio") or {}).get("source") == "loopback",
                             "the DAW's sound captured")
        until(lambda: hears_tone(guest_pulse), "the guest hearing the DAW")
        guest_streams = streams(guest_pulse, "sink-inputs")
        host_streams = streams(host_pulse, "source-outputs")
        step(f"the guest plays {guest_streams}, the host records {host_streams}")
        guest_threads = sound_threads(guest.desktop.program_pid())
        host_threads = sound_threads(host_pid)
        step(f"sound threads: the guest runs {guest_threads}, the host {host_threads}")
        # A renamed thread would make the comparison below pass on nothing.
        self.assertIn("kt-audio-out", guest_threads)
        self.assertIn("kt-host-audio", host_threads)

        step("guest sound server killed")
        restart_pulse(guest_pulse)
        until(lambda: hears_tone(guest_pulse), "the guest hearing the DAW again")
        step("the guest hears the DAW again")
        self.assertEqual(streams(guest_pulse, "sink-inputs"), guest_streams)
        self.click_lands(guest, 0.4, 0.7)
        guest.view_where(lambda v: v.get("status") == "connected", "the guest still connected")

        step("host sound server killed")
        log_before = len(self.host.desktop.program_log())
        restart_pulse(host_pulse)
        self.host.view_where(lambda v: (v.get("audio") or {}).get("source") != "loopback",
                             "the host no longer capturing")
        # The host's audio row says there is no source.
        self.host.wait_for(f"{SIGNAL_CARD}.includes('None')")
        until(lambda: "DAW capture unavailable" in self.host.desktop.program_log()[log_before:]
              or "process loopback ended" in self.host.desktop.program_log()[log_before:],
              "the host telling why it lost the DAW")
        # The DAW's player went with the server: the user starts it again.
        self.daws.pop().close()
        self.daws.append(PulseDaw(host_pulse))
        self.host.view_where(lambda v: (v.get("audio") or {}).get("source") == "loopback",
                             "the DAW's sound captured again")
        self.host.wait_for(f"{SIGNAL_CARD}.includes('DAW audio')")
        until(lambda: hears_tone(guest_pulse), "the guest hearing the DAW after the host's server")
        step("the guest hears the DAW after the host's sound server came back")
        self.assertEqual(streams(host_pulse, "source-outputs"), host_streams)
        self.assertEqual(streams(guest_pulse, "sink-inputs"), guest_streams)
        # Each side runs the sound threads it ran before its server died: no output or capture
        # thread of the lost server stays behind.
        self.assertEqual(sound_threads(guest.desktop.program_pid()), guest_threads)
        self.assertEqual(sound_threads(host_pid), host_threads)
        self.daws.pop().close()
        guest.view_where(lambda v: v.get("status") == "connected", "the guest still connected")
        self.assertEqual(self.leftovers(host_pid), settled)
        self.assertEqual(files_named(self.inbox, ".kt.part"), [])
        self.assertNotIn("panicked", self.host.desktop.program_log())
        self.assertNotIn("panicked", guest.desktop.program_log())

    def long_cut(self, guest):
        """A cut longer than both re-join windows: each side gives up with its own words, and
        the host session goes on without the guest."""
        step("long cut")
        self.path.cut()
        until(lambda: "no connection to the host" in guest.desktop.program_log(),
              "the guest giving up", seconds=REJOIN_WINDOW + LONG)
        until(lambda: "no re-join within" in self.host.desktop.program_log(),
              "the host giving up", seconds=REJOIN_WINDOW + LONG)
        self.path.restore()
        ended = guest.view_where(lambda v: v.get("status") == "ended", "the guest's end")
        self.assertEqual((ended.get("endedReason") or {}).get("key"),
                         "backend.end.reconnectTimeout")
        guest.wait_for("document.body.innerText.includes('unreachable for 30 s')")
        until(lambda: not guest.desktop.windows_of_class(STREAM_WINDOW), "no stream window")
        # The host's signalling went quiet during the cut and was closed; the server ended the
        # session when it learned of it. The session goes on with the guests it has, and the
        # host is told that no one new can join.
        self.host.view_where(lambda v: guest_rows(v) == [] and v.get("status") == "live" and
                             any(isinstance(n, dict) and
                                 n.get("key") == "backend.notice.signalLost"
                                 for n in v.get("notices") or []),
                             "the host live without the guest, its signalling lost")
        self.host.wait_for("document.body.innerText.includes("
                           "'Connection to the signalling server lost')")
        self.host.shot("long-cut-host")
        guest.shot("long-cut-ended")
        keep_logs(guest)
        guest.desktop.close()
        self.programs.remove(guest)

    def host_killed(self, guest, host_pid):
        """The host dies: the guest leaves the live screen and says why."""
        step("host killed")
        os.kill(host_pid, signal.SIGKILL)
        killed = time.monotonic()
        ended = guest.view_where(lambda v: v.get("status") == "ended", "the guest's end",
                                 seconds=REJOIN_WINDOW + LONG)
        step(f"the guest ended after {time.monotonic() - killed:.1f} s: "
             f"{ended.get('endedReason')}")
        guest.wait_for("document.querySelector('[data-screen=\"guest\"][data-status=\"ended\"]')"
                       " !== null")
        until(lambda: not guest.desktop.windows_of_class(STREAM_WINDOW), "no stream window")
        guest.shot("host-killed")
        # The server ended the session when the host's socket closed, which a running guest
        # takes in its stride; the link then fails, and the re-join it asks for is answered with
        # the server's error, whose text the guest shows as it is.
        self.assertEqual(ended.get("endedReason"), "Session introuvable.")
        guest.wait_for("document.body.innerText.includes('Session introuvable.')")
        self.assertEqual(guest.desktop.console_errors(), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
