"""The kestrune program under Xvfb and openbox, driven through WebKitWebDriver.

    shell_e2e.py <kestrune program> <screenshot path>
"""

import functools
import glob
import http.server
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession  # noqa: E402

PROGRAM = sys.argv[1]
SCREENSHOT = sys.argv[2]

# Resolves {ok: value} or {err: rejection} for one invoke of the page's shell object.
INVOKE = """
const [command, args, done] = arguments;
window.kestruneShell.invoke(command, args).then((ok) => done({ok}), (err) => done({err}));
"""

CSP_MARKERS = ("Content Security Policy", "Content-Security-Policy", "Refused to")

# The shell logs each navigation it refuses at debug level: the test waits for those lines
# rather than for a while in which a wrong load would have happened.
LOG_FILTER = "info,kt_desktop::shell=debug"

# Resolves once the browser has painted twice since the call: what is on screen then is what
# the page holds.
PAINTED = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
"""


class ShellE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = DesktopSession(PROGRAM, env_extra={"KT_LOG": LOG_FILTER})
        # The interface has rendered into its root once the shell object is there and the page
        # has content.
        deadline = time.monotonic() + 40
        while True:
            ready = cls.session.run(
                "return !!window.kestruneShell && document.readyState === 'complete' && "
                "!!document.getElementById('root') && "
                "document.getElementById('root').childElementCount > 0;")
            if ready:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the interface did not render")
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def invoke(self, command, args):
        return self.session.run_async(INVOKE, command, args)

    def program_log(self):
        folder = os.path.join(self.session.env["XDG_STATE_HOME"], "Kestrune", "logs")
        text = ""
        for path in sorted(glob.glob(os.path.join(folder, "*"))):
            with open(path, "rb") as f:
                text += f.read().decode(errors="replace")
        return text

    def wait_for_log(self, lines, seconds=30):
        deadline = time.monotonic() + seconds
        while not all(line in self.program_log() for line in lines):
            if time.monotonic() > deadline:
                self.fail(f"no {lines} in the program's log:\n{self.program_log()[-4000:]}")
            time.sleep(0.05)

    def test_1_window_and_page(self):
        label, origin, size = self.session.run(
            "return [window.kestruneShell.label, location.origin, "
            "[window.innerWidth, window.innerHeight]];")
        self.assertEqual(label, "main")
        self.assertEqual(origin, "ktapp://app")
        self.assertEqual(size, [1180, 760])
        self.assertEqual(self.session.run("return document.title;"), "Kestrune")
        # The first screen fades in; the picture is taken once nothing animates any more.
        deadline = time.monotonic() + 5
        while self.session.run("return document.getAnimations().some("
                               "(a) => a.playState === 'running');"):
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertTrue(self.session.run_async(PAINTED))
        self.assertEqual(self.session.screenshot(SCREENSHOT), (1600, 1000))

    def test_2_invoke_round_trip(self):
        answer = self.invoke("bootstrap", {})
        self.assertIn("ok", answer)
        self.assertEqual(answer["ok"]["version"], "0.2.1")
        self.assertEqual(answer["ok"]["session"], {"kind": "idle"})
        self.assertIsNone(answer["ok"]["pendingJoin"])
        saved = self.invoke("save_settings", {"settings": {"volume": 0.5, "midiTiming": "odd"}})
        self.assertEqual(saved["ok"]["volume"], 0.5)
        self.assertEqual(saved["ok"]["midiTiming"], "stable")

    def test_3_rejections(self):
        self.assertEqual(self.invoke("no_such_command", {}), {"err": "Command no_such_command not found"})
        self.assertEqual(
            self.invoke("save_settings", {}),
            {"err": "invalid args `settings` for command `save_settings`: "
                    "command save_settings missing required key settings"})
        self.assertEqual(self.invoke("plugin:window|close", {}),
                         {"err": "Command plugin:window|close not allowed by ACL"})
        # A failed command rejects with its {code, message} object: the data folder is made
        # unwritable by putting a file where the settings' temporary file goes.
        data = os.path.join(self.session.env["XDG_DATA_HOME"], "app.kestrune.desktop")
        os.makedirs(os.path.join(data, "settings.json.tmp", "blocker"), exist_ok=True)
        try:
            answer = self.invoke("save_settings", {"settings": {"muted": True}})
        finally:
            os.rmdir(os.path.join(data, "settings.json.tmp", "blocker"))
            os.rmdir(os.path.join(data, "settings.json.tmp"))
        self.assertEqual(set(answer["err"].keys()), {"code", "message"})
        self.assertEqual(answer["err"]["code"], "io")

    def test_4_events_to_one_window_and_to_all(self):
        got = self.session.run_async("""
