"""The program's desktop services in the real program under Xvfb, with a test HOME and XDG
folders: deep links and second starts, the toolbar window, files dropped in and dragged out.

    native_e2e.py <kestrune program> <toolbar screenshot path>

Prints the second-start hand-over time (the bench figure) as "handover_ms p50=... max=...".
"""

import json
import os
import statistics
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "app", "tests", "e2e"))
from desktop_session import DesktopSession  # noqa: E402

PROGRAM = sys.argv[1]
SCREENSHOT = sys.argv[2]

# Every deep-link event the page hears, kept in the page.
LISTEN = """
const done = arguments[0];
window.__ktLinks = [];
const shell = window.kestruneShell;
Promise.all(['deep-link-join', 'deep-link-reset'].map((name) =>
  shell.subscribe(name, null, (e) => window.__ktLinks.push([e.event, e.payload]))))
  .then(() => done(true), (e) => done(String(e)));
"""
INVOKE = """
const [command, args, done] = arguments;
window.kestruneShell.invoke(command, args).then((ok) => done({ok}), (err) => done({err}));
"""


class NativeE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = DesktopSession(PROGRAM)
        deadline = time.monotonic() + 40
        while not cls.session.run("return !!window.kestruneShell && "
                                  "document.readyState === 'complete';"):
            if time.monotonic() > deadline:
                raise RuntimeError("the page did not load")
            time.sleep(0.1)
        assert cls.session.run_async(LISTEN) is True

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def links(self, count):
        deadline = time.monotonic() + 10
        while True:
            got = self.session.run("return window.__ktLinks;")
            if len(got) >= count or time.monotonic() > deadline:
                return got
            time.sleep(0.05)

    def reset_links(self):
        self.session.run("window.__ktLinks = []; return null;")

    handover_ms = []

    def second_start(self, *args):
        started = time.monotonic()
        done = subprocess.run([PROGRAM, *args], env=self.session.env, timeout=30,
                              capture_output=True)
        type(self).handover_ms.append((time.monotonic() - started) * 1000)
        return done.returncode, type(self).handover_ms[-1], done.stderr

    def test_1_second_start_hands_its_link_over_and_exits(self):
        self.reset_links()
        code, _, err = self.second_start("kestrune://join/abc123")
        self.assertEqual(code, 0, err.decode(errors="replace")[-2000:])
        # Once as the URL notification, once as an argument.
        self.assertEqual(self.links(2), [["deep-link-join", "ABC-123"]] * 2)
        answer = self.session.run_async(INVOKE, "bootstrap", {})
        self.assertEqual(answer["ok"]["pendingJoin"], "ABC-123")

    def test_2_bad_links_are_dropped(self):
        self.reset_links()
        # One second start carries them all: each argument is handled on its own.
        code, _, _ = self.second_start(
            "kestrune://reset?token=ab%41", "kestrune://join/" + "A" * 200,
            "kestrune://reset?token=" + "a" * 129, "KESTRUNE://join/abc123",
            "kestrune://join/$(touch x)", "kestrune://reset?token=ok_1")
        self.assertEqual(code, 0)
        # "$(touch x)" keeps only its letters; the others never arrive.
        got = self.links(2)
        self.assertEqual(got, [["deep-link-join", "TOU-CHX"], ["deep-link-reset", "ok_1"]])
        # A lone bad link travels both ways and still arrives nowhere.
        code, _, _ = self.second_start("kestrune://reset?token=" + "\u00e9" * 3)
        self.assertEqual(code, 0)
        self.assertEqual(self.links(3), got)

    def test_3_xdg_open_reaches_the_running_program(self):
        applications = os.path.join(self.session.env["XDG_DATA_HOME"], "applications")
        entry = os.path.join(applications, "kestrune.desktop")
        deadline = time.monotonic() + 10
        while not os.path.exists(entry) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(entry) as f:
            text = f.read()
        self.assertIn(f'Exec={os.path.realpath(PROGRAM)} %u', text)
        self.assertIn("MimeType=x-scheme-handler/kestrune;", text)
        handler = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/kestrune"],
                                 env=self.session.env, capture_output=True, text=True)
        self.assertEqual(handler.stdout.strip(), "kestrune.desktop")
        self.reset_links()
        subprocess.run(["xdg-open", "kestrune://join/XYZ789"], env=self.session.env, timeout=30,
                       check=True)
        self.assertEqual(self.links(2)[:1], [["deep-link-join", "XYZ-789"]])

    def windows_of_size(self, width, height):
        """The geometry (x, y) of each mapped program window of that size."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kestrune$"],
                               env=self.session.env, capture_output=True, text=True).stdout.split()
        out = []
        for wid in found:
            geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid],
                                 env=self.session.env, capture_output=True, text=True).stdout
            g = dict(line.split("=", 1) for line in geo.split())
            if (int(g["WIDTH"]), int(g["HEIGHT"])) == (width, height):
                out.append((int(g["X"]), int(g["Y"])))
        return out

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + 15
        while not predicate():
            if time.monotonic() > deadline:
                self.fail(what)
            time.sleep(0.1)

    def test_4_toolbar_window_follows_the_guest_session(self):
        self.assertEqual(self.session.run_async(INVOKE, "automation_toolbar", {"visible": True}),
                         {"ok": None})
        self.session.run_async(INVOKE, "automation_toolbar", {"visible": True})  # still one
        self.wait_for(lambda: len(self.windows_of_size(760, 56)) == 1, "no toolbar window")
        # Centred over a 1280-pixel rectangle at (100, 200), 12 pixels below its top:
        # 100 + (1280 - 760) / 2 = 360.
        self.session.run_async(INVOKE, "automation_toolbar", {"x": 100, "y": 200, "width": 1280})
        self.wait_for(lambda: self.windows_of_size(760, 56) == [(360, 212)],
                      f"toolbar at {self.windows_of_size(760, 56)}")
        time.sleep(2)  # the page draws
        self.session.screenshot(SCREENSHOT)
        self.session.run_async(INVOKE, "automation_toolbar", {"visible": False})
        self.wait_for(lambda: not self.windows_of_size(760, 56), "toolbar still shown")
        # Shown again with the session, as a new window.
        self.session.run_async(INVOKE, "automation_toolbar", {"visible": True})
        self.wait_for(lambda: len(self.windows_of_size(760, 56)) == 1, "toolbar not shown again")

    def test_5_files_dropped_on_the_main_window_reach_the_page(self):
        self.session.run_async("""
