"""The program's upkeep pages under Xvfb, driven through WebKitWebDriver against the devserver and
a local coturn: the setup flow's network check, the settings dialog saving into the settings
file, and the integrations panel installing the plug-in under the test home.

    maintenance_e2e.py <kestrune program> <devserver script> <built plug-in file>
"""

import filecmp
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from account_e2e import sign_up  # noqa: E402
from desktop_session import Coturn, DesktopSession, Devserver  # noqa: E402

PROGRAM = sys.argv[1]
DEVSERVER = sys.argv[2]
PLUGIN = sys.argv[3]

# Sets an input's value the way typing does (React sees the input event); `blur` then leaves the
# field, as a user tabbing away does.
TYPE = """
const [selector, value, blur] = arguments;
const input = document.querySelector(selector);
input.focus();
const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement : HTMLInputElement;
Object.getOwnPropertyDescriptor(proto.prototype, 'value').set.call(input, value);
input.dispatchEvent(new Event('input', {bubbles: true}));
if (blur) input.blur();
"""

# The network check's rows as the page shows them: id, status, label and detail texts.
NET_ROWS = """
return [...document.querySelectorAll('[data-network] [data-check]')].map((row) => {
  const spans = row.querySelectorAll(':scope > span');
  return [row.dataset.check, row.dataset.status, spans[spans.length - 2].innerText.trim(),
          spans[spans.length - 1].innerText.trim()];
});"""

INTEGRATION_ROW = """
const row = document.querySelector(`[data-integration="${arguments[0]}"]`);
if (!row) return null;
const hint = row.querySelector('[data-hint]');
// The first line: the dot, the name and path, the badge, then the button if any.
const line = row.firstElementChild.children;
return {status: row.dataset.status, text: row.innerText, badge: line[2].innerText.trim(),
        hint: hint ? hint.innerText.trim() : null,
        buttons: [...row.querySelectorAll('button')].map((b) => b.innerText.trim())};"""


