"""Two kestrune programs hold a session through their pages, against the local devserver and a
local coturn: each on its own Xvfb display, with its own home, JACK server and PulseAudio server,
driven through its own WebKitWebDriver. The host signs in and starts hosting with "Always use the
relay" on, the guest signs in and types the code, the host admits it from its waiting room and sees
it with live figures while the guest's stream window shows the host's changing screen. The host's
view shows its capture's frame rate, the guest as a viewer and, with no DAW on its machine, no
source for its sound. The guest sends a folder, which the host stores and lists, and a long file,
which it pauses, resumes and cancels; brings a DAW's window on the host's screen to the front from
its page; and plays a note on a JACK keyboard of its own machine, which reaches the virtual port on
the host's. Then the guest leaves and the host ends.

What is checked at each step is what the pages show, the session views the program publishes to
its main window, the stream window's pixels, the host's active window, the files stored and their
BLAKE3 hashes, what a MIDI monitor on the host's JACK server heard and coturn's own log; the pages'
consoles stay free of errors. Screenshots of both screens are kept in the artefact folder for a person to look at.

    session_e2e.py <kestrune program> <devserver script> <artefact folder>
"""

import concurrent.futures
import fcntl
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import Coturn, DesktopSession, Devserver, PulseServer, free_port  # noqa: E402

PROGRAM = sys.argv[1]
DEVSERVER = sys.argv[2]
ARTEFACTS = sys.argv[3]

PASSWORD = "password 123"
HOST = {"email": "studio@example.test", "display_name": "Studio"}
GUEST = {"email": "gina@example.test", "display_name": "Gina"}

# A session over loopback under two sanitizer builds on a busy machine: every wait is for a
# condition, with room to spare (one step took close to a minute at a load of 39 on two cores).
LONG = 90

# Keeps, beside the interface's own store, the session views the program publishes to this window,
# every one in order: a full view replaces the last, a patch applies only on the view it was made
# from (as the store does), and a patch on any other base is counted as a gap.
TRACK_VIEWS = """
const done = arguments[arguments.length - 1];
const plain = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
const merge = (base, patch) => {
  if (!plain(patch)) return patch;
  if (Array.isArray(base) && plain(patch['@'])) {
    const out = base.slice();
    for (const [k, p] of Object.entries(patch['@'])) {
      if (/^(0|[1-9][0-9]*)$/.test(k) && Number(k) < out.length) out[Number(k)] = merge(out[Number(k)], p);
    }
    return out;
  }
  const out = plain(base) ? {...base} : {};
  for (const [k, v] of Object.entries(patch)) out[k] = plain(v) ? merge(out[k], v) : v;
  return out;
};
const t = window.__e2eViews = {view: null, seq: null, gaps: 0, views: []};
const shell = window.kestruneShell;
Promise.all([
  shell.subscribe('session-full', shell.label, (e) => {
    t.view = e.payload.view; t.seq = e.payload.seq; t.views.push(t.view);
  }),
  shell.subscribe('session-patch', shell.label, (e) => {
    if (t.seq === null || e.payload.base !== t.seq) { t.gaps++; return; }
    t.view = merge(t.view, e.payload.patch); t.seq = e.payload.seq; t.views.push(t.view);
  }),
]).then(() => done(true), (err) => done(String(err)));
"""

# Sets a form field the way typing does (React sees the input event).
TYPE = """
const [selector, value] = arguments;
const input = document.querySelector(selector);
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
input.dispatchEvent(new Event('input', {bubbles: true}));
"""

# Finds the first element that matches `selector` and, when `label` is given, whose text is that
# label; with `press`, presses it. True when it is there and enabled.
PRESS = """
const [selector, label, press] = arguments;
const el = [...document.querySelectorAll(selector)]
  .find((e) => label === null || e.innerText.trim() === label);
if (!el || el.disabled) return false;
if (press) el.click();
return true;
"""

