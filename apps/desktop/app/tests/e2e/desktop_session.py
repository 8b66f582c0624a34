"""A virtual X display with a window manager, and WebKitWebDriver driving the kestrune program.

Each piece is started on a free display or port and stopped again by `close`.
"""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DesktopSession:
    def __init__(self, program, env_extra=None):
        self.procs = []
        self.home = tempfile.mkdtemp(prefix="kt-shell-e2e-")
        self.driver_log = os.path.join(self.home, "driver.log")
        try:
            self._start(program, env_extra or {})
        except BaseException:
            self.close()
            raise

    def _spawn(self, argv, **kw):
        p = subprocess.Popen(argv, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def _start(self, program, env_extra):
        # -displayfd makes Xvfb pick a free display and tell us which.
        read_fd, write_fd = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24",
                     "-nolisten", "tcp"], pass_fds=(write_fd,),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 10
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        if not number.strip():
            raise RuntimeError("Xvfb did not report a display")
        self.display = ":" + number.decode().strip()

        env = dict(os.environ)
        env.update({
            "DISPLAY": self.display,
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_STATE_HOME": os.path.join(self.home, "state"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_RUNTIME_DIR": self.home,
            "KT_AUTOMATION": "1",
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            # GTK and WebKit keep process-lifetime allocations that the leak checker reports.
            "ASAN_OPTIONS": env.get("ASAN_OPTIONS", "") + ":detect_leaks=0",
        })
        env.pop("WAYLAND_DISPLAY", None)
        env.update(env_extra)
        self.env = env
        self._spawn(["openbox", "--sm-disable"], env=env,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        port = free_port()
        self.log_file = open(self.driver_log, "wb")
        self._spawn(["WebKitWebDriver", f"--port={port}"], env=env,
                    stdout=self.log_file, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 10
        while True:
            try:
                self._request("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": []}}}}
        self.session = self._request("POST", "/session", caps)["sessionId"]

    def _request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.read().decode(errors='replace')}") from None

    def run_async(self, script, *args):
        """Runs `script` in the page; it calls `done(value)` (its last argument) once."""
        return self._request("POST", f"/session/{self.session}/execute/async",
                             {"script": script, "args": list(args)})

    def run(self, script, *args):
        return self._request("POST", f"/session/{self.session}/execute/sync",
                             {"script": script, "args": list(args)})

    def screenshot(self, path):
        png = base64.b64decode(self._request("GET", f"/session/{self.session}/screenshot"))
        with open(path, "wb") as f:
            f.write(png)
        return png

    def console_output(self):
        self.log_file.flush()
        with open(self.driver_log, "rb") as f:
            return f.read().decode(errors="replace")

    def close(self):
        if getattr(self, "session", None):
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:
                pass
            self.session = None
        for p in reversed(self.procs):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        self.procs = []
        if getattr(self, "log_file", None):
            self.log_file.close()
        shutil.rmtree(self.home, ignore_errors=True)
