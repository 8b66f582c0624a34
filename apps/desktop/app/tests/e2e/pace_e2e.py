"""Two kestrune programs, as in the two-program test, over and over: the host starts a session, the
guest joins by its code and is admitted at once, so its first picture is the one of a capture
that has only just started; the guest then clicks on the host's screen several times, and a
recorder window on the host's X server logs each press it delivers; the guest leaves and the host
ends. Every admission must end in a picture shown in the guest's stream window and every click
in a press on the host.

How long each took is reported, not judged: from pressing "Admit" to the first picture shown, and
from the guest's click (the XTest press on its X server) to the press on the host's X server, with
the programs' own steps in between (their debug lines under the "latency" targets, stamped with
the same monotonic clock, and the steps of a guest's arrival, placed by their log time). The
figures go to standard error and to pace.json in the artefact folder.

    pace_e2e.py <kestrune program> <devserver script> <artefact folder>
"""

import datetime
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import (  # noqa: E402
    Coturn, Devserver, PressRecorder, PulseServer, XTestHand, x_time_of, x_time_since)
from session_e2e import (  # noqa: E402
    ARTEFACTS, DEVSERVER, GUEST, HOST, LONG, PASSWORD, PRESS, TYPE, Program,
    both, step, stop_all, text_of)

ADMISSIONS = 5
CLICKS = 6
HOST_SCREEN = (1280, 800)
# The recorder covers the middle of the host's screen, above the program's own window; the guest
# clicks where that lands in its stream window.
RECORDER = (140, 120, 1000, 560)
CLICK_AT = (0.5, 0.55)
# The debug lines each program writes along a click and the first picture, and nothing else of
# theirs at that level.
LATENCY_LOG = ("warn,panic=error,kestrune_lib=info,kestrune=info,kt_api=info,kt_session=info,"
               "kt_transport=info,kt_audio=info,kt_video=info,kt_render=info,kt_input=info,"
               "kt_midi=info,kt_files=info,kt_daw=info,kt_samples=info,kt_link_shm=info,"
               "kt_proto=info,kt_transport=debug,kt_session::latency=debug,kt_video::latency=debug,"
               "kt_render::latency=debug,kt_session::host::video=debug,kt_session::guest=debug,"
               "kt_session::guest_video=debug")


# The steps between the host's "Admit" and the guest's first picture, as each program logs them:
# (name, whose log, the line's text after its level).
ARRIVAL_STEPS = (
    ("host: candidates gathered", "host", r"DEBUG kt_transport: gathered "),
    ("guest: candidates gathered", "guest", r"DEBUG kt_transport: gathered "),
    ("guest: path chosen", "guest", r"INFO kt_transport::sys: QoS: audio/video flow"),
    ("guest: stream window open", "guest", r"DEBUG kt_render::latency: stream window open"),
    ("guest: link up", "guest", r"DEBUG kt_session::guest: link up"),
    ("guest: control lane open", "guest", r"DEBUG kt_session::guest: control lane open"),
    ("guest: welcomed", "guest", r"DEBUG kt_session::guest: welcomed"),
    ("guest: stream announced", "guest",
     r"DEBUG kt_session::guest: display \d+: stream .* announced"),
    ("host: keyframe for the new viewer asked", "host",
     r"DEBUG kt_session::host::video: display \d+: a new viewer, keyframe asked"),
    ("guest: keyframe received", "guest",
     r"DEBUG kt_session::guest_video: display \d+: keyframe \d+ received"),
    ("guest: decoding", "guest", r"DEBUG kt_session::guest_video: .*: decoding from keyframe"),
)
LOG_STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z ")


def logged_at(line, wall_minus_monotonic):
    """The monotonic time of a log line, from its wall-clock stamp (UTC)."""
    m = LOG_STAMP.match(line)
    if not m:
        return None
    wall = datetime.datetime.fromisoformat(m.group(1)).replace(tzinfo=datetime.timezone.utc)
    return wall.timestamp() - wall_minus_monotonic


class NoJack:
    """The name of a JACK server that nobody starts."""

    def __init__(self, name):
        self.name = name


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * (len(ordered) - 1) + 0.5))]


def summary(values):
    return {"n": len(values), "p50": percentile(values, 0.5), "p99": percentile(values, 0.99),
            "max": max(values) if values else None}


