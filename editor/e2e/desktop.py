"""A private X server with the editor in it, driven as a person drives it.

Input goes through the X server's XTest extension (xdotool), exactly as a
keyboard and mouse would send it; the screen is read back from the X server.
Nothing here knows the editor's widgets: it sees pixels and window titles.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time

import Xlib.X
import Xlib.display
import Xlib.protocol.event

SCREEN_W, SCREEN_H = 1600, 1000


class Timeout(AssertionError):
    pass


def end_with_parent():
    """Runs in a child before it starts: it is killed when the driver dies
    (a test timeout), so no X server or editor is left behind."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_for(what, probe, timeout=10.0, interval=0.04):
    """Polls `probe` until it returns something true and returns that value.
    Fails with `what` and the last value seen once `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() > deadline:
            raise Timeout(f"timed out after {timeout:g} s waiting for {what} (last seen: {last!r})")
        time.sleep(interval)


def hex_colour(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def near(pixel, colour, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


class Image:
    """A rectangle of the screen as (r, g, b) pixels."""

    def __init__(self, x, y, width, height, data):
        self.x, self.y, self.width, self.height = x, y, width, height
        self._data = data  # 32-bit pixels, blue green red pad

    def pixel(self, x, y):
        """The pixel at screen coordinates (x, y)."""
        i = ((y - self.y) * self.width + (x - self.x)) * 4
        d = self._data
        return d[i + 2], d[i + 1], d[i]

    def row(self, y):
        return [self.pixel(x, y) for x in range(self.x, self.x + self.width)]

    def column(self, x):
        return [self.pixel(x, y) for y in range(self.y, self.y + self.height)]

    def count(self, colour, tolerance=24):
        return sum(1 for y in range(self.y, self.y + self.height)
                   for x in range(self.x, self.x + self.width)
                   if near(self.pixel(x, y), colour, tolerance))


def runs(pixels, match):
    """(start, length) of every stretch of consecutive pixels for which
    `match` holds, in order."""
    found, start = [], None
    for i, p in enumerate(pixels + [None]):
        if p is not None and match(p):
            if start is None:
                start = i
        elif start is not None:
            found.append((start, i - start))
            start = None
    return found


class XServer:
    """An Xvfb server of its own (a free display number picked by the
    server itself), with the connection that reads its screen."""

    def __init__(self, size=(SCREEN_W, SCREEN_H)):
        self.width, self.height = size
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{self.width}x{self.height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=end_with_parent)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"
        self.display = Xlib.display.Display(self.name)
        self.root = self.display.screen().root
        self._wm_protocols = self.display.intern_atom("WM_PROTOCOLS")
        self._wm_delete = self.display.intern_atom("WM_DELETE_WINDOW")

    def close(self):
        try:
            self.display.close()
        except Exception:
            pass
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    # ------------------------------------------------------------ eyes

    def grab(self, x, y, width, height):
        reply = self.root.get_image(x, y, width, height, Xlib.X.ZPixmap, 0xFFFFFFFF)
        return Image(x, y, width, height, reply.data)

    def screenshot(self, path):
        """The whole screen as a PNG file, through ffmpeg's X11 grabber."""
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "x11grab",
                        "-video_size", f"{self.width}x{self.height}", "-i", self.name,
                        "-frames:v", "1", path], check=True)

    # ------------------------------------------------------------ hands

    def xdotool(self, *args):
        result = subprocess.run(["xdotool", *map(str, args)], env=self.env(), capture_output=True,
                                text=True, timeout=30)
        return result.stdout.strip() if result.returncode == 0 else None

    def key(self, *keys):
        """Presses and releases each key (xdotool names: "space", "ctrl+z",
        "shift+Right", "bracketleft")."""
        self.xdotool("key", "--delay", "30", *keys)

    def type(self, text):
        self.xdotool("type", "--delay", "40", text)

    def click(self, x, y):
        self.xdotool("mousemove", "--sync", x, y, "click", "1")
        self.park_pointer()

    def park_pointer(self):
        """The pointer away from every widget, so nothing shows hover colours."""
        self.xdotool("mousemove", self.width - 2, self.height - 2)

    def wheel(self, x, y, notches):
        """Turns the mouse wheel over (x, y): positive notches scroll down."""
        button = 5 if notches > 0 else 4
        self.xdotool("mousemove", "--sync", x, y, "click", "--repeat", abs(notches), "--delay", "30", button)

    def windows(self, pid):
        """Visible top-level windows of a process, as ids."""
        out = self.xdotool("search", "--all", "--onlyvisible", "--pid", pid, "--name", ".")
        return [int(w) for w in out.split()] if out else []

    def title(self, window):
        return self.xdotool("getwindowname", window) or ""

    def geometry(self, window):
        """(x, y, width, height) of a window on the screen."""
        out = self.xdotool("getwindowgeometry", "--shell", window) or ""
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return tuple(int(values.get(k, 0)) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def focus(self, window):
        self.xdotool("windowfocus", "--sync", window)

    def send_delete(self, window):
        """What a window manager sends when the user closes a window."""
        target = self.display.create_resource_object("window", window)
        event = Xlib.protocol.event.ClientMessage(
            window=target, client_type=self._wm_protocols,
            data=(32, [self._wm_delete, Xlib.X.CurrentTime, 0, 0, 0]))
        target.send_event(event, event_mask=Xlib.X.NoEventMask)
        self.display.flush()

    def env(self):
        return dict(os.environ, DISPLAY=self.name)


class Editor:
    """One run of skarvel-editor on the X server, with a private home,
    settings, caches and runtime folder."""

    def __init__(self, x, binary, library, work, settings=None, env=None):
        self.x = x
        self.home = os.path.join(work, "home")
        os.makedirs(os.path.join(self.home, "Downloads"), exist_ok=True)
        runtime = tempfile.mkdtemp(prefix="xdg-runtime-", dir=work)
        os.chmod(runtime, 0o700)
        config = os.path.join(self.home, ".config")
        if settings:
            folder = os.path.join(config, "Corvantis")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "Skarvel Video Editor.conf"), "w") as f:
                f.write("[General]\n" + "".join(f"{k}={v}\n" for k, v in settings.items()))
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith(("QT_", "XDG_", "DBUS_", "LC_", "SKARVEL_"))}
        environment.update(
            DISPLAY=x.name, HOME=self.home, LANG="C.UTF-8", SKARVEL_GAMES_DIR=library,
            XDG_CONFIG_HOME=config, XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
            XDG_DATA_HOME=os.path.join(self.home, ".local", "share"), XDG_RUNTIME_DIR=runtime,
            QT_QPA_PLATFORM="xcb",
            # The playback trace, timed, for a scenario that reports a frame it missed.
            QT_LOGGING_RULES="skarvel.playback.debug=true",
            QT_MESSAGE_PATTERN="%{time process} %{category}: %{message}",
            # One plugin registry for every run instead of a fresh scan per home.
            GST_REGISTRY=os.path.join(os.path.dirname(work), "gstreamer-registry.bin"))
        environment.update(env or {})
        self.log_path = os.path.join(work, "editor.log")
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen([binary, "--library", library], env=environment,
                                        stdout=self._log, stderr=subprocess.STDOUT,
                                        start_new_session=True, preexec_fn=end_with_parent)
        self.window = wait_for("the editor's window", self._main_window, timeout=30)
        x.xdotool("windowmove", self.window, 0, 0)
        wait_for("the window at the top left", lambda: x.geometry(self.window)[:2] == (0, 0))
        x.focus(self.window)
        x.park_pointer()

    def _main_window(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the editor exited with status {self.process.returncode} "
                                 f"(log: {self.log_path})")
        for window in self.x.windows(self.process.pid):
            if self.x.title(window).endswith("Skarvel Video Editor"):
                return window
        return None

    def other_windows(self):
        """Visible windows of the editor besides its main window: dialogs
        and message boxes, as (id, title)."""
        return [(w, self.x.title(w)) for w in self.x.windows(self.process.pid) if w != self.window]

    def title(self):
        return self.x.title(self.window)

    def open_files(self):
        """Paths of the files the editor process holds open."""
        folder = f"/proc/{self.process.pid}/fd"
        paths = []
        for fd in os.listdir(folder):
            try:
                paths.append(os.readlink(os.path.join(folder, fd)))
            except OSError:
                pass
        return paths

    def close_window(self, timeout=20.0):
        """Closes the main window as a window manager does and returns the
        exit status (None when the process did not end in time)."""
        self.x.send_delete(self.window)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self._log.close()


def tool_missing():
    """The name of a program the suite needs that is not installed, or None."""
    for tool in ("Xvfb", "xdotool", "ffmpeg", "ffprobe"):
        if shutil.which(tool) is None:
            return tool
    return None