# Scrolls an element into view and answers after the next two frames, the second of which is
# drawn with it in place: true when it then lies within the window.
SHOW = """
const [selector, done] = arguments;
const el = document.querySelector(selector);
if (!el) { done('absent'); return; }
el.scrollIntoView({block: 'center'});
requestAnimationFrame(() => requestAnimationFrame(() => {
  const r = el.getBoundingClientRect();
  done(r.top >= 0 && r.bottom <= window.innerHeight || JSON.stringify(r));
}));
"""

CODE = re.compile(r"^[A-Z0-9]{3}-[A-Z0-9]{3}$")
# WM_CLASS instance of the guest's stream windows.
STREAM_WINDOW = "kestrune-stream"
STARTED = time.monotonic()


def step(what):
    """Where the run is, for the log of a slow or failed run; nothing depends on the times."""
    sys.stderr.write(f"[{time.monotonic() - STARTED:6.1f} s] {what}\n")


def text_of(selector):
    return f"(document.querySelector('{selector}')?.innerText ?? '')"


# libjack keeps one machine-wide table of eight servers, and a server killed outright keeps its
# place until a later server of the same name takes it over: a name of a run's own would lose
# that place for good whenever a run is killed. So the servers take their names from the test
# support's own small set, each held through its lock file while the server lives.
JACK_NAMES = 6
JACK_NAME_WAIT = 90


def take_jack_name():
    """A free name of the set and the open lock file that holds it."""
    deadline = time.monotonic() + JACK_NAME_WAIT
    while True:
        for slot in range(JACK_NAMES):
            path = f"/tmp/kt-test-jackd.{os.geteuid()}.{slot}.lock"
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(fd)
                continue
            return f"kt-test-{slot}", fd
        if time.monotonic() > deadline:
            raise RuntimeError(f"all {JACK_NAMES} JACK test server names stayed in use for "
                               f"{JACK_NAME_WAIT} s")
        time.sleep(0.2)


def remove_jack_files(name):
    """What a killed server of that name left in /dev/shm: its sockets and semaphores."""
    for file in os.listdir("/dev/shm"):
        if file.startswith(f"jack_{name}_") or (file.startswith("jack_sem.") and
                                                f"_{name}_" in file):
            try:
                os.remove(os.path.join("/dev/shm", file))
            except FileNotFoundError:
                pass