def geometry(desktop, window):
    shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)],
                           env=desktop.env, capture_output=True, text=True).stdout
    g = dict(line.split("=", 1) for line in shell.split() if "=" in line)
    return tuple(int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


class Pace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTEFACTS, exist_ok=True)
        cls.programs = []
        cls.coturn = cls.server = None
        cls.jacks = []
        cls.pulses = []
        try:
            # No JACK server: nothing here plays MIDI, and the machine's table of JACK servers
            # is shared with every other test. The programs look for one that is not there.
            for _ in ("host", "guest"):
                cls.pulses.append(PulseServer())
            nowhere = NoJack(f"kt-pace-e2e-{os.getpid()}")
            cls.coturn = Coturn()
            secret_file = os.path.join(cls.coturn.dir, "turn-secret")
            with open(secret_file, "w") as f:
                f.write(cls.coturn.secret + "\n")
            # The devserver's own STUN responder answers, as a public one does: a STUN address
            # where nothing answers would hold each side's gathering for its whole budget.
            cls.server = Devserver(DEVSERVER, [
                "--turn-secret-file", secret_file,
                "--turn-url", f"turn:{cls.coturn.server}?transport=udp"])
            for who in (HOST, GUEST):
                cls.server.post("/v1/auth/register", {**who, "password": PASSWORD})
            # The host shares its whole screen, where the recorder is, and decides who comes in.
            w, h = HOST_SCREEN
            env = {"KT_LOG": LATENCY_LOG, "JACK_NO_START_SERVER": "1"}
            both(lambda who: Program(who[0], cls.server.url, *who[1:], env=env),
                 [("host", f"{w}x{h}", {"autoAccept": False, "dawOnly": False}, nowhere,
                   cls.pulses[0]),
                  ("guest", "1600x1000", {}, nowhere, cls.pulses[1])],
                 keep=cls.programs)
            cls.host, cls.guest = cls.programs
            cls.recorder = PressRecorder(cls.host.desktop, RECORDER)
            cls.hand = XTestHand(cls.guest.desktop.display)
            step("both programs up")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        # The programs' logs, with their steps, for a person to read: the homes go with them.
        for program in cls.programs:
            with open(os.path.join(ARTEFACTS, f"{program.name}-program.log"), "w") as f:
                f.write(program.desktop.program_log())
        if getattr(cls, "hand", None):
            cls.hand.close()
        if getattr(cls, "recorder", None):
            cls.recorder.close()
        stop_all(cls)

    def start_hosting(self, host):
        host.press('[data-screen="home"] [data-action="host"]')
        host.press('[data-action="start-session"]')
        return host.wait_for(f"/^[A-Z0-9]{{3}}-[A-Z0-9]{{3}}$/.test({text_of('[data-code]')}) && "
                             f"{text_of('[data-code]')}")

    def join(self, guest, code):
        guest.wait_for("document.querySelector('#join-code') !== null")
        guest.desktop.run(TYPE, "#join-code", code)
        guest.wait_for(f"document.querySelector('#join-code').value === '{code}'")
        guest.desktop.run("document.querySelector('[data-code-field]').closest('form')"
                          ".requestSubmit();")

    def admit(self, host):
        """Presses "Admit" once it is there; returns time.monotonic() just before the press."""
        button = "[data-waiting-room] [data-request] button"
        deadline = time.monotonic() + LONG
        while not host.desktop.run(PRESS, button, "Admit", False):
            self.assertLess(time.monotonic(), deadline, "no join request to admit")
            time.sleep(0.05)
        pressed = time.monotonic()
        self.assertTrue(host.desktop.run(PRESS, button, "Admit", True))
        return pressed

    def shown_since(self, guest, seen):
        """The guest's first-picture lines after the first `seen` of them, once there is one."""
        deadline = time.monotonic() + LONG
        while True:
            shown = guest.desktop.latency_lines("kt_session::latency",
                                                r"first picture shown at (\d+) us")
            if len(shown) > seen:
                return int(shown[seen][0])
            if time.monotonic() > deadline:
                guest.shot("no-first-picture")
                self.fail("the guest's stream window never showed a picture")
            time.sleep(0.05)

    def click_once(self, point):
        """One click of the guest's; the host's press for it, in X time, and the click's."""
        before = len(self.recorder.presses())
        self.hand.move(*point)
        clicked = x_time_of(self.hand.click())
        deadline = time.monotonic() + LONG
        while len(presses := self.recorder.presses()) <= before:
            if time.monotonic() > deadline:
                self.host.shot("no-press")
                self.fail("the guest's click never reached the host's X server")
            time.sleep(0.01)
        return clicked, presses[before][0]

    def test_admissions_show_a_picture_and_clicks_land(self):
        host, guest = self.host, self.guest
        both(lambda p: p[0].sign_in(p[1]), [(host, HOST["email"]), (guest, GUEST["email"])])
        first_shown_ms = []
        admissions = []
        press_ms = []
        clicks = []
        for admission in range(ADMISSIONS):
            step(f"admission {admission + 1}")
            code = self.start_hosting(host)
            self.join(guest, code)
            admitted = self.admit(host)
            admissions.append(admitted)
            shown_us = self.shown_since(guest, admission)
            first_shown_ms.append(shown_us / 1000 - admitted * 1000)
            step(f"first picture {first_shown_ms[-1]:.0f} ms after the admission")

            windows = guest.wait_for_windows()
            x, y, w, h = geometry(guest.desktop, windows[0])
            point = (x + int(w * CLICK_AT[0]), y + int(h * CLICK_AT[1]))
            for _ in range(CLICKS):
                clicked, pressed = self.click_once(point)
                clicks.append(clicked)
                press_ms.append(x_time_since(clicked, pressed))
            step(f"clicks: {press_ms[-CLICKS:]} ms")

            guest.press('[data-screen="guest"] [data-action="leave"]')
            guest.wait_for("document.querySelector("
                           "'[data-screen=\"guest\"][data-status=\"ended\"]') !== null")
            guest.press('[data-screen="guest"] [data-action="home"]')
            host.press('[data-screen="host"] [data-action="end"]')
            both(lambda p: p.wait_for("document.querySelector('[data-screen=\"home\"]') !== null"),
                 [host, guest])

        hops = self.click_hops(clicks, press_ms)
        arrivals = self.arrival_steps(admissions, first_shown_ms)
        figures = {"admit_to_first_picture_ms": summary(first_shown_ms),
                   "admit_to_first_picture_steps_ms": arrivals,
                   "click_to_host_press_ms": summary(press_ms), "click_steps_ms": hops,
                   "first_pictures": self.first_picture_lines()}
        with open(os.path.join(ARTEFACTS, "pace.json"), "w") as f:
            json.dump(figures, f, indent=2)
        sys.stderr.write(json.dumps(figures, indent=2) + "\n")
        self.assertEqual(len(first_shown_ms), ADMISSIONS)
        self.assertEqual(len(press_ms), ADMISSIONS * CLICKS)

    def click_hops(self, clicks, press_ms):
        """Each click's steps through the two programs, as the X servers and the programs stamped
        them, in milliseconds after the click; the n-th line of each step is the n-th click's."""
        window = self.guest.desktop.latency_lines(
            "kt_render::latency", r"press of button \d+ \(X time (\d+) ms\) handled at (\d+) us")
        queued = self.guest.desktop.latency_lines(
            "kt_session::latency", r"press (\d+): from the window at (\d+) us, (\d+) rt packets at "
            r"(\d+) us")
        host_lines = self.host.desktop.latency_lines(
            "kt_session::latency", r"guest \d+ press (\d+): (.+?) at (\d+) us")
        steps = {}

        def add(name, value):
            steps.setdefault(name, []).append(value)

        for clicked, (x_time, window_us), (iseq, engine_us, _, sent_us), pressed in zip(
                clicks, window, queued, press_ms):
            add("guest X server", x_time_since(clicked, int(x_time)))
            add("stream window thread", (int(window_us) / 1000 - clicked) % (1 << 32))
            add("guest engine", (int(engine_us) / 1000 - clicked) % (1 << 32))
            add("rt lane send", (int(sent_us) / 1000 - clicked) % (1 << 32))
            seen = {}
            for host_iseq, what, at_us in host_lines:
                if host_iseq == iseq and what not in seen and int(at_us) >= int(window_us):
                    seen[what] = int(at_us)
            for what, at_us in seen.items():
                add(f"host: {what}", (at_us / 1000 - clicked) % (1 << 32))
            add("host X server", pressed)
        return {name: {**summary(values), "each": [round(v, 1) for v in values]}
                for name, values in steps.items()}

    def arrival_steps(self, admissions, first_shown_ms):
        """Each admission's steps up to its first picture, in milliseconds after "Admit": the
        first line of each step logged after that admission's press and before the next one."""
        wall_minus_monotonic = time.time() - time.monotonic()
        logs = {"host": self.host.desktop.program_log().splitlines(),
                "guest": self.guest.desktop.program_log().splitlines()}
        steps = {}
        for n, admitted in enumerate(admissions):
            until = admissions[n + 1] if n + 1 < len(admissions) else float("inf")
            for name, whose, pattern in ARRIVAL_STEPS:
                line = re.compile(pattern)
                for text in logs[whose]:
                    at = logged_at(text, wall_minus_monotonic)
                    if at is not None and admitted <= at < until and line.search(text):
                        steps.setdefault(name, []).append((at - admitted) * 1000)
                        break
            steps.setdefault("guest: first picture shown", []).append(first_shown_ms[n])
        return {name: {**summary(values), "each": [round(v, 1) for v in values]}
                for name, values in steps.items()}

    def first_picture_lines(self):
        """What the host said of each pipeline's opening and first picture."""
        pattern = re.compile(r"kt_video::latency: (.*)$")
        lines = self.host.desktop.program_log().splitlines()
        return [m.group(1) for m in map(pattern.search, lines) if m]


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