const done = arguments[0];
window.__ktDrops = [];
window.kestruneShell.subscribeFileDrop((d) => window.__ktDrops.push(d))
  .then(() => done(true), (e) => done(String(e)));
""")
        folder = os.path.join(self.session.home, "drop me")
        os.makedirs(folder, exist_ok=True)
        paths = [os.path.join(folder, name) for name in ("kick $(1).wav", "snare.wav")]
        for p in paths:
            with open(p, "wb") as f:
                f.write(b"RIFF")
        source = self.drag_peer("source", *paths)
        try:
            self.assertEqual(source.stdout.readline().strip(), "ready")
            time.sleep(0.5)
            xdo = self.xdo
            xdo("mousemove", 60, 60)
            xdo("mousedown", 1)
            for x, y in [(80, 80), (120, 120), (300, 300), (600, 450), (800, 500), (805, 505)]:
                xdo("mousemove", x, y)
                time.sleep(0.15)
            time.sleep(0.5)
            xdo("mouseup", 1)
            deadline = time.monotonic() + 10
            drops = []
            while time.monotonic() < deadline:
                drops = self.session.run("return window.__ktDrops;")
                if any(d["type"] == "drop" for d in drops):
                    break
                time.sleep(0.1)
            self.assertEqual(drops[0]["type"], "enter")
            self.assertEqual(drops[-1], {"type": "drop", "paths": paths})
        finally:
            source.terminate()
            source.wait(timeout=10)
            source.stdout.close()

    def xdo(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.session.env, check=True)

    def drag_peer(self, mode, *paths):
        return subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "xdnd_peer.py"), mode,
                                 *paths], env=self.session.env, stdout=subprocess.PIPE, text=True)

    def drag_out(self, paths, release_at):
        """Presses in the main window, starts a drag of `paths` from the page, moves to
        `release_at` and releases; answers the command's reply."""
        xdo = self.xdo
        xdo("mousemove", 800, 500)
        xdo("mousedown", 1)
        reply = {}
        call = threading.Thread(target=lambda: reply.update(
            answer=self.session.run_async(INVOKE, "start_file_drag", {"paths": paths})))
        call.start()
        time.sleep(1.0)
        x, y = 800, 500
        for step in range(1, 9):
            xdo("mousemove", x + (release_at[0] - x) * step // 8,
                y + (release_at[1] - y) * step // 8)
            time.sleep(0.1)
        time.sleep(0.5)
        xdo("mouseup", 1)
        call.join(timeout=20)
        return reply.get("answer")

    def test_6_files_dragged_out_of_the_window_reach_the_target(self):
        folder = os.path.join(self.session.home, "out")
        os.makedirs(folder, exist_ok=True)
        paths = [os.path.join(folder, name) for name in ("bass & keys.wav", "vox.wav")]
        for p in paths:
            with open(p, "wb") as f:
                f.write(b"RIFF")
        target = self.drag_peer("target")
        try:
            self.assertEqual(target.stdout.readline().strip(), "ready")
            time.sleep(0.5)
            self.assertEqual(self.drag_out(paths, (100, 100)), {"ok": "dropped"})
            self.assertEqual(json.loads(target.stdout.readline()), paths)
            # Released over no target: cancelled.
            self.assertEqual(self.drag_out(paths, (1550, 960)), {"ok": "cancelled"})
        finally:
            target.terminate()
            target.wait(timeout=10)
            target.stdout.close()
        self.assertEqual(
            self.session.run_async(INVOKE, "start_file_drag", {"paths": [paths[0], "/nope"]}),
            {"err": {"code": "drag", "message": "/nope: introuvable"}})

    def test_7_handover_time(self):
        # Every second start of the tests above, from exec to exit.
        times = type(self).handover_ms
        self.assertGreater(len(times), 0)
        print(f"handover_ms p50={statistics.median(times):.1f} max={max(times):.1f} "
              f"n={len(times)}", file=sys.stderr)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
