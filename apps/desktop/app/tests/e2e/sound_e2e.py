"""The host's DAW sound reaches a guest whole, between two kestrune programs, each with its own
Xvfb display, home, JACK server and PulseAudio server with a null sink, against the local
devserver and coturn.

On the host a "DAW" plays a 440 Hz tone into its sound server through an ordinary stream (a
player whose process goes by a DAW's name); no plug-in runs, so the host records the DAW's own
stream. The guest records what its null sink plays, and every 20 ms window of that recording is
measured against the tone: its level and how much of it a 440 Hz sine does not explain (a gap,
a click, a jump or a wrong pitch all leave a residue).

- Under a busy loop at ordinary priority on every processor but one, at least 99 % of the
  guest's windows are clean, and the guest's "Dropouts" figure grew by exactly the gaps heard.
- The host's own sound routing is what it was before hosting: the same sink inputs on the same
  sinks, the same default sink and the same modules, during the session and after it.
- A DAW on the host's JACK server (a JACK client playing a tone on its own ports) replaces the
  first: the host records its ports and the guest hears its two tones.

    sound_e2e.py <kestrune program> <devserver script> <artefact folder>
"""

import array
import json
import math
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import Coturn, Devserver, PulseServer, free_port, make_realtime  # noqa: E402
from session_e2e import (  # noqa: E402
    ARTEFACTS, DEVSERVER, LONG, PASSWORD, TYPE, Jack, Program, both, fps_of, step, stop_all,
    text_of)

HOST = {"email": "studio@example.test", "display_name": "Studio"}
GUEST = {"email": "gina@example.test", "display_name": "Gina"}

RATE = 48000
WINDOW = RATE // 50  # 20 ms
TONE_HZ = 440.0
TONE_LEVEL = 0.25
# jack_simple_client's tone: a 200-sample table read one step at a time on its first port and
# three steps on its second, at 0.2 of full scale.
JACK_TONES = (RATE / 200, 3 * RATE / 200)
# A window is clean when a sine of the tone's pitch explains all but this share of its energy
# (coding noise of the stream sits two orders below; a 1 ms hole or a sample's jump far above),
# at a level within this many dB of the stream's usual one.
MAX_RESIDUE = 0.01
LEVEL_DB = 1.5
# The share of clean windows the guest must hear under load.
CLEAN_SHARE = 0.99
# Seconds of the guest's sound heard under load, and a clean stretch on either side of the
# span the "Dropouts" figure is read around: a gap heard there would fall on either side of a
# figure published once a second.
LOADED_SECONDS = 20
QUIET_WINDOWS = 100
# The name the host's "DAW" processes go by: a DAW the host recognises by its program's name.
DAW_NAME = "renoise-e2e-tone"


def sine_fit(samples, start, basis):
    """(amplitude, residue share) of the 20 ms window of `samples` at `start` against the best
    sine of the basis's pitch: the least-squares fit over a sine and a cosine of it."""
    s, c, ss, cc, sc = basis
    x = samples[start:start + WINDOW]
    xx = math.fsum(v * v for v in x)
    if xx <= 0:
        return 0.0, 1.0
    xs = math.fsum(a * b for a, b in zip(x, s))
    xc = math.fsum(a * b for a, b in zip(x, c))
    det = ss * cc - sc * sc
    a = (xs * cc - xc * sc) / det
    b = (xc * ss - xs * sc) / det
    explained = a * xs + b * xc
    amplitude = math.sqrt(max(explained, 0.0) * 2 / WINDOW)
    return amplitude, max(xx - explained, 0.0) / xx


def basis_of(hz):
    s = [math.sin(2 * math.pi * hz * n / RATE) for n in range(WINDOW)]
    c = [math.cos(2 * math.pi * hz * n / RATE) for n in range(WINDOW)]
    return (s, c, math.fsum(v * v for v in s), math.fsum(v * v for v in c),
            math.fsum(a * b for a, b in zip(s, c)))


