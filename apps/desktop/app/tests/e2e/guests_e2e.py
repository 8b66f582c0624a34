"""Three kestrune programs hold one session: a host and two guests, each on its own Xvfb display
with its own home, against the local devserver and a local coturn. The host admits both guests
from its waiting room and both stream windows show the host's screen. On the host a recorder
window (xev) logs every pointer event that reaches the X server: guest Gina takes control by
pressing on it and drags across it while guest Gus clicks; what the host sees is Gina's press,
her motion with the button held and her release, and nothing of Gus while she holds control.
Once she is idle, Gus's click takes control from her and lands, with no button left down. Each
guest then leaves: its page says the session is over and its stream window goes away, and the
host's list follows.

Under the default free policy a guest with the control right takes control by using it; another
guest's input is refused while the holder is active, longer while the holder presses a button.

Screenshots of the three screens and the recorder's log are kept in the artefact folder.

    guests_e2e.py <kestrune program> <devserver script> <artefact folder>

The program, its pages and the devserver are driven by the same helpers as the two-program test
(session_e2e.py), which this file imports rather than copies.
"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import Coturn, Devserver, PulseServer, free_port  # noqa: E402
from session_e2e import (  # noqa: E402
    ARTEFACTS, DEVSERVER, LONG, PASSWORD, STREAM_WINDOW, TYPE, Jack, Program, both, fps_of,
    step, stop_all, text_of, white_pixels)

HOST = {"email": "studio@example.test", "display_name": "Studio"}
GINA = {"email": "gina@example.test", "display_name": "Gina"}
GUS = {"email": "gus@example.test", "display_name": "Gus"}

HOST_SCREEN = (1280, 800)
# The recorder covers the middle of the host's screen, above the program's own window.
RECORDER = (140, 120, 1000, 560)
# Where each guest acts, as fractions of its stream window: Gina's drag runs along one line,
# Gus clicks well below it. On the host the two lie on either side of SPLIT_Y, whatever the
# stream window's borders and letterbox do to the exact place.
GINA_Y = 0.52
GINA_XS = (0.35, 0.45, 0.55, 0.65)
GUS_AT = (0.5, 0.8)
SPLIT_Y = 540
NEAR = 60

BUTTON1_MASK = 0x100
EVENT = re.compile(r"^(ButtonPress|ButtonRelease|MotionNotify) event,.*?root:\((-?\d+),(-?\d+)\),"
                   r"\s*state (0x[0-9a-f]+)(?:, (?:button (\d+)|is_hint))?", re.S)


class Recorder:
    """xev's window on the host's display; every button and motion event the X server delivers
    there, in order, as (kind, x, y, state, button) with root coordinates."""

    def __init__(self, desktop):
        x, y, w, h = RECORDER
        self.path = os.path.join(desktop.home, "recorder.log")
        self.out = open(self.path, "wb")
        # Line-buffered, so that each event is in the file once the X server delivered it.
        desktop._spawn(["stdbuf", "-oL", "xev", "-geometry", f"{w}x{h}+{x}+{y}",
                        "-name", "kt-recorder", "-event", "mouse"],
                       env=desktop.env, stdout=self.out, stderr=subprocess.STDOUT)

    def events(self):
        self.out.flush()
        with open(self.path, "rb") as f:
            text = f.read().decode(errors="replace")
        found = []
        for block in text.split("\n\n"):
            m = EVENT.match(block.strip())
            if m:
                kind, x, y, state, button = m.groups()
                found.append((kind, int(x), int(y), int(state, 16),
                              int(button) if button else None))
        return found

    def wait_for(self, predicate, what):
        """The events up to and including the first one for which `predicate` holds."""
        deadline = time.monotonic() + LONG
        while True:
            events = self.events()
            for i, e in enumerate(events):
                if predicate(e):
                    return events[:i + 1]
            if time.monotonic() > deadline:
                raise AssertionError(f"the host's X server never delivered {what}; "
                                     f"last events: {events[-10:]}")
            time.sleep(0.1)

    def keep(self, name):
        with open(self.path, "rb") as f, open(os.path.join(ARTEFACTS, name), "wb") as out:
            out.write(f.read())


def host_x(fx):
    """Roughly where a point at that fraction of a stream window's width lands on the host: the
    picture spans about the window's width, give or take its borders."""
    return int(HOST_SCREEN[0] * fx)


