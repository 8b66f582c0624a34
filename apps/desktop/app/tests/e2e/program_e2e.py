"""The whole program under Xvfb, signed in against the devserver and driven through
WebKitWebDriver: the guest's toolbar page on the command bridge, system-wide shortcuts pressed
while another program has the keyboard, and the sample browser listing a real folder.

    program_e2e.py <kestrune program> <devserver script> <toolbar screenshot> <browser screenshot>
"""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from account_e2e import sign_up  # noqa: E402
from desktop_session import DesktopSession, Devserver  # noqa: E402

PROGRAM = sys.argv[1]
DEVSERVER = sys.argv[2]
TOOLBAR_SHOT = sys.argv[3]
BROWSER_SHOT = sys.argv[4]

# A guest view as the session publishes it once connected (the fields the toolbar reads).
GUEST_VIEW = {
    "kind": "guest", "code": "KX7-42P", "status": "connected", "reconnecting": False,
    "hostName": "Studio Nord", "me": 2, "controlling": False, "holder": None,
    "holderName": None, "hostOverride": False, "canRequestControl": True, "coControl": False,
    "audioQuality": "studio", "audioReceived": None, "audioLimit": None, "audioRate": None,
    "bufferMode": "balanced", "midiTiming": "stable", "relayed": False,
    "stats": {"rttMs": 23.4, "lossPct": 0}, "endedReason": None, "notice": None,
    "dawHidden": False, "fullscreen": False, "displays": [], "displayIndex": 0,
    "multiDisplay": False, "displayMode": "tabs", "liveDisplays": [], "unavailableDisplays": [],
    "guestMonitors": 1, "daw": None, "canSendFiles": True, "canSendMidi": True, "transfers": [],
    "batches": [], "skipped": [], "midiInput": None, "windows": [], "zoomedWindow": None,
    "viewZoom": 1, "dropTarget": None, "live": None,
}

# Every audio sample the browser is shown: name, seconds, sox options (rate, bits, channels).
SAMPLES = [
    ("Pad_Am_120.wav", 2.0, ["-r", "48000", "-b", "16", "-c", "2"]),
    ("Bass F# minor 128 BPM.flac", 1.5, ["-r", "44100", "-b", "24", "-c", "2"]),
    ("Drum Loop 95.aiff", 0.75, ["-r", "48000", "-b", "16", "-c", "1"]),
]