class Recording:
    """parec on the guest's null sink's monitor, writing raw float stereo to a file that the
    test reads as it grows; `windows` holds, for every whole 20 ms window so far, per channel
    (amplitude, residue share) against the channel's expected pitch."""

    def __init__(self, pulse, path, tones):
        self.path = path
        self.bases = [basis_of(hz) for hz in tones]
        self.windows = []
        self.read_bytes = 0
        self.out = open(path, "wb")
        env = {**os.environ, **pulse.env}
        self.proc = subprocess.Popen(
            ["parec", "--raw", "--format=float32le", f"--rate={RATE}", "--channels=2",
             "--latency-msec=20", "-d", "kt_null.monitor"],
            env=env, stdout=self.out, stderr=subprocess.DEVNULL, start_new_session=True)
        # parec's reads are only relayed by the server: late ones lose nothing, yet a recorder
        # that falls far behind would end the test's waits late.
        make_realtime(self.proc.pid)

    def update(self):
        """Measures the windows recorded since the last call; returns how many there are."""
        self.out.flush()
        frame = 8
        with open(self.path, "rb") as f:
            f.seek(self.read_bytes)
            data = f.read()
        whole = len(data) // (WINDOW * frame) * WINDOW * frame
        if whole == 0:
            return len(self.windows)
        self.read_bytes += whole
        samples = array.array("f")
        samples.frombytes(data[:whole])
        left, right = samples[0::2], samples[1::2]
        for start in range(0, len(left), WINDOW):
            self.windows.append(tuple(sine_fit(channel, start, basis)
                                      for channel, basis in zip((left, right), self.bases)))
        return len(self.windows)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.out.close()