class Jack:
    """A JACK server of the test's own on the dummy driver, as one user's machine has it: its
    name goes to the program of that user and to the test's MIDI clients there."""

    def __init__(self, who):
        self.who = who
        self.name, self.lock = take_jack_name()
        remove_jack_files(self.name)
        self.env = {**os.environ, "JACK_DEFAULT_SERVER": self.name,
                    "JACK_NO_AUDIO_RESERVATION": "1"}
        self.procs = []
        # jackd keeps the lock too: a server left running by a killed test keeps its name taken.
        self.server = self.spawn(["jackd", "-n", self.name, "-d", "dummy", "-r", "48000",
                                  "-p", "256"], pass_fds=(self.lock,))
        try:
            subprocess.run(["jack_wait", "-s", self.name, "-w", "-t", "30"], env=self.env,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=60)
        except BaseException:
            self.close()
            raise

    def spawn(self, argv, **kw):
        """A client on this server, stopped by `close` at the latest."""
        kw.setdefault("stdout", subprocess.DEVNULL)
        p = subprocess.Popen(argv, env=self.env, stderr=subprocess.DEVNULL,
                             start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def ports(self):
        return subprocess.run(["jack_lsp"], env=self.env, capture_output=True,
                              text=True).stdout.split("\n")

    def connect(self, source, destination):
        return subprocess.run(["jack_connect", source, destination], env=self.env,
                              capture_output=True).returncode == 0

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []
        if self.lock is not None:
            remove_jack_files(self.name)
            os.close(self.lock)
            self.lock = None


def stop_all(test):
    """Stops what a test class started, programs first: they are the servers' clients."""
    # A start that failed early may have no program to stop.
    if test.programs:
        both(Program.close, test.programs)
    test.programs = []
    if test.server:
        test.server.close()
    if test.coturn:
        test.coturn.close()
    for jack in test.jacks:
        jack.close()
    test.jacks = []
    for pulse in test.pulses:
        pulse.close()
    test.pulses = []
    step("all stopped")


class Program:
    """One kestrune program with its page, as one user sees it."""

    def __init__(self, name, server_url, screen, settings, jack, pulse, env=None):
        """`env` adds to or overrides the program's environment."""
        self.name = name
        # The first run's setup is not what this test is about: the settings file says it is
        # done, so the program opens on the sign-in form.
        settings = {"revision": 3, "onboardingDone": True, "language": "en", **settings}
        # Loopback addresses are candidates too: coturn listens on loopback only, and a relay is
        # reached from a local address of its own kind.
        self.desktop = DesktopSession(PROGRAM, {"KT_SERVER_URL": server_url, "KT_LOOPBACK": "1",
                                                "JACK_DEFAULT_SERVER": jack.name, **pulse.env,
                                                **(env or {})},
                                      screen,
                                      {"data/app.kestrune.desktop/settings.json":
                                       json.dumps(settings)})
        self.shots = 0
        self.seen = 0  # published views already looked at

    def wait_for(self, condition, seconds=LONG):
        return self.desktop.wait_for(condition, seconds)

    def press(self, selector, label=None):
        deadline = time.monotonic() + LONG
        while not self.desktop.run(PRESS, selector, label, False):
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.name}: no {selector} {label or ''} to press; page: " +
                                     self.page_text())
            time.sleep(0.1)
        self.check(self.desktop.run(PRESS, selector, label, True),
                   f"{self.name}: could not press {selector} {label or ''}")

    @staticmethod
    def check(value, message):
        if not value:
            raise AssertionError(message)

    def page_text(self):
        return self.desktop.run("return document.body.innerText;")

    def view_where(self, predicate, what, seconds=LONG):
        """The first published view, after the one the last call returned, for which `predicate`
        holds. Every view is looked at, so one that a later view replaced at once still counts
        (a frame rate of 0 in one report and 2 in the next)."""
        deadline = time.monotonic() + seconds
        last = None
        while True:
            views = self.desktop.run("return window.__e2eViews.views.slice(arguments[0]);",
                                     self.seen)
            for v in views:
                self.seen += 1
                last = v
                if predicate(v):
                    return v
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.name}: no published view with {what}; last: {last}")
            time.sleep(0.1)

    def wait_for_windows(self, instance=STREAM_WINDOW):
        """The mapped windows of that class, once there is one."""
        deadline = time.monotonic() + LONG
        while not (found := self.desktop.windows_of_class(instance)):
            if time.monotonic() > deadline:
                self.shot("no-window")
                raise AssertionError(f"{self.name}: no {instance} window")
            time.sleep(0.2)
        return found

    def to_front(self):
        """Brings the program's main window to the front of its screen (on a guest's screen the
        stream window covers it), for a screenshot of what the page shows. The main window is
        the largest of the program's own (the floating toolbar shares its class and title)."""
        def area(window):
            shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                                   env=self.desktop.env, capture_output=True, text=True).stdout
            g = dict(line.split("=", 1) for line in shell.split() if "=" in line)
            return int(g.get("WIDTH", 0)) * int(g.get("HEIGHT", 0))

        main = max(self.desktop.windows_of_class("kestrune"), key=area)
        subprocess.run(["xdotool", "windowactivate", "--sync", main], env=self.desktop.env,
                       check=True, timeout=30)

    def show(self, selector):
        """Scrolls the element into the window and returns once the page has drawn it: a
        screenshot then shows it."""
        drawn = self.desktop.run_async(SHOW, selector)
        self.check(drawn is True, f"{self.name}: {selector} not in the window: {drawn}")

    def gaps(self):
        return self.desktop.run("return window.__e2eViews.gaps;")

    def shot(self, label):
        self.shots += 1
        path = os.path.join(ARTEFACTS, f"{self.name}-{self.shots}-{label}.png")
        self.desktop.screenshot(path)

    def sign_in(self, email):
        """Signs in through the sign-in form."""
        self.wait_for("!!window.kestruneShell && "
                      "document.querySelector('[data-screen=\"auth\"] form') !== null")
        self.desktop.run(TYPE, '[data-screen="auth"] input[name="email"]', email)
        self.desktop.run(TYPE, '[data-screen="auth"] input[name="password"]', PASSWORD)
        self.desktop.run("document.querySelector('[data-screen=\"auth\"] form').requestSubmit();")
        self.wait_for("document.querySelector('[data-screen=\"home\"]') !== null")
        # From here on the page stays: the tracker sees every view the session publishes.
        tracking = self.desktop.run_async(TRACK_VIEWS)
        self.check(tracking is True, f"{self.name}: cannot follow the views: {tracking}")

    def close(self):
        self.desktop.close()


