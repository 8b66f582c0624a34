"""Every command the interface can send is bound in the running program: the command names are
read from the interface's sources (each literal a call site hands to `invoke` or to one of the
small wrappers around it), and each one is invoked through the page's own bridge in a program
that is idle and signed out.

A bound command answers from its handler: a result, or an error of its own (bad arguments, not
signed in, no session). An unbound one answers "Command … not found". A session command that
succeeds while no session runs would be a silent no-op: with well-formed arguments each one
must answer an error.

    registry_e2e.py <kestrune program> <devserver script> <interface source folder>
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, Devserver  # noqa: E402

PROGRAM = sys.argv[1]
DEVSERVER = sys.argv[2]
INTERFACE = sys.argv[3]

# A call site: `invoke('name'`, `invoke<T>('name'`, `.invoke('name'`, and the wrappers that take
# the command's name first (`invokeRun`, the toolbar's `send`); `invoke(x ? 'a' : 'b'` gives both.
CALL = re.compile(r"\b(?:invoke|invokeRun|send)\s*(?:<[^>(]*>)?\(\s*'([a-z][a-z0-9_|:]*)'")
CHOICE = re.compile(r"\binvoke\s*\(\s*[\w.]+\s*\?\s*'([a-z_]+)'\s*:\s*'([a-z_]+)'")

# Commands that would open a system dialog and wait for a person: arguments of the wrong type
# stop them at their handler's first step, which is all this test needs of them.
REFUSED_ARGUMENTS = {"export_report": {"title": 1, "filter": 1}}

# Session commands with the arguments the interface gives them: with no session running, each
# must refuse. Leaving and the settings switches answer null then, as they should.
IDLE_REFUSES = {
    "host_stop": {},
    "host_accept": {"guest": 1},
    "host_reject": {"guest": 1},
    "host_kick": {"pid": 1},
    "host_ban": {"pid": 1},
    "host_set_quality": {"quality": "auto"},
    "host_select_display": {"index": 0},
    "guest_fullscreen": {"value": True},
    "guest_select_display": {"index": 0},
    "guest_show_display": {"index": 0, "show": True},
    "guest_set_display_mode": {"mode": "tabs"},
    "guest_set_buffer_mode": {"mode": "stable"},
    "guest_set_midi_input": {"port": "off"},
    "guest_send_files": {"paths": ["/tmp"]},
    "guest_pause_files": {"ids": [1], "paused": True},
    "guest_cancel_files": {"ids": [1]},
    "guest_insert_file": {"id": 1},
    "guest_focus_window": {"id": 1},
    "guest_zoom_window": {"id": 1},
    "guest_daw": {"cmd": "play"},
}


def interface_commands(folder):
    """The command names the interface's sources send, the simulated back end left out."""
    names = set()
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if d != "simulated"]
        for name in files:
            if not name.endswith((".ts", ".tsx")) or name.endswith((".test.ts", ".test.tsx")):
                continue
            with open(os.path.join(root, name), encoding="utf-8") as f:
                text = f.read()
            names.update(CALL.findall(text))
            for pair in CHOICE.findall(text):
                names.update(pair)
    return names


def not_found(answer):
    err = answer.get("err")
    return isinstance(err, str) and err.endswith(" not found") and err.startswith("Command ")


class Registry(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.commands = interface_commands(INTERFACE)
        cls.server = Devserver(DEVSERVER)
        try:
            cls.session = DesktopSession(PROGRAM, {"KT_SERVER_URL": cls.server.url})
            cls.session.wait_for("!!window.kestruneShell && document.readyState === 'complete'",
                                 60)
            # The system check and the network check take their time under a sanitizer.
            cls.session.set_script_timeout(180)
        except BaseException:
            cls.server.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.server.close()

    def test_the_source_yields_the_interfaces_commands(self):
        # The parse itself: commands of every kind the interface sends, and nothing that is not a
        # command (the DAW sub-commands "play" and "stop" travel as arguments).
        for name in ("bootstrap", "save_settings", "host_start", "host_stop", "guest_join",
                     "guest_leave", "guest_send_files", "guest_focus_window", "open_path",
                     "preview_play", "samples_list", "integrations_install"):
            self.assertIn(name, self.commands)
        self.assertNotIn("play", self.commands)
        self.assertGreater(len(self.commands), 60)

    def test_every_command_is_bound(self):
        unbound = []
        for name in sorted(self.commands):
            answer = self.session.invoke(name, REFUSED_ARGUMENTS.get(name, {}))
            if not_found(answer):
                unbound.append(name)
        self.assertEqual(unbound, [])

    def test_session_commands_refuse_without_a_session(self):
        silent = []
        for name, args in sorted(IDLE_REFUSES.items()):
            if name not in self.commands:
                continue
            answer = self.session.invoke(name, args)
            self.assertFalse(not_found(answer), name)
            if "ok" in answer:
                silent.append(name)
        self.assertEqual(silent, [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