const done = arguments[arguments.length - 1];
const shell = window.kestruneShell;
const here = [], all = [];
// Events come after their command's answer: each step waits until they have landed.
const landed = (count) => new Promise((resolve, reject) => {
  const limit = Date.now() + 20000;
  const check = () => {
    if (all.length >= count) resolve();
    else if (Date.now() > limit) reject(new Error(`${all.length} of ${count} events`));
    else setTimeout(check, 5);
  };
  check();
});
Promise.all([
  shell.subscribe('kt-probe', shell.label, (e) => here.push([e.target, e.payload])),
  shell.subscribe('kt-probe', null, (e) => all.push([e.target, e.payload])),
]).then(async ([offHere, offAll]) => {
  await shell.invoke('automation_emit', {event: 'kt-probe', target: 'main', payload: {n: 1}});
  await shell.invoke('automation_emit', {event: 'kt-probe', target: 'toolbar', payload: {n: 2}});
  await shell.invoke('automation_emit', {event: 'kt-probe', target: null, payload: {n: 3}});
  await shell.invoke('automation_emit', {event: 'kt-other', payload: 4});
  await landed(3);
  offHere();
  await shell.invoke('automation_emit', {event: 'kt-probe', target: 'main', payload: {n: 5}});
  await landed(4);
  offAll();
  done({here, all});
}).catch((e) => done({error: String(e), here, all}));
""")
        self.assertEqual(got["here"], [["main", {"n": 1}], [None, {"n": 3}]])
        self.assertEqual(got["all"], [["main", {"n": 1}], ["toolbar", {"n": 2}], [None, {"n": 3}],
                                      ["main", {"n": 5}]])

    def test_6_the_interface_stays_where_drops_and_links_go(self):
        # What a file dropped on the window or a followed link does: ask to load another page.
        target = os.path.join(self.session.home, "dropped.html")
        with open(target, "w") as f:
            f.write("<title>dropped</title>")
        # A page on this machine that any web view would load: served on loopback.
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0),
            functools.partial(http.server.SimpleHTTPRequestHandler, directory=self.session.home))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        link = f"http://127.0.0.1:{server.server_address[1]}/dropped.html"
        refused = f"navigation to {link} refused"
        # A window opened without a click and a file's page are refused by the web view itself,
        # before the shell is asked; the link's load last, and the test waits until the shell
        # has refused it.
        self.session.run("window.open(arguments[0]);", link)
        self.session.run(f"location.href = 'file://{target}';")
        self.session.run("location.href = arguments[0];", link)
        self.wait_for_log([refused])
        # A drop the page leaves alone is cancelled, so the web view does not open the file.
        prevented = self.session.run("""
const e = new Event('drop', {bubbles: true, cancelable: true});
document.body.dispatchEvent(e);
return e.defaultPrevented;
""")
        self.assertTrue(prevented)
        origin, title, shell = self.session.run(
            "return [location.origin, document.title, !!window.kestruneShell];")
        self.assertEqual(origin, "ktapp://app")
        self.assertEqual(title, "Kestrune")
        self.assertTrue(shell)

    def test_5_no_csp_violation_and_the_policy_holds(self):
        output = self.session.console_output()
        for marker in CSP_MARKERS:
            self.assertNotIn(marker, output)
        # An inline script carries no allowed hash: it must not run, and the refusal shows in
        # the console, which proves the check above can see one.
        ran = self.session.run("""
const s = document.createElement('script');
s.textContent = 'window.__ktInlineRan = true;';
document.head.appendChild(s);
return window.__ktInlineRan === true;
""")
        self.assertFalse(ran)
        deadline = time.monotonic() + 5
        while not any(m in self.session.console_output() for m in CSP_MARKERS):
            self.assertLess(time.monotonic(), deadline, "the refused inline script left no trace")
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