def both(action, items, keep=None):
    """Runs `action` on every item at once and returns the results in order. Every run ends
    before the first failure is raised; `keep`, when given, receives the results that came."""
    with concurrent.futures.ThreadPoolExecutor(len(items)) as pool:
        futures = [pool.submit(action, item) for item in items]
    results, failures = [], []
    for f in futures:
        try:
            results.append(f.result())
        except Exception as e:
            failures.append(e)
    if keep is not None:
        keep.extend(results)
    if failures:
        raise failures[0]
    return results


def guest_row(view):
    guests = view.get("guests") or []
    return guests[0] if len(guests) == 1 else None


def white_pixels(rows):
    """How many pixels of these RGB rows are close to white."""
    return sum(1 for row in rows for r, g, b in zip(row[0::3], row[1::3], row[2::3])
               if r > 220 and g > 220 and b > 220)


def b3sum(path):
    return subprocess.run(["b3sum", "--no-names", path], check=True, capture_output=True,
                          text=True).stdout.strip()


def active_window(desktop):
    """The window the display's window manager has active, or None."""
    out = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], env=desktop.env,
                         capture_output=True, text=True).stdout
    found = re.search(r"window id # (0x[0-9a-f]+)", out)
    return int(found.group(1), 16) if found else None


def fps_of(stats):
    fps = (stats or {}).get("fps")
    return fps if isinstance(fps, (int, float)) else 0