def gina_side(e):
    return e[2] < SPLIT_Y


def gus_side(e):
    return e[2] >= SPLIT_Y


def geometry(desktop, window):
    shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)],
                           env=desktop.env, capture_output=True, text=True).stdout
    g = dict(line.split("=", 1) for line in shell.split() if "=" in line)
    return tuple(int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


class Hand:
    """One guest's mouse in its stream window, through the guest's own X server."""

    def __init__(self, program, window):
        self.program = program
        self.x, self.y, self.w, self.h = geometry(program.desktop, window)

    def point(self, fx, fy):
        return str(self.x + int(self.w * fx)), str(self.y + int(self.h * fy))

    def do(self, *argv):
        subprocess.run(["xdotool", *argv], env=self.program.desktop.env, check=True,
                       capture_output=True)

    def move(self, fx, fy):
        self.do("mousemove", *self.point(fx, fy))

    def down(self):
        self.do("mousedown", "1")

    def up(self):
        self.do("mouseup", "1")

    def click(self, fx, fy):
        self.do("mousemove", *self.point(fx, fy), "click", "1")


def guest_rows(view):
    return view.get("guests") or []


class HostAndTwoGuests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTEFACTS, exist_ok=True)
        for old in os.listdir(ARTEFACTS):
            if old.endswith(".png") or old.endswith(".log"):
                os.remove(os.path.join(ARTEFACTS, old))
        cls.programs = []
        cls.coturn = cls.server = None
        cls.jacks = []
        cls.pulses = []
        try:
            # Each user's machine has its own JACK and sound servers.
            for who in ("host", "gina", "gus"):
                cls.jacks.append(Jack(who))
                cls.pulses.append(PulseServer())
            cls.coturn = Coturn()
            secret_file = os.path.join(cls.coturn.dir, "turn-secret")
            with open(secret_file, "w") as f:
                f.write(cls.coturn.secret + "\n")
            cls.server = Devserver(DEVSERVER, [
                "--stun", f"stun:127.0.0.1:{free_port()}", "--turn-secret-file", secret_file,
                "--turn-url", f"turn:{cls.coturn.server}?transport=udp"])
            for who in (HOST, GINA, GUS):
                cls.server.post("/v1/auth/register", {**who, "password": PASSWORD})
            # The host decides who comes in and shares its whole screen (no DAW runs here), so
            # guest input may land on any window.
            w, h = HOST_SCREEN
            both(lambda who: Program(who[0], cls.server.url, *who[1:]),
                 [("host", f"{w}x{h}", {"autoAccept": False, "dawOnly": False}, cls.jacks[0],
                   cls.pulses[0]),
                  ("gina", "1600x1000", {}, cls.jacks[1], cls.pulses[1]),
                  ("gus", "1600x1000", {}, cls.jacks[2], cls.pulses[2])],
                 keep=cls.programs)
            cls.host, cls.gina, cls.gus = cls.programs
            cls.recorder = Recorder(cls.host.desktop)
            step("three programs up")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "recorder", None):
            cls.recorder.keep("host-recorder.log")
        stop_all(cls)

    @staticmethod
    def join(guest, code):
        guest.desktop.run(TYPE, "#join-code", code)
        guest.wait_for(f"document.querySelector('#join-code').value === '{code}'")
        guest.desktop.run("document.querySelector('[data-code-field]').closest('form')"
                          ".requestSubmit();")
        guest.wait_for("document.querySelector('[data-screen=\"guest\"][data-status=\"waiting\"]')"
                       " !== null")

    def connected(self, guest):
        guest.wait_for("document.querySelector("
                       "'[data-screen=\"guest\"][data-status=\"connected\"]') !== null")
        view = guest.view_where(lambda v: v.get("status") == "connected" and
                                fps_of(v.get("stats")) > 0,
                                "the guest connected with pictures arriving")
        self.assertIsInstance(view.get("me"), int)
        return view["me"]

    def sees_the_host(self, guest):
        """The guest's one stream window shows the host's screen: the recorder's white window."""
        windows = guest.wait_for_windows()
        self.assertEqual(len(windows), 1, windows)
        deadline = time.monotonic() + LONG
        while (white := white_pixels(guest.desktop.screen_part(windows[0], 0.5))) < 20000:
            if time.monotonic() > deadline:
                guest.shot("stream-window-without-picture")
                self.fail(f"{guest.name}: no host picture in the stream window ({white} white)")
            time.sleep(0.2)
        return windows[0]

    def gus_click_lands(self, hand):
        """Gus clicks once; his presses on the host if it lands. A refused click leaves no trace
        on the host, so each try waits a while for its press before the next one goes."""
        hand.click(*GUS_AT)
        settled = time.monotonic() + 3
        while time.monotonic() < settled:
            presses = [e for e in self.recorder.events() if e[0] == "ButtonPress" and gus_side(e)]
            if presses:
                return presses
            time.sleep(0.1)
        return []

    def leaves(self, guest, code):
        guest.press('[data-screen="guest"] [data-action="leave"]')
        guest.wait_for("document.querySelector('[data-screen=\"guest\"][data-status=\"ended\"]')"
                       " !== null")
        left = guest.view_where(lambda v: v.get("status") == "ended", "the guest's session over")
        self.assertEqual((left.get("endedReason") or {}).get("key"), "backend.end.left")
        self.assertIn(code, guest.page_text())
        # What the guest sees once the page says the session is over: no stream window left on
        # a picture that no longer moves.
        deadline = time.monotonic() + LONG
        while guest.desktop.windows_of_class(STREAM_WINDOW):
            if time.monotonic() > deadline:
                guest.shot("stream-window-left")
                self.fail(f"{guest.name}: the stream window stays open after leaving")
            time.sleep(0.2)
        guest.shot("ended")

    def test_two_guests_one_drags_while_the_other_clicks(self):
        host, gina, gus = self.host, self.gina, self.gus
        both(lambda p: p[0].sign_in(p[1]),
             [(host, HOST["email"]), (gina, GINA["email"]), (gus, GUS["email"])])
        step("signed in")

        host.press('[data-screen="home"] [data-action="host"]')
        host.press('[data-action="start-session"]')
        code = host.wait_for(f"/^[A-Z0-9]{{3}}-[A-Z0-9]{{3}}$/.test({text_of('[data-code]')}) && "
                             f"{text_of('[data-code]')}")
        host.view_where(lambda v: v.get("kind") == "host" and v.get("status") == "live",
                        "the host session live")
        step("hosting")

        both(lambda g: self.join(g, code), [gina, gus])
        step("both waiting")
        # Both requests wait in the host's room; each is admitted by name.
        host.view_where(lambda v: len(v.get("joinRequests") or []) == 2, "two join requests")
        host.shot("requests")
        for name in ("Gina", "Gus"):
            host.wait_for(f"[...document.querySelectorAll('[data-waiting-room] [data-request]')]"
                          f".some((e) => e.innerText.includes('{name}'))")
            host.desktop.run("""
                const [name] = arguments;
                const row = [...document.querySelectorAll('[data-waiting-room] [data-request]')]
                  .find((e) => e.innerText.includes(name));
                [...row.querySelectorAll('button')].find((b) => b.innerText.trim() === 'Admit')
                  .click();""", name)
        gina_id, gus_id = both(self.connected, [gina, gus])
        self.assertNotEqual(gina_id, gus_id)
        rows = host.view_where(lambda v: sorted((g.get("name"), g.get("connected"))
                                                for g in guest_rows(v)) ==
                               [("Gina", True), ("Gus", True)], "both guests connected")
        self.assertEqual(sorted(g["pid"] for g in guest_rows(rows)), sorted([gina_id, gus_id]))
        step("both connected")

        gina_window, gus_window = both(self.sees_the_host, [gina, gus])
        gina.shot("stream-window")
        gus.shot("stream-window")
        host.shot("both-admitted")
        gina_hand, gus_hand = Hand(gina, gina_window), Hand(gus, gus_window)
        step(f"stream windows: Gina {gina_hand.x, gina_hand.y, gina_hand.w, gina_hand.h}, "
             f"Gus {gus_hand.x, gus_hand.y, gus_hand.w, gus_hand.h}")

        step("gina takes control and drags")
        # Gina presses on the picture: nobody holds control, so her press takes it and lands.
        # (Before a press, a guest's motion only moves the pointer shown under its name.)
        gina_hand.move(GINA_XS[0], GINA_Y)
        gina_hand.down()
        self.recorder.wait_for(lambda e: e[0] == "ButtonPress" and e[4] == 1 and gina_side(e),
                               "Gina's press")
        # Each step of her drag lands before the next goes, so she is never idle for long: a
        # holder pressing a button keeps control for 5 s after her last input. Gus clicks right
        # after her first step has landed: refused while her hold lasts. Should his click come
        # later than that (a machine too loaded to pass input on within 5 s), it takes control,
        # and then her button must have been released first; either way nothing of Gus may
        # reach the host while her button is down there.
        def gus_pressed(e):
            return e[0] == "ButtonPress" and gus_side(e)

        for i, fx in enumerate(GINA_XS[1:]):
            gina_hand.move(fx, GINA_Y)
            target = host_x(fx)
            self.recorder.wait_for(lambda e, t=target: gus_pressed(e) or (
                e[0] == "MotionNotify" and gina_side(e) and e[3] & BUTTON1_MASK and
                abs(e[1] - t) < NEAR), f"Gina's drag reaching x={target}")
            if i == 0:
                gus_hand.click(*GUS_AT)
        gina_hand.up()
        drag = self.recorder.wait_for(lambda e: e[0] == "ButtonRelease" and e[4] == 1,
                                      "the release of the drag")
        release = drag[-1]
        self.assertTrue(gina_side(release), f"the release landed at Gus's place: {release}")
        held = drag[drag.index(next(e for e in drag if e[0] == "ButtonPress")):]
        self.assertEqual([e for e in held if gus_side(e)], [],
                         "Gus's input reached the host while Gina's button was down")
        self.assertEqual([e[0] for e in held if e[0] != "MotionNotify"],
                         ["ButtonPress", "ButtonRelease"], held)
        # Both guests were told who held control meanwhile.
        gina.view_where(lambda v: v.get("controlling") is True, "Gina holding control")
        gus.view_where(lambda v: v.get("holder") == gina_id and v.get("controlling") is False,
                       "Gus told that Gina holds control")
        step("drag landed")

        step("gus takes over")
        # Gina is idle now; Gus's click takes control from her once her hold has run out, and
        # lands with no button still held from the drag.
        deadline = time.monotonic() + LONG
        presses = [e for e in self.recorder.events() if gus_pressed(e)]
        while not presses and not (presses := self.gus_click_lands(gus_hand)):
            if time.monotonic() > deadline:
                gus.shot("click-never-landed")
                self.fail(f"Gus's click never reached the host: {self.recorder.events()[-10:]}")
        self.assertEqual(presses[0][3] & BUTTON1_MASK, 0, f"a button is still down: {presses[0]}")
        self.recorder.wait_for(lambda e: e[0] == "ButtonRelease" and gus_side(e),
                               "the release of Gus's click")
        gus.view_where(lambda v: v.get("controlling") is True, "Gus holding control")
        gina.view_where(lambda v: v.get("holder") == gus_id and v.get("controlling") is False,
                        "Gina told that Gus holds control")
        host.shot("after-input")
        gina.shot("gus-holds-control")
        gus.shot("holding-control")

        step("gina leaves")
        self.leaves(gina, code)
        host.view_where(lambda v: [g.get("name") for g in guest_rows(v)] == ["Gus"],
                        "Gus alone on the host")
        # Gus goes on seeing the host after Gina left.
        self.assertEqual(gus.desktop.windows_of_class(STREAM_WINDOW), [gus_window])
        step("gus leaves")
        self.leaves(gus, code)
        host.view_where(lambda v: guest_rows(v) == [], "no guest left")
        host.wait_for("document.body.innerText.includes('No guests')")
        host.shot("alone")

        host.press('[data-screen="host"] [data-action="end"]')
        host.wait_for("document.querySelector('[data-screen=\"home\"]') !== null")
        host.view_where(lambda v: v.get("kind") == "idle", "the host's view idle")
        for p in (host, gina, gus):
            self.assertEqual(p.gaps(), 0, p.name)
            self.assertEqual(p.desktop.console_errors(), [], p.name)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
