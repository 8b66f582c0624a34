"""A virtual X display with a window manager, and WebKitWebDriver driving the kestrune program.

Each piece is started on a free display or port and stopped again by `close`.
"""

import ctypes
import json
import os
import re
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib


# Resolves {ok: value} or {err: rejection} for one invoke of the page's shell object.
INVOKE = """
const [command, args, done] = arguments;
window.kestruneShell.invoke(command, args).then((ok) => done({ok}), (err) => done({err}));
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rgb_rows_from_xwd(xwd):
    """The RGB rows of a TrueColor XWD dump of 24 or 32 bits per pixel (Xvfb's screen)."""
    fields = struct.unpack(">25I", xwd[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    masks, ncolors = fields[14:17], fields[19]
    if bits_per_pixel not in (24, 32):
        raise RuntimeError(f"unexpected XWD pixel size {bits_per_pixel}")
    size = bits_per_pixel // 8
    data = xwd[header_size + 12 * ncolors:]
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    order = "little" if byte_order == 0 else "big"
    rows = []
    # Xvfb's usual layout, whole bytes per channel: the channels are picked out by slicing, a
    # hundred times faster than pixel by pixel, which matters for a test that takes many.
    byte_of = {0xFF << (8 * i): i for i in range(size)}
    if all(m in byte_of for m in masks):
        offsets = [byte_of[m] if order == "little" else size - 1 - byte_of[m] for m in masks]
        for y in range(height):
            line = data[y * bytes_per_line:y * bytes_per_line + size * width]
            rgb = bytearray(3 * width)
            for channel, offset in enumerate(offsets):
                rgb[channel::3] = line[offset::size]
            rows.append(bytes(rgb))
    else:
        for y in range(height):
            line = data[y * bytes_per_line:y * bytes_per_line + size * width]
            rgb = bytearray()
            for x in range(0, len(line), size):
                p = int.from_bytes(line[x:x + size], order)
                rgb += bytes(((p & masks[0]) >> shifts[0], (p & masks[1]) >> shifts[1],
                              (p & masks[2]) >> shifts[2]))
            rows.append(bytes(rgb))
    return width, height, rows


def write_png_from_xwd(xwd, path):
    """Converts a TrueColor XWD dump of 24 or 32 bits per pixel (Xvfb's screen) to PNG."""
    width, height, rgb_rows = rgb_rows_from_xwd(xwd)
    rows = b"".join(b"\0" + row for row in rgb_rows)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)
    return width, height


class Devserver:
    """tools/devserver on a free port, with its test hooks; `args` are further options."""

    def __init__(self, script, args=()):
        # With test hooks the server stops when its standard input ends: held open until close.
        self.proc = subprocess.Popen(["node", script, "--port", "0", "--test-hooks", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        marker = "devserver listening on "
        deadline = time.monotonic() + 20
        self.url = None
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline().decode(errors="replace")
            if not line:
                break
            if line.startswith(marker):
                self.url = line[len(marker):].strip()
                break
        if not self.url:
            self.close()
            raise RuntimeError("the devserver did not start")

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=10) as r:
            return json.loads(r.read())

    def post(self, path, body):
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def close(self):
        self.proc.stdin.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)


def stun_answers(address, seconds, one_sender=False):
    """Whether a STUN binding request to address (host, port) is answered within `seconds`,
    asked again from a fresh port each time unless `one_sender` keeps one port throughout."""
    deadline = time.monotonic() + seconds
    s = None
    try:
        while time.monotonic() < deadline:
            # coturn spreads its listening sockets over threads by the sender's address, and
            # one of them may not be serving yet: a fresh port may land on another.
            if s is None or not one_sender:
                if s is not None:
                    s.close()
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.settimeout(0.2)
            txid = secrets.token_bytes(12)
            s.sendto(struct.pack(">HHI", 0x0001, 0, 0x2112A442) + txid, address)
            try:
                data, _ = s.recvfrom(2048)
            except socket.timeout:
                continue
            if len(data) >= 20 and data[:2] == b"\x01\x01" and data[8:20] == txid:
                return True
    finally:
        if s is not None:
            s.close()
    return False


class Coturn:
    """coturn on loopback for one test, minting relay credentials from a shared secret as the
    devserver does; stopped by `close`."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kt-coturn-")
        self.secret = secrets.token_hex(12)
        self.port = free_port()
        relay = 20000 + secrets.randbelow(20000)
        conf = os.path.join(self.dir, "turnserver.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "listening-ip=127.0.0.1", "relay-ip=127.0.0.1", f"listening-port={self.port}",
                f"min-port={relay}", f"max-port={relay + 200}", "use-auth-secret",
                f"static-auth-secret={self.secret}", "realm=kestrune.test",
                f"userdb={self.dir}/turndb", f"pidfile={self.dir}/turnserver.pid",
                f"log-file={self.dir}/turn.log", "simple-log", "no-stdout-log", "no-cli",
                "no-tls", "no-dtls", "no-multicast-peers", "allow-loopback-peers",
                "no-software-attribute",
                # Each allocation in the log: what tests read to know their relay was used.
                "verbose", ""]))
        # Now and then, on a loaded machine, one of coturn's listening threads never serves;
        # another start does.
        for _ in range(3):
            self.proc = subprocess.Popen(["turnserver", "-c", conf], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)
            # Ready once a dozen senders in a row are answered, whichever thread each lands on:
            # the program's own check sends from one port only.
            address = ("127.0.0.1", self.port)
            if stun_answers(address, 15) and all(stun_answers(address, 2, one_sender=True)
                                                  for _ in range(12)):
                return
            self.stop()
        log = self.log()
        self.close()
        raise RuntimeError("coturn did not answer; its log ends:\n" + log[-3000:])

    def log(self):
        try:
            with open(os.path.join(self.dir, "turn.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    @property
    def server(self):
        return f"127.0.0.1:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def make_realtime(pid, priority=5):
    """Every thread of process `pid` in SCHED_RR at `priority`, the level a desktop's sound
    server is granted; raises OSError when the system refuses."""
    for task in os.listdir(f"/proc/{pid}/task"):
        os.sched_setscheduler(int(task), os.SCHED_RR, os.sched_param(priority))


class PulseServer:
    """A user-mode PulseAudio daemon of the test's own, as one user's machine has it: no hardware,
    one null sink, its socket in a directory of its own; stopped by `close`. `env` points a
    program at it and at nothing of anyone else's."""

    def __init__(self, sink="kt_null", description="Kestrune-Null", realtime=False):
        """With `realtime`, every thread of the daemon runs in the real-time class, as a desktop's
        sound server may when the system grants it: on its own the daemon takes it for its
        device threads only, and its main thread, which moves the clients' data, then competes
        with every busy process of a machine loaded by work that is not the test's."""
        self.dir = tempfile.mkdtemp(prefix="kt-pulse-")
        self.socket = os.path.join(self.dir, "native")
        with open(os.path.join(self.dir, "default.pa"), "w") as f:
            f.write("load-module module-native-protocol-unix auth-anonymous=1 "
                    f"socket={self.socket}\n"
                    f"load-module module-null-sink sink_name={sink} rate=48000 channels=2 "
                    f"format=float32le sink_properties=device.description={description}\n"
                    f"set-default-sink {sink}\n")
        env = {k: v for k, v in os.environ.items()
               if k not in ("PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
        # Its own home and runtime directory: no cookie, state or socket of anyone else's.
        env.update({"HOME": self.dir, "XDG_RUNTIME_DIR": self.dir, "XDG_CONFIG_HOME": self.dir})
        self.log_file = open(os.path.join(self.dir, "daemon.log"), "wb")
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "-F", os.path.join(self.dir, "default.pa"), "--daemonize=no",
             "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
             "--log-target=stderr", "--log-level=error"],
            env=env, stdin=subprocess.DEVNULL, stdout=self.log_file, stderr=subprocess.STDOUT,
            start_new_session=True)
        deadline = time.monotonic() + 30
        while not self._listens():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("pulseaudio did not listen")
            time.sleep(0.05)
        if realtime:
            try:
                make_realtime(self.proc.pid)
            except OSError:
                self.close()
                raise

    def _listens(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(self.socket)
                return True
            except OSError:
                return False

    @property
    def server(self):
        return "unix:" + self.socket

    @property
    def env(self):
        # libpulse would otherwise look for a cookie and a runtime directory of the caller's.
        return {"PULSE_SERVER": self.server, "PULSE_RUNTIME_PATH": self.dir}

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log_file.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# An X server stamps its input events with CLOCK_MONOTONIC in milliseconds, cut to 32 bits: the
# clock of time.monotonic() and of the programs' "kt_*::latency" log lines.
X_TIME_WRAP = 1 << 32


def x_time_of(monotonic_seconds):
    """An instant of time.monotonic() in an X server's time (milliseconds, wrapped)."""
    return int(monotonic_seconds * 1000) % X_TIME_WRAP


def x_time_since(earlier, later):
    """Milliseconds from one X server time to another, across the wrap."""
    return (later - earlier) % X_TIME_WRAP


class XTestHand:
    """A user's mouse on one X display, through the XTest extension: each press is stamped with
    time.monotonic() just before it is sent, and the call returns once the server has taken it."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open X display {display}")

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), 0)
        self.x11.XSync(self.dpy, 0)

    def click(self, button=1):
        """Presses and releases; returns time.monotonic() of the press."""
        pressed = time.monotonic()
        self.xtst.XTestFakeButtonEvent(self.dpy, button, 1, 0)
        self.x11.XSync(self.dpy, 0)
        self.xtst.XTestFakeButtonEvent(self.dpy, button, 0, 0)
        self.x11.XSync(self.dpy, 0)
        return pressed

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None


class PressRecorder:
    """A window of xev's on a display that logs every button press the X server delivers there,
    with the server's time: read back as (X time in ms, root x, root y, button)."""

    PRESS = re.compile(r"^ButtonPress event,.*?time (\d+),.*?root:\((-?\d+),(-?\d+)\),"
                       r".*?button (\d+)", re.S)

    def __init__(self, desktop, geometry, name="kt-press-recorder"):
        x, y, w, h = geometry
        self.path = os.path.join(desktop.home, f"{name}.log")
        self.out = open(self.path, "wb")
        # Line-buffered, so that each event is in the file once the X server delivered it.
        desktop._spawn(["stdbuf", "-oL", "xev", "-geometry", f"{w}x{h}+{x}+{y}", "-name", name,
                        "-event", "button"],
                       env=desktop.env, stdout=self.out, stderr=subprocess.STDOUT)

    def presses(self):
        with open(self.path, "rb") as f:
            text = f.read().decode(errors="replace")
        found = []
        for block in text.split("\n\n"):
            m = self.PRESS.match(block.strip())
            if m:
                found.append(tuple(int(v) for v in m.groups()))
        return found

    def close(self):
        self.out.close()


class DesktopSession:
    def __init__(self, program, env_extra=None, screen="1600x1000", files=None):
        """`files` maps paths under the program's home to the text they hold at its start."""
        self.procs = []
        self.screen = screen
        self.home = tempfile.mkdtemp(prefix="kt-shell-e2e-")
        for name, text in (files or {}).items():
            path = os.path.join(self.home, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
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
        self._spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{self.screen}x24",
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
            "UBSAN_OPTIONS": env.get("UBSAN_OPTIONS", "") + ":print_stacktrace=1",
        })
        env.pop("WAYLAND_DISPLAY", None)
        env.update(env_extra)
        self.env = env
        self._spawn(["openbox", "--sm-disable"], env=env,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        port = free_port()
        self.log_file = open(self.driver_log, "wb")
        self.driver = self._spawn(["WebKitWebDriver", f"--port={port}"], env=env,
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
        # The driver answers once the program shows its window: long for a sanitizer build on a
        # loaded machine.
        self.session = self._request("POST", "/session", caps, timeout=180)["sessionId"]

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
                             {"script": script, "args": list(args)}, timeout=240)

    def run(self, script, *args):
        return self._request("POST", f"/session/{self.session}/execute/sync",
                             {"script": script, "args": list(args)})

    def set_script_timeout(self, seconds):
        """How long a script of the page may run before the driver gives up on it."""
        self._request("POST", f"/session/{self.session}/timeouts", {"script": seconds * 1000})

    def invoke(self, command, args):
        """One command through the page's shell object: {"ok": result} or {"err": rejection}."""
        return self.run_async(INVOKE, command, args)

    def wait_for(self, condition, seconds=30):
        """Polls the page until the script expression `condition` is truthy; returns its value."""
        deadline = time.monotonic() + seconds
        while True:
            value = self.run(f"return {condition};")
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {condition}; page: " +
                                     str(self.run("return document.body.innerText;")))
            time.sleep(0.1)

    def window_handles(self):
        """The handles of the program's web views that the driver sees, the current one first."""
        current = self._request("GET", f"/session/{self.session}/window")
        others = [h for h in self._request("GET", f"/session/{self.session}/window/handles")
                  if h != current]
        return [current, *others]

    def switch_to(self, handle):
        """Later scripts run in that window's page."""
        self._request("POST", f"/session/{self.session}/window", {"handle": handle})

    def screenshot(self, path):
        """The whole virtual screen, window frame included, as a PNG file; returns its size.

        Taken from the X server rather than through the driver, whose screenshot waits for the
        page to draw again and so never returns on a page that has settled."""
        # xwd once gave up (exit 1) on the guest's screen as its session ended; the cause was
        # not kept, so its error is now, and the screen is read again before giving up.
        for attempt in range(3):
            run = subprocess.run(["xwd", "-root", "-silent", "-display", self.display],
                                 capture_output=True)
            if run.returncode == 0:
                break
            if attempt == 2:
                raise RuntimeError(f"xwd on {self.display} failed: "
                                   f"{run.stderr.decode(errors='replace').strip()}")
        width, height = write_png_from_xwd(run.stdout, path)
        return width, height

    def click(self, selector):
        """Clicks the first element matching the CSS selector through the driver, as a user's
        click: the page sees a user gesture (a script's click() is none)."""
        found = self._request("POST", f"/session/{self.session}/element",
                              {"using": "css selector", "value": selector})
        element = next(iter(found.values()))
        self._request("POST", f"/session/{self.session}/element/{element}/click", {})

    def clipboard(self):
        """The text of this display's clipboard, or None when nobody holds it."""
        got = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env,
                             capture_output=True, text=True, timeout=10)
        return got.stdout if got.returncode == 0 else None

    def windows_of_class(self, instance):
        """The ids of the mapped windows on this display whose WM_CLASS instance is `instance`."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname",
                                f"^{instance}$"], env=self.env, capture_output=True, text=True)
        return found.stdout.split()

    def screen_part(self, window, top_fraction):
        """The RGB rows of the screen where `window` lies, from `top_fraction` of its height down:
        what a person sees there, whatever window holds those pixels."""
        shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)],
                               env=self.env, capture_output=True, text=True).stdout
        g = dict(line.split("=", 1) for line in shell.split() if "=" in line)
        if not {"X", "Y", "WIDTH", "HEIGHT"} <= g.keys():
            return []
        x, y, w, h = (int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        xwd = subprocess.run(["xwd", "-root", "-silent", "-display", self.display],
                             check=True, capture_output=True).stdout
        _, _, rows = rgb_rows_from_xwd(xwd)
        return [row[3 * max(x, 0):3 * (x + w)] for row in rows[y + int(h * top_fraction):y + h]]

    def program_pid(self):
        """The process id of the program the driver started, or None once it has gone."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            # The name sits in parentheses and may hold spaces; the parent follows the state.
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[1]) == self.driver.pid and name.startswith("kestrune") \
                    and fields[0] != "Z":
                return int(entry)
        return None

    def latency_lines(self, target, pattern):
        """The groups of `pattern` in every line the program logged under `target` (a
        "kt_*::latency" target, logged when KT_LOG lets its debug records through), in order."""
        line = re.compile(r" DEBUG " + re.escape(target) + r": " + pattern)
        return [m.groups() for m in map(line.search, self.program_log().splitlines()) if m]

    def program_log(self):
        """What the program wrote to its log files so far, oldest file first."""
        texts = []
        for root, _, names in os.walk(self.home):
            for name in sorted(names):
                if "kestrune" in name and ".log" in name:
                    with open(os.path.join(root, name), "rb") as f:
                        texts.append(f.read().decode(errors="replace"))
        return "\n".join(texts)

    def console_errors(self):
        """The errors the pages wrote to their console, as the program reports them."""
        return [line for line in self.console_output().splitlines()
                if line.startswith("CONSOLE ") and " ERROR " in line]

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
            # The program's and the driver's own lines, for a failing run's report.
            with open(self.driver_log, "rb") as f:
                tail = f.read().decode(errors="replace").splitlines()[-40:]
            sys.stderr.write("--- program and driver output (last lines) ---\n")
            sys.stderr.write("\n".join(tail) + "\n")
            # The program's own warnings and errors, from its log files, before they go.
            for root, _, names in os.walk(self.home):
                for name in sorted(names):
                    if "kestrune" not in name or ".log" not in name:
                        continue
                    with open(os.path.join(root, name), "rb") as f:
                        lines = f.read().decode(errors="replace").splitlines()
                    kept = [line for line in lines if " WARN " in line or " ERROR " in line]
                    sys.stderr.write(f"--- {name}: warnings and errors (last lines) ---\n")
                    sys.stderr.write("\n".join(kept[-30:]) + "\n")
        shutil.rmtree(self.home, ignore_errors=True)