def usual_levels(windows):
    """Per channel, the median amplitude of the windows that carry the tone at all."""
    levels = []
    for channel in range(2):
        heard = sorted(w[channel][0] for w in windows if w[channel][1] < MAX_RESIDUE)
        levels.append(heard[len(heard) // 2] if heard else 0.0)
    return levels


def clean(window, levels):
    for (amplitude, residue), usual in zip(window, levels):
        if usual <= 0 or residue >= MAX_RESIDUE:
            return False
        if abs(20 * math.log10(max(amplitude, 1e-9) / usual)) > LEVEL_DB:
            return False
    return True


def gap_list(flags, offset):
    """(start in seconds of the recording, length in ms) of each run of glitched windows."""
    out = []
    for i, ok in enumerate(flags):
        if ok:
            continue
        if i == 0 or flags[i - 1]:
            out.append([round((offset + i) / 50, 2), 0])
        out[-1][1] += 20
    return out


def gaps_in(flags):
    """Runs of glitched windows: one gap each, however many windows it spans."""
    return sum(1 for i, ok in enumerate(flags) if not ok and (i == 0 or flags[i - 1]))


class BusyLoops:
    """A busy loop at ordinary priority (nice 0, whatever the test's own) on each processor the
    test may use but the last, each held to its own processor, stopped by `close`. Counted from
    the test's own processors: loops for processors it may not use would only crowd the ones it
    may, and leave none free."""

    def __init__(self):
        cpus = sorted(os.sched_getaffinity(0))
        self.procs = [subprocess.Popen(
            ["/usr/bin/python3", "-c", "while True: pass"], start_new_session=True,
            preexec_fn=lambda cpu=cpu: (os.setpriority(os.PRIO_PROCESS, 0, 0),
                                        os.sched_setaffinity(0, {cpu})))
            for cpu in cpus[:-1] or cpus]

    def close(self):
        for p in self.procs:
            p.kill()
            p.wait()
        self.procs = []


class PulseDaw:
    """The host's "DAW": a player on the host's sound server whose process goes by a DAW's name,
    fed a continuous tone by a thread of the test until `close`."""

    def __init__(self, pulse):
        env = {**os.environ, **pulse.env}
        self.proc = subprocess.Popen(
            [DAW_NAME, "--playback", "--raw", "--format=float32le", f"--rate={RATE}",
             "--channels=2", "--client-name=DAW"], executable="/usr/bin/pacat", env=env,
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        # One period of 440 Hz at 48 kHz is 109.09 samples: 11 periods fill 1200 samples
        # exactly, so the block repeats without a seam.
        block = array.array("f")
        for n in range(1200):
            v = TONE_LEVEL * math.sin(2 * math.pi * TONE_HZ * n / RATE)
            block.extend((v, v))
        self.block = block.tobytes() * 40  # one second
        self.thread = threading.Thread(target=self._feed, daemon=True)
        self.thread.start()

    def _feed(self):
        try:
            while True:
                self.proc.stdin.write(self.block)
        except (BrokenPipeError, ValueError, OSError):
            pass

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.thread.join(timeout=10)


def routing(pulse):
    """What the host's own sound server routes: each sink input's sink and client, the default
    sink and every module with its arguments. The capture's own record streams are source
    outputs and are not part of it."""
    env = {**os.environ, **pulse.env}

    def listing(what):
        out = subprocess.run(["pactl", "list", "short", what], env=env, capture_output=True,
                             text=True, check=True).stdout
        return sorted(tuple(line.split("\t")) for line in out.splitlines() if line.strip())

    sinks = {row[0]: row[1] for row in listing("sinks")}
    inputs = sorted((row[0], sinks.get(row[1], row[1])) for row in listing("sink-inputs"))
    default = subprocess.run(["pactl", "get-default-sink"], env=env, capture_output=True,
                             text=True, check=True).stdout.strip()
    modules = sorted((row[1], row[2] if len(row) > 2 else "") for row in listing("modules"))
    return {"sink inputs": inputs, "default sink": default, "sinks": sorted(sinks.values()),
            "modules": modules}


def dropouts(view):
    return ((view or {}).get("stats") or {}).get("audioUnderruns")


def jack_when_free(name):
    """A JACK server of the test's own, once the machine has room for one: JACK keeps a small
    table of servers across the machine, which other tests' servers may fill for a while."""
    deadline = time.monotonic() + 2 * LONG
    while True:
        try:
            return Jack(name)
        except subprocess.CalledProcessError:
            if time.monotonic() > deadline:
                raise
            time.sleep(1)


class NoJack:
    """The guest's machine runs no JACK server: a name no server has."""
    name = f"kt-sound-e2e-none-{os.getpid()}"


class GuestHearsTheDaw(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTEFACTS, exist_ok=True)
        cls.programs = []
        cls.coturn = cls.server = None
        cls.jacks = []
        cls.pulses = []
        cls.daw = cls.recording = cls.host_recording = None
        try:
            # Only the host's DAW needs a JACK server: this machine's JACK allows few servers
            # at once, and every other test's take theirs.
            cls.jacks.append(jack_when_free("sound-host"))
            for _ in ("host", "guest"):
                # The sound servers and the recorders run as a desktop's sound server does, in
                # the real-time class: the busy loops of the test are for the programs, and the
                # machine's other work must not break the servers' own relay of their clients'
                # data.
                cls.pulses.append(PulseServer(realtime=True))
            cls.coturn = Coturn()
            secret_file = os.path.join(cls.coturn.dir, "turn-secret")
            with open(secret_file, "w") as f:
                f.write(cls.coturn.secret + "\n")
            cls.server = Devserver(DEVSERVER, [
                "--stun", f"stun:127.0.0.1:{free_port()}", "--turn-secret-file", secret_file,
                "--turn-url", f"turn:{cls.coturn.server}?transport=udp"])
            for who in (HOST, GUEST):
                cls.server.post("/v1/auth/register", {**who, "password": PASSWORD})
            both(lambda who: Program(who[0], cls.server.url, *who[1:]),
                 [("host", "1280x800", {"autoAccept": False, "dawOnly": False}, cls.jacks[0],
                   cls.pulses[0]),
                  ("guest", "1600x1000", {}, NoJack(), cls.pulses[1])],
                 keep=cls.programs)
            cls.host, cls.guest = cls.programs
            cls.host_jack = cls.jacks[0]
            step("both programs up")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for recording in (cls.recording, cls.host_recording):
            if recording:
                recording.close()
        if cls.daw:
            cls.daw.close()
        # Each program's log, whose once-a-30-seconds audio lines say what its side counted.
        for program in cls.programs:
            for root, _, names in os.walk(program.desktop.home):
                for name in names:
                    if name.startswith("kestrune") and ".log" in name:
                        shutil.copy(os.path.join(root, name),
                                    os.path.join(ARTEFACTS, f"{program.name}-{name}"))
        if cls.programs:
            stop_all(cls)
            return
        # A start that failed before any program ran: stop_all begins with the programs.
        for server in (cls.server, cls.coturn, *cls.jacks, *cls.pulses):
            if server:
                server.close()

    def join(self):
        host, guest = self.host, self.guest
        both(lambda p: p[0].sign_in(p[1]), [(host, HOST["email"]), (guest, GUEST["email"])])
        host.press('[data-screen="home"] [data-action="host"]')
        host.press('[data-action="start-session"]')
        code = host.wait_for(f"/^[A-Z0-9]{{3}}-[A-Z0-9]{{3}}$/.test({text_of('[data-code]')}) && "
                             f"{text_of('[data-code]')}")
        guest.desktop.run(TYPE, "#join-code", code)
        guest.wait_for(f"document.querySelector('#join-code').value === '{code}'")
        guest.desktop.run("document.querySelector('[data-code-field]').closest('form')"
                          ".requestSubmit();")
        host.wait_for(f"{text_of('[data-waiting-room] [data-request]')}.includes('Gina')")
        host.press("[data-waiting-room] [data-request] button", "Admit")
        guest.view_where(lambda v: v.get("status") == "connected" and
                         fps_of(v.get("stats")) > 0, "the guest connected")

    def wait_for_windows(self, count, what):
        deadline = time.monotonic() + LONG
        while self.recording.update() < count:
            if self.recording.proc.poll() is not None:
                self.fail("the guest's recorder stopped")
            if time.monotonic() > deadline:
                self.fail(f"the guest's recording never reached {what}")
            time.sleep(0.1)

    def wait_for_clean_stretch(self, since, levels, what):
        """The index of the first window after `since` that ends QUIET_WINDOWS clean ones."""
        deadline = time.monotonic() + LONG
        checked, run = since, 0
        while True:
            self.recording.update()
            for i in range(checked, len(self.recording.windows)):
                run = run + 1 if clean(self.recording.windows[i], levels) else 0
                if run >= QUIET_WINDOWS:
                    return i + 1
            checked = len(self.recording.windows)
            if time.monotonic() > deadline:
                self.fail(f"no clean second in the guest's sound {what}")
            time.sleep(0.1)

    def figure_now(self):
        """The guest's "Dropouts" figure from the first view published after this call with
        figures newer than the last ones before it."""
        guest = self.guest
        guest.seen = guest.desktop.run("return window.__e2eViews.views.length;")
        last = guest.desktop.run("return window.__e2eViews.views.at(-1);")
        return dropouts(guest.view_where(
            lambda v: dropouts(v) is not None and v.get("stats") != (last or {}).get("stats"),
            "fresh figures"))

    def figure_between_clean_windows(self, since, levels, what):
        """(the "Dropouts" figure, the window it stands at): read while the guest hears clean
        sound from half a second before until half a second after, so that no gap can fall on the
        wrong side of it, whenever the guest counted it and published the count."""
        while True:
            self.wait_for_clean_stretch(since, levels, what)
            before = self.recording.update()
            figure = self.figure_now()
            after = self.recording.update()
            self.wait_for_windows(after + QUIET_WINDOWS // 4, "a moment past the figure")
            around = self.recording.windows[before - QUIET_WINDOWS // 4:after + QUIET_WINDOWS // 4]
            if all(clean(w, levels) for w in around):
                return figure, before
            since = after

    def test_guest_hears_the_daw_under_load_and_the_host_keeps_its_routing(self):
        host, guest = self.host, self.guest
        host_pulse, guest_pulse = self.pulses
        self.daw = PulseDaw(host_pulse)
        deadline = time.monotonic() + LONG
        while not any(row[1] == "kt_null" for row in routing(host_pulse)["sink inputs"]):
            self.assertLess(time.monotonic(), deadline, "the DAW never played")
            time.sleep(0.1)
        before = routing(host_pulse)
        step("hosting")
        self.join()
        host.view_where(lambda v: (v.get("audio") or {}).get("source") == "loopback",
                        "the DAW's sound captured")
        step("recording")
        self.recording = Recording(guest_pulse, os.path.join(ARTEFACTS, "guest.raw"),
                                   (TONE_HZ, TONE_HZ))
        # What the host's own speakers play: a gap there is the DAW's, which the guest can only
        # hear as it was.
        self.host_recording = Recording(host_pulse, os.path.join(ARTEFACTS, "host.raw"),
                                        (TONE_HZ, TONE_HZ))
        deadline = time.monotonic() + LONG
        while not any(w[0][1] < MAX_RESIDUE and w[0][0] > TONE_LEVEL / 4
                      for w in self.recording.windows):
            self.recording.update()
            self.assertLess(time.monotonic(), deadline, "the guest never heard the tone")
            time.sleep(0.1)
        # The stream's own level, over a second of it settled.
        first = next(i for i, w in enumerate(self.recording.windows) if w[0][1] < MAX_RESIDUE)
        self.wait_for_windows(first + 2 * QUIET_WINDOWS, "two seconds of sound")
        levels = usual_levels(self.recording.windows[first:])
        self.assertTrue(all(level > TONE_LEVEL / 4 for level in levels), levels)
        self.assertEqual(routing(host_pulse), before, "the host's routing while hosting")

        step("quiet before the load")
        figure_before, span_from = self.figure_between_clean_windows(first, levels,
                                                                     "before the load")
        step("loaded")
        loops = BusyLoops()
        try:
            loaded_from = self.recording.update()
            self.wait_for_windows(loaded_from + LOADED_SECONDS * 50, "the loaded seconds")
            loaded_to = self.recording.update()
        finally:
            loops.close()
        step("quiet after the load")
        figure_after, span_to = self.figure_between_clean_windows(loaded_to, levels,
                                                                  "after the load")
        windows = self.recording.windows
        flags = [clean(w, levels) for w in windows[span_from:span_to]]
        loaded = [clean(w, levels) for w in windows[loaded_from:loaded_to]]
        bad = [i for i, ok in enumerate(loaded) if not ok]
        self.host_recording.update()
        host_windows = self.host_recording.windows
        host_levels = usual_levels(host_windows)
        host_glitched = sum(1 for w in host_windows if not clean(w, host_levels))
        report = {"loaded windows": len(loaded), "glitched": len(bad),
                  "first glitched": [(loaded_from + i, windows[loaded_from + i])
                                     for i in bad[:3]],
                  "gaps (s, ms)": gap_list(flags, span_from),
                  "gaps heard": gaps_in(flags), "dropouts": (figure_before, figure_after),
                  "host's own windows": len(host_windows), "host's own glitched": host_glitched}
        step(f"guest's sound: {json.dumps(report)}")
        # Each finding on its own: the routing and the JACK DAW are looked at whatever the
        # loaded sound was like.
        with self.subTest("clean under load"):
            self.assertGreaterEqual(loaded.count(True), CLEAN_SHARE * len(loaded), report)
        with self.subTest("dropouts as heard"):
            self.assertEqual(figure_after - figure_before, gaps_in(flags), report)
        self.assertEqual(routing(host_pulse), before, "the host's routing while hosting")

        step("JACK")
        # The DAW moves to JACK: the host finds it there and records its ports.
        self.daw.close()
        self.daw = None
        # A DAW's program file and its JACK client both go by the DAW's name.
        daw = os.path.join(host.desktop.home, DAW_NAME)
        shutil.copy("/usr/bin/jack_simple_client", daw)
        self.host_jack.spawn([daw, DAW_NAME])
        self.recording.bases = [basis_of(hz) for hz in JACK_TONES]
        self.recording.update()
        heard_from = len(self.recording.windows)
        deadline = time.monotonic() + LONG
        while True:
            self.recording.update()
            windows = self.recording.windows[heard_from:]
            streak = 0
            for w in windows:
                streak = streak + 1 if all(r < MAX_RESIDUE and a > 0.05 for a, r in w) else 0
                if streak >= QUIET_WINDOWS:
                    break
            if streak >= QUIET_WINDOWS:
                break
            if time.monotonic() > deadline:
                self.fail("the guest never heard the JACK DAW's tones")
            time.sleep(0.1)

        step("ending")
        guest.press('[data-screen="guest"] [data-action="leave"]')
        host.view_where(lambda v: v.get("guests") == [], "no guest left")
        host.press('[data-screen="host"] [data-action="end"]')
        host.view_where(lambda v: v.get("kind") == "idle", "the host's view idle")
        after = routing(host_pulse)
        # The DAW's player is gone by now; everything else is as the host had it.
        self.assertEqual({k: v for k, v in after.items() if k != "sink inputs"},
                         {k: v for k, v in before.items() if k != "sink inputs"})
        self.assertEqual(after["sink inputs"], [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