class MaintenanceE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.coturn = cls.server = cls.session = None
        try:
            cls.coturn = Coturn()
            cls.secret_file = os.path.join(cls.coturn.dir, "turn-secret")
            with open(cls.secret_file, "w") as f:
                f.write(cls.coturn.secret + "\n")
            os.chmod(cls.secret_file, 0o600)
            cls.server = Devserver(DEVSERVER, [
                "--turn-secret-file", cls.secret_file,
                "--turn-url", f"turn:{cls.coturn.server}?transport=udp",
                "--stun", cls.coturn.server])
            cls.session = DesktopSession(PROGRAM, {"KT_SERVER_URL": cls.server.url})
            cls.wait_for("!!window.kestruneShell && document.readyState === 'complete' && "
                         "!!document.querySelector('[data-screen]') && "
                         "document.querySelector('[data-screen]').dataset.screen !== 'boot'", 40)
            cls.sign_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.session:
            cls.session.close()
        if cls.server:
            cls.server.close()
        if cls.coturn:
            cls.coturn.close()

    @classmethod
    def wait_for(cls, condition, seconds=30):
        return cls.session.wait_for(condition, seconds)

    @classmethod
    def sign_up(cls):
        # Signed up through the account form, so the page's own state holds the account, and a
        # first start: the setup flow comes next.
        sign_up(cls.session, "nora@example.test", "pass-word-1", "Nora")
        cls.wait_for("document.querySelector('[data-screen=\"setup\"]') !== null")

    def at_home(self):
        """The home screen, past the setup flow even when an earlier test stopped inside it."""
        if self.session.run("return !!document.querySelector('[data-screen=\"setup\"]');"):
            current = self.session.invoke("bootstrap", {})["ok"]["settings"]
            self.session.invoke("save_settings",
                                {"settings": dict(current, onboardingDone=True)})
        self.wait_for("!!document.querySelector('[data-screen=\"home\"]')")

    def settings_file(self):
        found = [os.path.join(d, "settings.json") for d, _, names in os.walk(self.session.home)
                 if "settings.json" in names]
        self.assertEqual(len(found), 1, found)
        return found[0]

    def read_settings(self):
        with open(self.settings_file()) as f:
            return json.load(f)

    def text(self, selector):
        return self.session.run("const e = document.querySelector(arguments[0]);"
                                "return e ? e.innerText.trim() : null;", selector)

    def open_settings(self, tab):
        if not self.dialog_open():
            self.session.click('[data-screen="home"] button[aria-label="Settings"]')
            self.wait_for("!!document.querySelector('[role=\"dialog\"] [role=\"tablist\"]')")
        self.session.click(f'[role="tab"][data-tab="{tab}"]')
        self.wait_for(f"!!document.querySelector('[data-panel=\"{tab}\"]')")

    def dialog_open(self):
        return self.session.run(
            "return !!document.querySelector('[role=\"dialog\"] [role=\"tablist\"]');")

    def test_1_network_check_in_the_setup_flow(self):
        # Usage, then studio, then the network step, which runs the check on its own.
        for step in ("usage", "studio"):
            self.wait_for(f"!!document.querySelector('[data-step=\"{step}\"]')")
            self.session.click("[data-screen=\"setup\"] [data-primary]")
        self.wait_for("!!document.querySelector('[data-step=\"network\"]')")

        def rows_after(action):
            if action:
                action()
                # The rows of the earlier answer are marked: only a new answer's rows count.
                self.session.run("document.querySelectorAll('[data-network] [data-check]')"
                                 ".forEach((r) => { r.dataset.old = '1'; });")
                self.session.click('[data-network] > button')
            self.wait_for("(() => { const rows = [...document.querySelectorAll("
                          "'[data-network] [data-check]')]; return rows.length === 3 && "
                          "rows.every((r) => !r.dataset.old && r.dataset.status !== 'running'); "
                          "})()", 60)
            return self.session.run(NET_ROWS)

        def relay_forced():
            saved = self.session.invoke("save_settings", {"settings": dict(
                self.session.invoke("bootstrap", {})["ok"]["settings"], forceRelay=True)})
            self.assertIn("ok", saved)

        # Each world and the three rows the page shows for it: id, status, label, detail (a
        # pattern). The worlds build on one another: coturn stays stopped once stopped.
        cases = [
            ("coturn answers", None,
             [("server", "ok", "Server", r"Reachable · \d+ ms"),
              ("stun", "ok", "Direct connection", r"Public address obtained \(STUN\)\."),
              ("turn", "ok", "Relay", r"Available \(TURN\)\.")]),
            # The STUN server is down, not UDP blocked: its host answers that nothing listens.
            ("coturn stopped", self.coturn.stop,
             [("server", "ok", "Server", r"Reachable · \d+ ms"),
              ("stun", "warn", "Direct connection",
               r"No STUN server reachable\. The firewall is not the cause\."),
              ("turn", "warn", "Relay", r"Unreachable\. Only direct connections will work\.")]),
            ("coturn stopped, relay forced", relay_forced,
             [("server", "ok", "Server", r"Reachable · \d+ ms"),
              ("stun", "warn", "Direct connection",
               r"No STUN server reachable\. The firewall is not the cause\."),
              ("turn", "error", "Relay",
               r"Unreachable\. Turn off “Always use the relay” or check the firewall\.")]),
        ]
        for what, action, expected in cases:
            rows = rows_after(action)
            print(f"network check, {what}: {rows}", file=sys.stderr)
            self.assertEqual([tuple(r[:3]) for r in rows], [e[:3] for e in expected], what)
            for (row_id, _, _, detail), row in zip(expected, rows):
                self.assertRegex(row[3], "^" + detail + "$", f"{what}: row {row_id}")

        # Finishing saves the record with the flow marked done, and the home screen follows.
        self.session.click("[data-screen=\"setup\"] [data-primary]")
        self.wait_for("!!document.querySelector('[data-screen=\"home\"]')")
        self.assertIs(self.read_settings()["onboardingDone"], True)
        relay_off = self.session.invoke("save_settings", {"settings": dict(
            self.session.invoke("bootstrap", {})["ok"]["settings"], forceRelay=False)})
        self.assertIn("ok", relay_off)

    def test_2_settings_saved_land_in_the_file(self):
        self.at_home()
        before = self.read_settings()
        inbox = os.path.join(self.session.home, "Inbox for Nora")
        # Each edit: the tab, how it is made, and the key and value the file then holds. The
        # bit rate is typed as a fraction and saved with the focus still in its field.
        edits = [
            ("hosting", ("type", 'input[name="maxGuests"]', "12", True), "maxGuests", 8),
            ("general", ("choose", "Sharpening", "Strong"), "sharpening", "strong"),
            ("general", ("choose", "Host displays", "Windows"), "displayMode", "windows"),
            ("files", ("type", '[data-folder-field] input', inbox, False), "inboxDir", inbox),
            ("video", ("type", 'input[name="maxBitrateMbps"]', "12.6", False),
             "maxBitrateMbps", 13),
        ]
        self.open_settings("general")
        for tab, (how, *what), _, _ in edits:
            self.open_settings(tab)
            if how == "type":
                self.session.run(TYPE, *what)
            else:
                group, option = what
                self.session.run("""
const [group, option] = arguments;
const g = [...document.querySelectorAll('[role="radiogroup"]')]
  .find((x) => x.getAttribute('aria-label') === group);
[...g.querySelectorAll('[role="radio"]')].find((r) => r.innerText.trim() === option).click();
""", group, option)
        # The clamped number shows once its field is left; the footer counts every edit.
        self.open_settings("hosting")
        self.assertEqual(self.session.run(
            "return document.querySelector('input[name=\"maxGuests\"]').value;"), "8")
        self.assertEqual(self.session.run(
            "return document.querySelector('[data-changed]').dataset.changed;"), str(len(edits)))
        self.open_settings("video")
        self.session.run("document.querySelector('input[name=\"maxBitrateMbps\"]').focus();"
                         "document.querySelector('[data-action=\"save-settings\"]').click();")
        self.wait_for("!document.querySelector('[role=\"dialog\"] [role=\"tablist\"]')")
        self.wait_for("document.body.innerText.includes('Settings saved')")

        after = self.read_settings()
        expected = dict(before, **{key: value for _, _, key, value in edits})
        self.assertEqual(after, expected)

    def test_3_failed_save_keeps_the_dialog_and_its_draft(self):
        self.at_home()
        path = self.settings_file()
        with open(path) as f:
            before = f.read()
        # A folder where the save writes its temporary file: the write fails, even as root.
        blocker = path + ".tmp"
        os.mkdir(blocker)
        try:
            self.open_settings("hosting")
            self.session.run(TYPE, 'input[name="maxGuests"]', "3", True)
            self.session.click('[data-action="save-settings"]')
            self.wait_for("!!document.querySelector('[data-settings-footer] [role=\"alert\"]')")
            alert = self.text('[data-settings-footer] [role="alert"]')
            print(f"failed save shows: {alert!r}", file=sys.stderr)
            self.assertTrue(alert)
            self.assertTrue(self.dialog_open())
            self.assertEqual(self.session.run(
                "return document.querySelector('input[name=\"maxGuests\"]').value;"), "3")
            with open(path) as f:
                self.assertEqual(f.read(), before)
            # Nor does the program take the record it could not store.
            current = self.session.invoke("bootstrap", {})["ok"]["settings"]
            self.assertEqual(current["maxGuests"], json.loads(before)["maxGuests"])
        finally:
            os.rmdir(blocker)
        # The same draft saves once the folder takes it.
        self.session.click('[data-action="save-settings"]')
        self.wait_for("!document.querySelector('[role=\"dialog\"] [role=\"tablist\"]')")
        self.assertEqual(self.read_settings()["maxGuests"], 3)

    def test_4_integrations_panel_installs_the_plugin(self):
        self.at_home()
        home = self.session.home
        targets = [os.path.join(home, ".clap", "Kestrune Vido.clap"),
                   os.path.join(home, ".vst3", "Kestrune Vido.vst3", "Contents",
                                "x86_64-linux", "Kestrune Vido.so")]
        self.assertTrue(os.path.isfile(PLUGIN), f"the plug-in is not built: {PLUGIN}")
        for target in targets:
            self.assertFalse(os.path.exists(target), target)

        self.open_settings("integrations")
        self.wait_for("!!document.querySelector('[data-integration=\"plugin\"]')")
        rows = self.session.run("return [...document.querySelectorAll('[data-integration]')]"
                                ".map((r) => [r.dataset.integration, r.dataset.status]);")
        print(f"integrations: {rows}", file=sys.stderr)
        self.assertEqual(sorted(r[0] for r in rows), ["ableton", "bitwig", "fl", "plugin"])

        def plugin_row():
            return self.session.run(INTEGRATION_ROW, "plugin")

        def installed_files_match():
            return all(os.path.isfile(t) and filecmp.cmp(t, PLUGIN, shallow=False)
                       for t in targets)

        def overwrite_clap():
            with open(targets[0], "wb") as f:
                f.write(b"an older build")
            self.session.click('[data-action="integrations-refresh"]')

        # Each state of the plug-in's files: how it is reached, then the row's status, badge and
        # button, and whether the page then installs it.
        cases = [
            ("nothing installed", None, "missing", "Not installed", "Install"),
            ("one file from an older build", overwrite_clap, "outdated", "Update available",
             "Update"),
        ]
        for what, action, status, badge, button in cases:
            if action:
                action()
            self.wait_for(f"document.querySelector('[data-integration=\"plugin\"]')"
                          f".dataset.status === '{status}'")
            row = plugin_row()
            self.assertEqual(row["badge"], badge, what)
            self.assertIn(button, row["buttons"], what)
            self.assertIn(os.path.join(home, ".vst3"), row["text"].split("\n"), what)
            self.session.click('[data-integration="plugin"] button[aria-label^="Install"]')
            self.wait_for("document.querySelector('[data-integration=\"plugin\"]')"
                          ".dataset.status === 'installed'")
            self.assertTrue(installed_files_match(), what)
            row = plugin_row()
            self.assertEqual(row["badge"], "Installed", what)
            self.assertTrue(row["hint"] and "Kestrune Vido" in row["hint"], row)
            self.assertNotIn(button, row["buttons"], what)

        # The status the panel shows is the native side's, asked afresh.
        self.session.click('[data-action="integrations-refresh"]')
        status = self.session.invoke("integrations_status", {})["ok"]
        self.assertEqual(next(e for e in status if e["id"] == "plugin")["status"], "installed")
        self.session.run("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', "
                         "{key: 'Escape', bubbles: true}));")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
