"""A throwaway X desktop for driving the real program: Xvfb on a free display,
openbox as the window manager (or fluxbox), a fresh HOME, XDG_CONFIG_HOME and
working folder,
xdotool for keys, xclip for the clipboard. A screen size, extra environment
(QT_SCALE_FACTOR, XDG_CURRENT_DESKTOP) and a headless Wayland compositor beside
the X server (a Wayland session with XWayland) are there for the cases that
need them.

Everything started here is stopped again by Desktop.close(), which the context
manager runs also when a check fails (TAPSTASH_E2E_KEEP=1 keeps the scratch
folder of a failed case). Processes that the program starts on its own (the
detached help viewer) carry a marker in their environment and are found and
stopped by that marker.
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

TOOLS = ("Xvfb", "openbox", "xdotool", "xclip", "xprop", "xwininfo", "import", "dbus-daemon",
         "dbus-send", "weston")
SKIP = 77  # CTest's SKIP_RETURN_CODE for a machine without the X tools

# The window managers a desktop can run; openbox unless a case asks. "weston"
# is weston's own X window manager, for X programs on XWayland.
WINDOW_MANAGERS = ("openbox", "fluxbox", "i3", "weston")

# AT-SPI's state numbers (AtspiStateType) that the checks read.
A11Y_STATES = {"checked": 4, "enabled": 8, "focusable": 11, "showing": 25}
# AT-SPI's text boundaries (AtspiTextBoundaryType).
A11Y_WORD, A11Y_LINE = 1, 5

# Debian's own Python, which has python3-dbus and python3-gi.
SYSTEM_PYTHON = "/usr/bin/python3"

# Every wait is bounded; a slow machine only makes the bound matter.
WAIT = float(os.environ.get("TAPSTASH_E2E_WAIT", "20"))


class Failure(Exception):
    pass


class Skipped(Exception):
    """What a case needs is not there; the message says what."""


def missing_tools():
    return [t for t in TOOLS if shutil.which(t) is None]


def send_signal(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def stop(proc, timeout=3):
    """Ends a process started here: SIGTERM, then SIGKILL after `timeout` s."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def poll(what, check, timeout=WAIT, interval=0.05):
    """Calls check() until it gives something true; fails naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(interval)


class Desktop:
    def __init__(self, name, program, shots=None, screen=(1024, 768), extra_env=None,
                 wm="openbox"):
        self.name = name
        self.wm = wm
        self.program = os.path.abspath(program)
        self.shots = shots
        self.screen = screen
        self.extra_env = dict(extra_env or {})
        self.wayland = None
        self.root = tempfile.mkdtemp(prefix=f"tapstash-e2e-{name}-")
        self.home = self._dir("home")
        self.config = self._dir("config")
        self.work = self._dir("work")
        self.runtime = self._dir("runtime")
        os.chmod(self.runtime, 0o700)
        self.marker = uuid.uuid4().hex
        self.display = None
        self.bus = None
        self.a11y_bus = None
        self.app = None
        self._procs = []
        self._logs = []
        if shots and os.path.isdir(shots):
            # Pictures of an earlier run of this case would mislead.
            for old in os.listdir(shots):
                if old.startswith(f"{name}-") and old.endswith(".png"):
                    os.remove(os.path.join(shots, old))

    def _dir(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path)
        return path

    # --- lifetime -------------------------------------------------------

    def __enter__(self):
        try:
            self._start_x()
            self._start_wm()
        except BaseException:
            self.dump_logs()
            self.close(keep=os.environ.get("TAPSTASH_E2E_KEEP"))
            raise
        return self

    def __exit__(self, kind, value, tb):
        if kind is not None and not issubclass(kind, Skipped):
            self.screenshot("failure")
            self.dump_logs()
        self.close(keep=kind is not None and os.environ.get("TAPSTASH_E2E_KEEP"))
        return False

    def env(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": self.display,
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            "LANG": "C.UTF-8",
            # The add date is local wall-clock time; UTC keeps the check simple.
            "TZ": "UTC",
            "TAPSTASH_E2E_MARKER": self.marker,
        }
        if self.wayland:
            env["WAYLAND_DISPLAY"] = self.wayland
            env["XDG_SESSION_TYPE"] = "wayland"
        env.update(self.extra_env)
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
            # Qt's accessibility bridge, so that a message box's text can be read.
            env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        for keep in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if keep in os.environ:
                env[keep] = os.environ[keep]
        return env

    def _spawn(self, name, argv, **kw):
        log = open(os.path.join(self.root, f"{name}-{len(self._procs)}.log"), "wb")
        self._logs.append((name, log.name))
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                env=kw.pop("env", self.env()), start_new_session=True, **kw)
        log.close()
        self._procs.append(proc)
        return proc

    def _start_x(self):
        rd, wr = os.pipe()
        log = open(os.path.join(self.root, "Xvfb.log"), "wb")
        self._logs.append(("Xvfb", log.name))
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(wr), "-screen", "0", "%dx%dx24" % self.screen,
             "-nolisten", "tcp", "-noreset"],
            stdout=log, stderr=subprocess.STDOUT, pass_fds=(wr,), start_new_session=True)
        log.close()
        self._procs.append(proc)
        os.close(wr)
        self.display = ":" + self._read_line(rd, "Xvfb")

    def _read_line(self, rd, what):
        line = b""
        deadline = time.monotonic() + WAIT
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([rd], [], [], max(deadline - time.monotonic(), 0))
            chunk = os.read(rd, 256) if ready else b""
            if not chunk:
                os.close(rd)
                raise Failure(f"{what} did not report its address")
            line += chunk
        os.close(rd)
        return line.decode().strip()

    def _start_wm(self):
        if self.wm == "fluxbox":
            # No wallpaper: fbsetbg would put up a message window of its own.
            folder = os.path.join(self.home, ".fluxbox")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "overlay"), "w") as f:
                f.write("background: none\n")
            with open(os.path.join(folder, "init"), "w") as f:
                # fluxbox-remote does what the user's keys and menu would.
                f.write("session.styleOverlay: ~/.fluxbox/overlay\n"
                        "session.screen0.allowRemoteActions: true\n")
            self._spawn("fluxbox", ["fluxbox"])
        elif self.wm == "i3":
            config = os.path.join(self.home, "i3.config")
            with open(config, "w") as f:
                # No bar: it would start a program of its own.
                f.write("# i3 config file (v4)\nfont pango:DejaVu Sans 8\n")
            self._spawn("i3", ["i3", "-c", config])
        elif self.wm == "weston":
            self._start_xwayland()
        else:
            self._spawn("openbox", ["openbox", "--sm-disable"])
        poll(f"{self.wm} to manage the screen",
             lambda: "window id #" in self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"))

    def _start_xwayland(self):
        """Weston in a window of the X server, with XWayland: from here on the
        display is XWayland's, whose window manager is weston's own, and the
        program an X client on a Wayland desktop."""
        if shutil.which("Xwayland") is None:
            raise Skipped("no Xwayland")
        name = "wayland-" + self.marker[:8]
        self._spawn("weston", ["weston", "--backend=x11-backend.so", f"--socket={name}",
                               "--xwayland", "--no-config", "--idle-time=0",
                               "--width=%d" % self.screen[0], "--height=%d" % self.screen[1]])
        log = self._logs[-1][1]

        def listening():
            with open(log, errors="replace") as f:
                found = re.search(r"xserver listening on display (:\d+)", f.read())
            return found.group(1) if found else None
        self.display = poll("weston to open an X display", listening)

    def start_wayland(self):
        """A headless Wayland compositor beside the X server, as on a Wayland
        session whose X programs run through XWayland. From here on the
        environment names it and XDG_SESSION_TYPE is "wayland"."""
        name = "wayland-" + self.marker[:8]
        self._spawn("weston", ["weston", "--backend=headless-backend.so", f"--socket={name}",
                               "--no-config", "--idle-time=0"])
        poll("weston to open its socket",
             lambda: os.path.exists(os.path.join(self.runtime, name)))
        self.wayland = name

    def start_nested_wayland(self):
        """Weston in a window of the X display, with the X server's keyboard:
        a Wayland desktop whose windows take the keyboard focus, as a
        compositor hands the clipboard only to a window that has it. From here
        on the environment names it."""
        if shutil.which("wl-copy") is None:
            raise Skipped("no wl-copy (wl-clipboard)")
        name = "wayland-" + self.marker[:8]
        self._spawn("weston", ["weston", "--backend=x11-backend.so", f"--socket={name}",
                               "--no-config", "--idle-time=0", "--width=800", "--height=600"])
        poll("weston to open its socket",
             lambda: os.path.exists(os.path.join(self.runtime, name)))
        self.wayland = name

    def set_wayland_clipboard(self, text):
        """Puts text on the Wayland clipboard with wl-copy, which stays to
        serve it (and is stopped with the desktop)."""
        env = {**self.env(), "QT_QPA_PLATFORM": "wayland"}
        subprocess.run(["wl-copy", "--", text], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WAIT,
                       check=True)
        poll("wl-copy to own the clipboard", lambda: subprocess.run(
            ["wl-paste", "--no-newline"], env=env, capture_output=True, timeout=WAIT,
            stdin=subprocess.DEVNULL).stdout == text.encode())

    def accessible_selection(self, node):
        """The text of the node's first selection, or None."""
        out = self._a11y(*node, "org.a11y.atspi.Text.GetSelection", "int32:0")
        nums = [int(n) for n in re.findall(r"int32 (-?\d+)", out)]
        if len(nums) != 2 or nums[0] == nums[1]:
            return None
        out = self._a11y(*node, "org.a11y.atspi.Text.GetText", f"int32:{nums[0]}",
                         f"int32:{nums[1]}")
        m = re.search(r'string "(.*)"\s*$', out, re.S)
        return m.group(1) if m else None

    def accessible_text(self, node):
        """The whole text of a node that has one."""
        out = self._a11y(*node, "org.a11y.atspi.Text.GetText", "int32:0", "int32:-1")
        m = re.search(r'string "(.*)"\s*$', out, re.S)
        return m.group(1) if m else None

    def start_accessibility(self):
        """A session bus with the accessibility bus on it, for the program to
        publish its widgets to. Call before start_program()."""
        rd, wr = os.pipe()
        sock = os.path.join(self.root, "session-bus")
        self._spawn("dbus-daemon", ["dbus-daemon", "--session", "--nofork",
                                    f"--address=unix:path={sock}", f"--print-address={wr}"],
                    pass_fds=(wr,))
        os.close(wr)
        self.bus = self._read_line(rd, "dbus-daemon")
        # Asking for the address starts the accessibility bus and its registry.
        self.a11y_bus = self.x("dbus-send", "--session", "--print-reply=literal",
                               "--dest=org.a11y.Bus", "/org/a11y/bus",
                               "org.a11y.Bus.GetAddress", check=True).strip()

    def listen_accessibility(self, *events):
        """Registers for AT-SPI events as a screen reader does (after
        start_accessibility, before start_program); gives a function that
        returns those heard so far: "Member detail detail1 role|name"."""
        listener = os.path.join(os.path.dirname(os.path.abspath(__file__)), "a11y_listen.py")
        if not os.path.exists(SYSTEM_PYTHON):
            raise Skipped(f"no {SYSTEM_PYTHON} with python3-dbus and python3-gi")
        self._spawn("a11y_listen", [SYSTEM_PYTHON, listener, self.a11y_bus, *events],
                    stdin=subprocess.PIPE)
        log = self._logs[-1][1]

        def heard():
            with open(log, errors="replace") as f:
                return [line for line in f.read().splitlines() if line != "ready"]

        def ready():
            with open(log, errors="replace") as f:
                text = f.read()
            if "Traceback" in text:
                raise Failure(f"the accessibility listener failed: {text}")
            return "ready" in text.splitlines()

        poll("the accessibility listener to register", ready)
        return heard

    def _a11y(self, dest, path, method, *args):
        return self.x("dbus-send", f"--bus={self.a11y_bus}", "--print-reply", f"--dest={dest}",
                      path, method, *args)

    def _a11y_children(self, dest, path):
        out = self._a11y(dest, path, "org.a11y.atspi.Accessible.GetChildren")
        return re.findall(r'string "([^"]*)"\s*object path "([^"]*)"', out)

    def _a11y_name(self, dest, path):
        out = self._a11y(dest, path, "org.freedesktop.DBus.Properties.Get",
                         "string:org.a11y.atspi.Accessible", "string:Name")
        m = re.search(r'variant\s+string "(.*)"\s*$', out, re.S)
        return m.group(1) if m else ""

    def _a11y_role(self, dest, path):
        out = self._a11y(dest, path, "org.a11y.atspi.Accessible.GetRoleName")
        m = re.search(r'string "(.*)"\s*$', out, re.S)
        return m.group(1) if m else ""

    def _a11y_states(self, dest, path):
        out = self._a11y(dest, path, "org.a11y.atspi.Accessible.GetState")
        words = [int(n) for n in re.findall(r"uint32 (\d+)", out)]
        bits = words[0] | words[1] << 32 if len(words) == 2 else 0
        return {name for name, bit in A11Y_STATES.items() if bits >> bit & 1}

    def _a11y_index(self, dest, path):
        out = self._a11y(dest, path, "org.a11y.atspi.Accessible.GetIndexInParent")
        m = re.search(r"int32 (-?\d+)", out)
        return int(m.group(1)) if m else None

    def _a11y_window(self, window_title):
        """(application, window) of the program's top-level window called
        window_title, or None."""
        root = ("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
        for app in self._a11y_children(*root):
            for top in self._a11y_children(*app):
                if self._a11y_name(*top) == window_title:
                    return app, top
        return None

    def _a11y_walk(self, window_title, describe):
        """describe(node) of everything inside the program's top-level window
        called window_title, the window first; None while there is none."""
        found = self._a11y_window(window_title)
        if found is None:
            return None
        nodes, todo = [], [found[1]]
        while todo:
            node = todo.pop(0)
            nodes.append(describe(node))
            todo.extend(self._a11y_children(*node))
        return nodes

    def accessible_tree(self, window_title):
        """Everything inside the program's top-level window called
        window_title, the window first: dicts of role, name, states (a set of
        A11Y_STATES' names), index (in its parent) and node (for the calls
        below). None while there is no such window."""
        return self._a11y_walk(window_title, lambda node: {
            "role": self._a11y_role(*node), "name": self._a11y_name(*node),
            "states": self._a11y_states(*node), "index": self._a11y_index(*node),
            "node": node})

    def accessible_nodes(self, window_title):
        """(role, name) of everything inside the program's top-level window
        called window_title, the window first; None while there is none."""
        return self._a11y_walk(window_title,
                               lambda node: (self._a11y_role(*node), self._a11y_name(*node)))

    def accessible_application(self, window_title):
        """The name a screen reader says for the application that holds the
        window called window_title; None while there is none."""
        found = self._a11y_window(window_title)
        return None if found is None else self._a11y_name(*found[0])

    def accessible_do(self, node, action=0):
        """Runs the node's action (its first: press, toggle), as a screen
        reader's user would."""
        self._a11y(*node, "org.a11y.atspi.Action.DoAction", f"int32:{action}")

    def accessible_extents(self, node):
        """The node's (x, y, width, height) on the screen."""
        out = self._a11y(*node, "org.a11y.atspi.Component.GetExtents", "uint32:0")
        nums = [int(n) for n in re.findall(r"int32 (-?\d+)", out)]
        return tuple(nums) if len(nums) == 4 else None

    def accessible_text_at(self, node, offset, boundary):
        """The node's text around offset, by A11Y_WORD or A11Y_LINE."""
        out = self._a11y(*node, "org.a11y.atspi.Text.GetTextAtOffset", f"int32:{offset}",
                         f"uint32:{boundary}")
        m = re.search(r'string "(.*)"\s*int32', out, re.S)
        return m.group(1) if m else None

    def accessible_texts(self, window_title):
        """The accessible names of everything inside the program's top-level
        window called window_title (labels give their text)."""
        nodes = self.accessible_nodes(window_title)
        return None if nodes is None else [name for _, name in nodes]

    def close(self, keep=False):
        if self.app is not None:
            stop(self.app)
        # What the program and the buses started on their own, children before
        # their parents, so that each is reaped by a parent still running.
        ours = {p.pid for p in self._procs}
        for _ in range(10):
            marked = self._marked() - ours
            if not marked:
                break
            parents = {self._ppid(pid) for pid in marked}
            leaves = [pid for pid in marked if pid not in parents] or list(marked)
            for pid in leaves:
                send_signal(pid, signal.SIGTERM)
            try:
                poll("stopped processes to go", lambda: not (set(leaves) & self._marked()),
                     timeout=3)
            except Failure:
                for pid in leaves:
                    send_signal(pid, signal.SIGKILL)
        # Then everything started here, the desktop last.
        for proc in reversed(self._procs):
            stop(proc)
        self._procs.clear()
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            print(f"kept {self.root}", file=sys.stderr)

    @staticmethod
    def _ppid(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return int(f.read().rpartition(")")[2].split()[1])
        except (OSError, ValueError, IndexError):
            return None

    def _marked(self):
        """Live processes carrying this desktop's marker (zombies have none)."""
        needle = f"TAPSTASH_E2E_MARKER={self.marker}".encode()
        found = set()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if needle in f.read().split(b"\0"):
                        found.add(int(entry))
            except OSError:
                pass
        return found

    def dump_logs(self):
        for name, path in self._logs:
            try:
                text = open(path, "rb").read().decode(errors="replace").strip()
            except OSError:
                continue
            if text:
                print(f"--- {name} log ---\n{text}", file=sys.stderr)

    def watch_startup(self, watcher):
        """Starts `watcher` (startup_watch), which hears the startup
        notification messages on the root window; gives a function that
        returns those heard so far, one string each."""
        proc = self._spawn("startup_watch", [watcher], stdin=subprocess.PIPE)
        log = self._logs[-1][1]

        def heard():
            with open(log, errors="replace") as f:
                return f.read().splitlines()

        poll("startup_watch to listen", lambda: heard()[:1] == ["ready"])
        return lambda: heard()[1:]

    # --- running X clients ----------------------------------------------

    def x(self, *argv, check=False, timeout=WAIT):
        """Runs an X client to completion on this display; gives its stdout."""
        try:
            res = subprocess.run(argv, env=self.env(), capture_output=True, text=True,
                                 timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"{' '.join(argv)} did not finish") from None
        if check and res.returncode != 0:
            raise Failure(f"{argv[0]} failed: {res.stderr.strip()}")
        return res.stdout

    def start_program(self, program=None, args=(), env=None):
        self.app = self._spawn("tapstash", [program or self.program, *args], cwd=self.work,
                               env=env or self.env())
        return self.app

    def stop_program(self):
        """Ends the program where a failed check left it running."""
        if self.app is not None:
            stop(self.app)

    def wait_exit(self, what="the program to end"):
        try:
            return self.app.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise Failure(f"timed out waiting for {what}") from None

    # --- windows --------------------------------------------------------

    def visible(self, title_regex):
        """Mapped windows whose title matches, case-sensitively (xdotool's own
        match ignores case, and "tapstash" and "Tapstash" are two windows)."""
        out = self.x("xdotool", "search", "--onlyvisible", "--name", title_regex)
        return [int(w) for w in out.split() if re.search(title_regex, self.title(int(w)))]

    def wait_window(self, title_regex, what=None):
        """Waits for a mapped window whose title matches; gives its id."""
        what = what or f"a window titled /{title_regex}/"

        def found():
            self._check_alive(what)
            ids = self.visible(title_regex)
            return ids[0] if ids else None

        return poll(what, found)

    def wait_gone(self, window, what):
        poll(what, lambda: window not in self.visible("."))

    def _check_alive(self, what):
        if self.app is not None and self.app.poll() is not None:
            raise Failure(f"the program ended (status {self.app.returncode}) "
                          f"while waiting for {what}")

    def title(self, window):
        return self.x("xdotool", "getwindowname", str(window)).rstrip("\n")

    def active(self):
        out = self.x("xdotool", "getactivewindow").strip()
        return int(out) if out.isdigit() else None

    def wait_active(self, window, what="the window to take the focus"):
        poll(what, lambda: self.active() == window)

    def activate(self, window):
        self.x("xdotool", "windowactivate", "--sync", str(window), check=True)
        self.wait_active(window)

    def geometry(self, window):
        """Client area's absolute position and size, and the frame extents."""
        info = self.x("xwininfo", "-id", str(window), check=True)
        val = {k: int(v) for k, v in re.findall(
            r"^\s*(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", info, re.M)}
        ext = self.x("xprop", "-id", str(window), "_NET_FRAME_EXTENTS")
        nums = [int(n) for n in re.findall(r"-?\d+", ext.partition("=")[2])]
        left, right, top, bottom = nums if len(nums) == 4 else (0, 0, 0, 0)
        return {"x": val["Absolute upper-left X"], "y": val["Absolute upper-left Y"],
                "width": val["Width"], "height": val["Height"],
                "frame_left": left, "frame_top": top, "frame_right": right,
                "frame_bottom": bottom}

    def outer(self, window):
        """The whole window, title bar and borders included: (x, y, w, h)."""
        g = self.geometry(window)
        return (g["x"] - g["frame_left"], g["y"] - g["frame_top"],
                g["width"] + g["frame_left"] + g["frame_right"],
                g["height"] + g["frame_top"] + g["frame_bottom"])

    def wm_class(self, window):
        """WM_CLASS as (instance, class), or None."""
        out = self.x("xprop", "-id", str(window), "WM_CLASS")
        found = re.findall(r'"([^"]*)"', out)
        return tuple(found) if len(found) == 2 else None

    def wm_state(self, window):
        out = self.x("xprop", "-id", str(window), "WM_STATE")
        m = re.search(r"window state:\s*(\w+)", out)
        return m.group(1) if m else None

    def motif_hints(self, window):
        """_MOTIF_WM_HINTS as (flags, functions, decorations), or None."""
        out = self.x("xprop", "-id", str(window), "_MOTIF_WM_HINTS")
        nums = [int(n, 16) for n in re.findall(r"0x([0-9a-f]+)", out.partition("=")[2])]
        return tuple(nums[:3]) if len(nums) >= 3 else None

    def size_hints(self, window):
        out = self.x("xprop", "-id", str(window), "WM_NORMAL_HINTS")
        hints = {}
        for kind in ("minimum", "maximum"):
            m = re.search(rf"program specified {kind} size: (\d+) by (\d+)", out)
            hints[kind] = (int(m.group(1)), int(m.group(2))) if m else None
        return hints

    def icons(self, window):
        """The window's _NET_WM_ICON images: {(width, height): [ARGB, ...]}."""
        out = self.x("xprop", "-id", str(window), "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON")
        nums = [int(n) for n in re.findall(r"\d+", out.partition("=")[2])]
        images = {}
        while len(nums) >= 2:
            w, h = nums[0], nums[1]
            images[(w, h)] = nums[2:2 + w * h]
            nums = nums[2 + w * h:]
        return images

    def pid_of(self, window):
        out = self.x("xdotool", "getwindowpid", str(window)).strip()
        return int(out) if out.isdigit() else None

    def screenshot(self, label, window=None):
        if not self.shots or not self.display:
            return None
        os.makedirs(self.shots, exist_ok=True)
        path = os.path.join(self.shots, f"{self.name}-{label}.png")
        target = "root" if window is None else str(window)
        try:
            self.x("import", "-window", target, path)
        except (OSError, Failure):
            return None
        return path

    # --- input ----------------------------------------------------------

    def key(self, *keys):
        self.x("xdotool", "key", "--delay", "30", *keys, check=True)

    def type(self, text):
        self.x("xdotool", "type", "--delay", "10", "--", text, check=True)

    # --- clipboard ------------------------------------------------------

    def read_clipboard(self):
        res = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env(),
                             capture_output=True, timeout=WAIT)
        return res.stdout if res.returncode == 0 else None

    def set_clipboard(self, text):
        """Puts text on the CLIPBOARD from outside the program, as a browser would."""
        data = text.encode()
        proc = self._spawn("xclip", ["xclip", "-quiet", "-selection", "clipboard"],
                           stdin=subprocess.PIPE)
        proc.stdin.write(data)
        proc.stdin.close()
        poll("xclip to own the clipboard", lambda: self.read_clipboard() == data)