class ProgramE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Devserver(DEVSERVER)
        try:
            cls.session = DesktopSession(PROGRAM, {"KT_SERVER_URL": cls.server.url})
            cls.main = cls.session.window_handles()[0]
            cls.wait_for("!!window.kestruneShell && document.readyState === 'complete' && "
                         "!!document.querySelector('[data-screen]') && "
                         "document.querySelector('[data-screen]').dataset.screen !== 'boot'", 40)
            cls.folder = os.path.join(cls.session.home, "Samples", "Loops")
            cls.make_samples()
            cls.sign_in()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "session", None):
            cls.session.close()
        cls.server.close()

    @classmethod
    def wait_for(cls, condition, seconds=30):
        cls.session.wait_for(condition, seconds)

    @classmethod
    def invoke(cls, command, args):
        return cls.session.invoke(command, args)

    @classmethod
    def make_samples(cls):
        os.makedirs(os.path.join(cls.folder, "Kicks"))
        for name, seconds, options in SAMPLES:
            subprocess.run(["sox", "-n", *options, os.path.join(cls.folder, name), "synth",
                            str(seconds), "sine", "220"], check=True)
        with open(os.path.join(cls.folder, ".hidden.wav"), "wb") as f:
            f.write(b"RIFF")

    @classmethod
    def sign_in(cls):
        # The browser opens on the last folder it showed; the first run's setup flow is not
        # what these tests are about.
        saved = cls.invoke("save_settings", {"settings": {"onboardingDone": True,
                                                          "sampleLastDir": cls.folder}})
        assert "ok" in saved, saved
        sign_up(cls.session, "ines@example.test", "pass-word-1", "Ines")
        cls.wait_for("document.querySelector('[data-screen=\"home\"]') !== null")

    def xdo(self, *args):
        return subprocess.run(["xdotool", *map(str, args)], env=self.session.env, check=True,
                              capture_output=True, text=True).stdout.strip()

    def other_program_has_the_keyboard(self):
        """Starts another X client, gives it the focus and answers its process."""
        other = subprocess.Popen(["xmessage", "-name", "kt-other", "-geometry", "+20+20",
                                  "another program"], env=self.session.env,
                                 start_new_session=True)
        self.addCleanup(other.wait, 10)
        self.addCleanup(other.terminate)
        window = self.xdo("search", "--sync", "--onlyvisible", "--classname", "kt-other")
        window = window.split()[0]
        self.xdo("windowactivate", "--sync", window)
        deadline = time.monotonic() + 30
        while self.xdo("getactivewindow") != window:
            self.assertLess(time.monotonic(), deadline, "the other window never got the focus")
            self.xdo("windowactivate", window)
            time.sleep(0.2)
        return window

    def main_page(self):
        self.session.switch_to(self.main)

    def test_1_toolbar_page_talks_to_the_bridge(self):
        self.main_page()
        self.assertEqual(self.invoke("automation_toolbar", {"visible": True}), {"ok": None})
        deadline = time.monotonic() + 30
        while len(self.session.window_handles()) < 2:
            self.assertLess(time.monotonic(), deadline, "the driver never saw the toolbar page")
            time.sleep(0.1)
        self.session.switch_to(self.session.window_handles()[1])
        self.wait_for("!!window.kestruneShell && document.readyState === 'complete' && "
                      "document.documentElement.classList.contains('toolbar-root')")
        label, route = self.session.run(
            "return [window.kestruneShell.label, location.hash];")
        self.assertEqual((label, route), ("toolbar", "#/toolbar"))

        # Its commands are answered: a bootstrap like the main window's, and a refusal as data.
        boot = self.invoke("bootstrap", {})
        self.assertEqual(boot["ok"]["version"], "0.2.1")
        self.assertEqual(boot["ok"]["session"], {"kind": "idle"})
        self.assertEqual(self.invoke("no_such_command", {}),
                         {"err": "Command no_such_command not found"})

        # Its events arrive: the ones addressed to it, not the main window's.
        got = self.session.run_async("""
const done = arguments[arguments.length - 1];
const shell = window.kestruneShell;
const here = [];
shell.subscribe('kt-probe', shell.label, (e) => here.push([e.target, e.payload])).then(async (off) => {
  await shell.invoke('automation_emit', {event: 'kt-probe', target: 'main', payload: 1});
  await shell.invoke('automation_emit', {event: 'kt-probe', target: 'toolbar', payload: 2});
  await shell.invoke('automation_emit', {event: 'kt-probe', target: null, payload: 3});
  for (let i = 0; i < 300 && here.length < 2; i++) await new Promise((r) => setTimeout(r, 100));
  off();
  done(here);
});
""")
        self.assertEqual(got, [["toolbar", 2], [None, 3]])

        # The session's view, addressed to the toolbar as the publisher sends it, draws the strip.
        self.invoke("automation_emit", {"event": "session-full", "target": "toolbar",
                                        "payload": {"seq": 1, "view": GUEST_VIEW}})
        self.wait_for("!!document.querySelector('[role=\"toolbar\"]') && "
                      "document.querySelector('[role=\"toolbar\"]').innerText"
                      ".includes('Studio Nord')")
        strip = self.session.run("return document.querySelector('[role=\"toolbar\"]').innerText;")
        self.assertIn("23", strip)  # the link's round trip, rounded
        time.sleep(1)  # the strip's fade-in settles before the picture
        self.session.screenshot(TOOLBAR_SHOT)

        # An action asked by the toolbar reaches the main window's interface.
        self.assertEqual(self.invoke("app_action", {"action": "palette"}), {"ok": None})
        self.main_page()
        self.wait_for("document.querySelector('[data-palette]') !== null")
        self.session.run("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', "
                         "{key: 'Escape', bubbles: true}));")
        self.wait_for("document.querySelector('[data-palette]') === null")
        self.invoke("automation_toolbar", {"visible": False})
        deadline = time.monotonic() + 30
        while len(self.session.window_handles()) > 1:
            self.assertLess(time.monotonic(), deadline, "the toolbar page stayed")
            time.sleep(0.1)

    def test_2_grabbed_shortcut_runs_its_action_while_another_program_has_the_keyboard(self):
        self.main_page()
        for args, message in [
            ({"shortcut": "Ctrl+Esc", "action": "palette"}, "invalid shortcut: Ctrl+Esc"),
            ({"shortcut": "Ctrl+Shift+F5", "action": "Palette"}, "unknown action: Palette"),
        ]:
            self.assertEqual(self.invoke("automation_grab", args),
                             {"err": {"code": "shortcut", "message": message}})
        self.assertEqual(self.invoke("automation_grab",
                                     {"shortcut": "Ctrl+Shift+F5", "action": "palette"}),
                         {"ok": None})
        self.assertIsNone(self.session.run("return document.querySelector('[data-palette]');"))
        self.other_program_has_the_keyboard()
        self.xdo("key", "ctrl+shift+F5")
        # The action brings the main window forward and its interface opens the palette.
        self.wait_for("document.querySelector('[data-palette]') !== null")
        active = self.xdo("getactivewindow")
        pid = self.xdo("getwindowpid", active)
        self.assertEqual(os.path.realpath(f"/proc/{pid}/exe"), os.path.realpath(PROGRAM))
        self.session.run("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', "
                         "{key: 'Escape', bubbles: true}));")
        self.wait_for("document.querySelector('[data-palette]') === null")

    def test_3_sample_browser_lists_a_folder_with_real_metadata(self):
        self.main_page()
        self.assertEqual(self.invoke("automation_grab",
                                     {"shortcut": "Ctrl+Shift+F6", "action": "samples"}),
                         {"ok": None})
        self.other_program_has_the_keyboard()
        self.xdo("key", "ctrl+shift+F6")
        # Opened by the shortcut, on the folder it showed last; each audio row gets its length
        # once the metadata has been read.
        rows_js = """
return [...document.querySelectorAll('[role="listbox"] [role="option"]')].map((row) => {
  const cells = [...row.querySelectorAll(':scope > span')].slice(-7);
  return [row.dataset.path, ...cells.map((c) => c.innerText.trim())];
});"""
        audio = {os.path.join(self.folder, name) for name, _, _ in SAMPLES}
        deadline = time.monotonic() + 60
        rows = []
        while time.monotonic() < deadline:
            rows = self.session.run(rows_js)
            if {r[0] for r in rows} >= audio and all(r[5] for r in rows if r[0] in audio):
                break
            time.sleep(0.2)
        by_path = {r[0]: r[1:] for r in rows}
        self.assertEqual(set(by_path), audio | {os.path.join(self.folder, "Kicks")},
                         "the listing: no dot file, the sub-folder and the three samples")
        for name, seconds, options in SAMPLES:
            path = os.path.join(self.folder, name)
            shown, _, bpm, key, length, ext, size = by_path[path]
            self.assertEqual(shown, name)
            probed = json.loads(subprocess.run(
                ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "json",
                 path], check=True, capture_output=True, text=True).stdout)
            self.assertAlmostEqual(float(probed["format"]["duration"]), seconds, places=2)
            # Shown with two decimals below ten seconds, in the interface's own number format.
            self.assertEqual(length.replace(",", ".").replace("\u00a0", " "),
                             f"{seconds:.2f} s", name)
            self.assertEqual(ext.lower(), os.path.splitext(name)[1][1:])
            self.assertTrue(size, name)
        self.assertEqual(by_path[os.path.join(self.folder, "Pad_Am_120.wav")][2:4], ["120", "Am"])
        self.assertEqual(by_path[os.path.join(self.folder, "Bass F# minor 128 BPM.flac")][2:4],
                         ["128", "F#m"])
        self.assertEqual(by_path[os.path.join(self.folder, "Drum Loop 95.aiff")][2:4],
                         ["95", ""])
        status = self.session.run(
            "return document.querySelector('[data-testid=\"samples-status\"]').innerText;")
        self.assertIn("4", status)
        time.sleep(1)  # the waveform strips draw
        self.session.screenshot(BROWSER_SHOT)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