class TwoPrograms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTEFACTS, exist_ok=True)
        for old in os.listdir(ARTEFACTS):
            if old.endswith(".png"):
                os.remove(os.path.join(ARTEFACTS, old))
        cls.programs = []
        cls.coturn = cls.server = None
        cls.jacks = []
        cls.pulses = []
        try:
            # Each user's machine has its own JACK and sound servers: the guest's keyboard on one,
            # the host's virtual port on the other, so no port of one program can stand in for the
            # other's; each program plays and records on a null sink of its own.
            for who in ("host", "guest"):
                cls.jacks.append(Jack(who))
                cls.pulses.append(PulseServer())
            # A STUN address on this machine where nothing answers: the programs use it instead
            # of their built-in public servers. The relay is coturn, whose credentials the
            # devserver mints.
            cls.coturn = Coturn()
            secret_file = os.path.join(cls.coturn.dir, "turn-secret")
            with open(secret_file, "w") as f:
                f.write(cls.coturn.secret + "\n")
            cls.server = Devserver(DEVSERVER, [
                "--stun", f"stun:127.0.0.1:{free_port()}", "--turn-secret-file", secret_file,
                "--turn-url", f"turn:{cls.coturn.server}?transport=udp"])
            for who in (HOST, GUEST):
                cls.server.post("/v1/auth/register", {**who, "password": PASSWORD})
            # Both programs start at once: each start is long under the sanitizer. The host's
            # screen is no larger than its window needs, the guest's holds the stream window.
            # The host decides who comes in, goes only through the relay, and shares its whole
            # screen rather than its DAW alone, where a clock ticks.
            both(lambda who: Program(who[0], cls.server.url, *who[1:]),
                 [("host", "1280x800", {"autoAccept": False, "forceRelay": True,
                                        "dawOnly": False}, cls.jacks[0], cls.pulses[0]),
                  ("guest", "1600x1000", {}, cls.jacks[1], cls.pulses[1])],
                 keep=cls.programs)
            cls.host, cls.guest = cls.programs
            cls.host_jack, cls.guest_jack = cls.jacks
            cls.host.desktop._spawn(["xclock", "-digital", "-update", "1", "-geometry",
                                     "+480+560"], env=cls.host.desktop.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            step("both programs up")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        stop_all(cls)

    def test_host_admits_a_guest_by_code_and_sees_its_live_figures(self):
        host, guest = self.host, self.guest
        both(lambda p: p[0].sign_in(p[1]), [(host, HOST["email"]), (guest, GUEST["email"])])
        step("signed in")

        step("hosting")
        # Host: the pre-check, then the session screen with the code the server gave.
        host.press('[data-screen="home"] [data-action="host"]')
        host.press('[data-action="start-session"]')
        host.wait_for("document.querySelector('[data-screen=\"host\"] [data-code]') !== null")
        code = host.wait_for(f"/^[A-Z0-9]{{3}}-[A-Z0-9]{{3}}$/.test({text_of('[data-code]')}) && "
                             f"{text_of('[data-code]')}")
        live = host.view_where(lambda v: v.get("kind") == "host" and v.get("status") == "live",
                               "the host session live")
        self.assertEqual(live.get("code"), code)
        self.assertRegex(code, CODE)
        host.wait_for("document.body.innerText.includes('On air')")
        self.assertIn("No guests", host.page_text())
        host.shot("live")

        # "Copy code" puts the code on the clipboard, and says so only once it is there.
        copy_code = '[data-card="invite"] button'
        host.desktop.click(copy_code)
        # "Copied" shows for a moment only: what the page said is taken when it says it.
        said = host.wait_for(f"{text_of(copy_code)}.includes('Copied') && 'copied' || "
                             "document.body.innerText.includes('Could not copy.') && 'refused'")
        self.assertEqual(said, "copied")
        self.assertEqual(host.desktop.clipboard(), code)

        step("joining")
        # Guest: types the code as people do, lower case and without the hyphen.
        typed = code.replace("-", "").lower()
        guest.desktop.run(TYPE, "#join-code", typed)
        guest.wait_for(f"document.querySelector('#join-code').value === '{code}'")
        guest.desktop.run("document.querySelector('[data-code-field]').closest('form')"
                          ".requestSubmit();")
        guest.wait_for("document.querySelector('[data-screen=\"guest\"][data-status=\"waiting\"]')"
                       " !== null")
        waiting = guest.view_where(lambda v: v.get("kind") == "guest" and
                                   v.get("status") == "waiting", "the guest waiting")
        self.assertEqual(waiting.get("code"), code)
        self.assertEqual(waiting.get("hostName"), "Studio")
        shown = guest.page_text()
        self.assertIn(code, shown)
        self.assertIn("Studio", shown)
        guest.shot("waiting")

        step("admitting")
        # Host: the request is in the waiting room with the guest's name; "Admit" lets it in.
        host.wait_for(f"{text_of('[data-waiting-room] [data-request]')}.includes('Gina')")
        asked = host.view_where(lambda v: len(v.get("joinRequests") or []) == 1,
                                "one join request")
        self.assertEqual(asked["joinRequests"][0].get("name"), "Gina")
        self.assertIn("is asking to join", host.page_text())
        host.shot("request")
        host.press("[data-waiting-room] [data-request] button", "Admit")

        step("connected")
        # Guest: in the session, at the host's.
        guest.wait_for("document.querySelector('[data-screen=\"guest\"][data-status=\"connected\"]')"
                       " !== null")
        connected = guest.view_where(lambda v: v.get("status") == "connected" and
                                     fps_of(v.get("stats")) > 0,
                                     "the guest connected with pictures arriving")
        me = connected.get("me")
        self.assertIsInstance(me, int)
        self.assertIn("Studio", guest.page_text())

        step("figures")
        # Host: the guest's card with its figures, from the view and on the page.
        admitted = host.view_where(lambda v: (guest_row(v) or {}).get("connected") is True and
                                   fps_of(guest_row(v).get("stats")) > 0,
                                   "the guest connected with figures")
        row = guest_row(admitted)
        self.assertEqual(row.get("name"), "Gina")
        self.assertEqual(row.get("pid"), me)
        self.assertEqual(admitted.get("joinRequests"), [])
        card = f"[data-guest=\"{me}\"]"
        figures = host.wait_for(f"{text_of(card + ' [data-figures]')}")
        self.assertRegex(figures, r"[0-9]+ ms")
        self.assertRegex(figures, r"[0-9]+ fps")
        self.assertRegex(figures, r"[0-9]+\.[0-9] Mb/s")
        self.assertIn("Gina", host.desktop.run(f"return {text_of(card)};"))
        self.assertIsNone(host.desktop.run("return document.querySelector('[data-waiting-room]');"))
        step("live figures")
        # The figures are live: a later view brings other ones, and the page follows it.
        first = row.get("stats")
        host.view_where(lambda v: guest_row(v) is not None and
                        guest_row(v).get("stats") not in (None, first),
                        "newer figures for the guest")
        host.wait_for(f"{text_of(card + ' [data-figures]')} !== {json.dumps(figures)}")
        host.shot("guest-figures")
        guest.shot("connected")

        step("relay")
        # The host forced the relay: its link to the guest runs through coturn, which allocated.
        host.view_where(lambda v: (guest_row(v) or {}).get("relayed") is True,
                        "the guest's link through the relay")
        self.assertRegex(self.coturn.log(), r"ALLOCATE processed, success")

        step("stream window")
        # The guest's stream window, found by its class whatever its title says.
        windows = guest.wait_for_windows()
        self.assertEqual(len(windows), 1, windows)
        # It shows the host's screen: the clock's white face in its lower half (the guest's own
        # toolbar sits over the top), changing as the clock ticks.
        deadline = time.monotonic() + LONG
        while (white := white_pixels(guest.desktop.screen_part(windows[0], 0.5))) < 500:
            if time.monotonic() > deadline:
                guest.shot("stream-window-without-picture")
                self.fail(f"no host picture in the stream window ({white} white pixels)")
            time.sleep(0.2)
        first = guest.desktop.screen_part(windows[0], 0.5)
        while guest.desktop.screen_part(windows[0], 0.5) == first:
            if time.monotonic() > deadline:
                guest.shot("stream-window-still")
                self.fail("the stream window's picture never changes")
            time.sleep(0.2)
        guest.shot("stream-window")

        step("host figures")
        # The host's own view: the capture's frame rate, and the guest counted as a viewer of the
        # display it watches.
        host.view_where(lambda v: ((v.get("video") or {}).get("captureFps") or 0) > 0 and
                        any(d.get("viewers", 0) >= 1 for d in v.get("displays") or []),
                        "the capture's frame rate and one viewer")
        host.wait_for(text_of('[data-card="signal"]') + ".match(/\\b[1-9][0-9]* fps/) !== null")

        step("sound")
        # Each program is on its own sound server, where no DAW plays: the host's DAW sound has
        # no source, and its signal card says so rather than showing a dash.
        host.view_where(lambda v: (v.get("audio") or {}).get("source") == "none",
                        "the host's sound without a source")
        host.wait_for(text_of('[data-card="signal"]') + ".match(/Audio\\s*None/) !== null")
        host.show('[data-card="signal"]')
        host.shot("signal")

        step("files")
        # A folder sent by the guest arrives whole: each file stored on the host with the same
        # BLAKE3 hash, and listed among the host's received files.
        folder = os.path.join(guest.desktop.home, "Bounce")
        sent = {}
        for relative, size in (("kick.wav", 3_000), ("stems/bass.wav", 200_000),
                               ("stems/keys/chords.mid", 1_500)):
            path = os.path.join(folder, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            sent[os.path.basename(relative)] = b3sum(path)
        answer = guest.desktop.invoke("guest_send_files", {"paths": [folder]})
        self.assertIn("ok", answer, answer)
        received = host.view_where(
            lambda v: {f.get("name") for f in v.get("files") or []
                       if f.get("status") == "stored"} >= set(sent),
            "the folder's files stored")
        for entry in received["files"]:
            if entry.get("name") in sent and entry.get("status") == "stored":
                self.assertEqual(b3sum(entry["path"]), sent[entry["name"]], entry)
        for name in sent:
            host.wait_for(f"document.body.innerText.includes({json.dumps(name)})")
        host.shot("received-files")
        # The guest's page, in front of its stream window from here on, shows the folder sent.
        guest.to_front()
        guest.wait_for(text_of('[data-screen="guest"]') + ".includes('Bounce')")
        guest.shot("sent-folder")

        step("pause and cancel")
        # A long file: paused, it stays paused; resumed, it goes on; cancelled, it never arrives.
        take = os.path.join(guest.desktop.home, "Long Take.wav")
        with open(take, "wb") as f:
            for _ in range(32):
                f.write(os.urandom(8 * 1024 * 1024))
        self.assertIn("ok", guest.desktop.invoke("guest_send_files", {"paths": [take]}))

        def transfer(status):
            return lambda v: any(t.get("name") == "Long Take.wav" and t.get("status") == status
                                 for t in v.get("transfers") or [])

        sending = guest.view_where(transfer("sending"), "the long file sending")
        tid = next(t["id"] for t in sending["transfers"] if t.get("name") == "Long Take.wav")
        self.assertIn("ok", guest.desktop.invoke("guest_pause_files",
                                                 {"ids": [tid], "paused": True}))
        guest.view_where(transfer("paused"), "the long file paused")
        self.assertIn("ok", guest.desktop.invoke("guest_pause_files",
                                                 {"ids": [tid], "paused": False}))
        guest.view_where(transfer("sending"), "the long file sending again")
        self.assertIn("ok", guest.desktop.invoke("guest_cancel_files", {"ids": [tid]}))
        guest.view_where(transfer("cancelled"), "the long file cancelled")
        self.assertNotIn("Long Take.wav", [f.get("name") for f in host.view_where(
            lambda v: True, "the host's view").get("files") or [] if f.get("status") == "stored"])
        self.assertEqual([os.path.join(d, n) for d, _, names in os.walk(host.desktop.home)
                          for n in names if n == "Long Take.wav"], [])
        guest.shot("cancelled")

        step("focus window")
        # A DAW window on the host's screen (its class names a DAW) behind the host's own
        # window: the guest's focus request brings it to the front.
        host.desktop._spawn(["xlogo", "-name", "Bitwig Studio", "-geometry", "400x300+60+60"],
                            env=host.desktop.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
        daw = int(host.wait_for_windows("Bitwig Studio")[0])
        subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "^kestrune$",
                        "windowactivate", "--sync"], env=host.desktop.env, check=True,
                       timeout=30)
        self.assertNotEqual(active_window(host.desktop), daw)
        listed = guest.view_where(lambda v: any(w.get("process") == "Bitwig Studio"
                                                for w in v.get("windows") or []),
                                  "the host's DAW window listed")
        wid = next(w["id"] for w in listed["windows"] if w.get("process") == "Bitwig Studio")
        self.assertEqual(wid, daw)
        host.shot("daw-behind")
        # The guest asks from its page: the host's windows card, among the session's further
        # details, lists the DAW's window by its title with a button that brings it forward.
        guest.press('[data-screen="guest"] [data-action="more"]')
        guest.wait_for(text_of('[data-card="windows"]') + ".includes('Bitwig Studio')")
        guest.show('[data-card="windows"]')
        guest.shot("host-windows")
        guest.press('[data-card="windows"] button[aria-label="Show Bitwig Studio"]')
        deadline = time.monotonic() + LONG
        while active_window(host.desktop) != daw:
            if time.monotonic() > deadline:
                host.shot("focus-refused")
                self.fail("the DAW window did not come to the front")
            time.sleep(0.2)
        host.shot("focused")

        step("MIDI")
        # A note played on a JACK keyboard on the guest's machine reaches the virtual port on
        # the host's.
        keys = self.guest_jack.spawn(["jack_midiseq", "keys", "24000", "0", "60", "12000"])
        deadline = time.monotonic() + LONG
        while "keys:out" not in self.guest_jack.ports():
            self.assertLess(time.monotonic(), deadline, "the keyboard never showed its port")
            time.sleep(0.2)
        answer = guest.desktop.invoke("guest_set_midi_input", {"port": "keys:out"})
        self.assertIn("ok", answer, answer)
        guest.view_where(lambda v: v.get("midiInput") == "keys:out", "the keyboard chosen")
        # What the monitor heard goes to a file line by line: read through a pipe, a line that
        # never comes would hold the test past any deadline.
        heard_file = os.path.join(host.desktop.home, "midi-monitor.txt")
        with open(heard_file, "w") as out:
            monitor = self.host_jack.spawn(["stdbuf", "-oL", "jack_midi_dump", "-a"], stdout=out)
        while not self.host_jack.connect("Kestrune:Kestrune", "midi-monitor:input"):
            self.assertLess(time.monotonic(), deadline, "no virtual port on the host")
            time.sleep(0.2)

        def heard():
            with open(heard_file, errors="replace") as f:
                return re.search(r"^\s*\d+: 90 3c ", f.read(), re.MULTILINE) is not None

        while not heard():
            self.assertLess(time.monotonic(), deadline,
                            "the guest's note never reached the host's port")
            time.sleep(0.2)
        for p in (keys, monitor):
            p.terminate()
            p.wait(timeout=10)

        step("leaving")
        # The guest leaves: its screen says the session is over, the host's list empties.
        guest.press('[data-screen="guest"] [data-action="leave"]')
        guest.wait_for("document.querySelector('[data-screen=\"guest\"][data-status=\"ended\"]')"
                       " !== null")
        left = guest.view_where(lambda v: v.get("status") == "ended", "the guest's session over")
        self.assertEqual((left.get("endedReason") or {}).get("key"), "backend.end.left")
        self.assertIn(code, guest.page_text())
        step("stream window")
        deadline = time.monotonic() + LONG
        while guest.desktop.windows_of_class(STREAM_WINDOW):
            if time.monotonic() > deadline:
                guest.shot("stream-window-left")
                self.fail("the stream window stays open after leaving")
            time.sleep(0.2)
        guest.shot("ended")
        host.wait_for(f"document.querySelector('{card}') === null")
        host.view_where(lambda v: v.get("guests") == [], "no guest left")
        host.wait_for("document.body.innerText.includes('No guests')")
        # Both programs remember the session: the host lists the guest who was there, the
        # guest's history holds the session it joined.
        host.wait_for(f"{text_of('[data-recent-guests]')}.includes('Gina')")
        joined = guest.desktop.invoke("history_get", {})
        self.assertIn("ok", joined, joined)
        self.assertEqual([(s["code"], s["hostName"]) for s in joined["ok"]["sessions"]],
                         [(code, "Studio")])
        host.shot("alone")

        step("ending")
        # The host ends: back home, the view idle.
        host.press('[data-screen="host"] [data-action="end"]')
        host.wait_for("document.querySelector('[data-screen=\"home\"]') !== null")
        host.view_where(lambda v: v.get("kind") == "idle", "the host's view idle")
        host.shot("home")
        # Every patch applied on the view it was made from.
        self.assertEqual(host.gaps(), 0)
        self.assertEqual(guest.gaps(), 0)
        # Neither page met an error on the way.
        self.assertEqual(host.desktop.console_errors(), [])
        self.assertEqual(guest.desktop.console_errors(), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
