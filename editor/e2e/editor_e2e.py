#!/usr/bin/env python3
"""The desktop editor end to end: the real skarvel-editor in a private X
server, driven through the X server's input as a person would, the screen
read back, and the game's clips.json checked.

    editor_e2e.py --editor BIN --proxy-tool BIN --out DIR [SCENARIO...]
    editor_e2e.py --list

Each scenario makes its own games library and starts its own X server and
editor. Screenshots and the editor's output go to DIR/<scenario>/.
"""

import argparse
import glob
import hashlib
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
import time
import traceback

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import desktop  # noqa: E402
import fixture  # noqa: E402
from desktop import hex_colour, near, runs, wait_for  # noqa: E402
from fixture import RALLY_A, RALLY_B, RALLY_TALL  # noqa: E402



def palette():
    """The editor's palette, read from its theme, as the screen shows it."""
    theme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "theme.h")
    with open(theme) as f:
        found = re.findall(r'constexpr const char\* (\w+) = "(#[0-9a-fA-F]{6})"', f.read())
    return {name: hex_colour(value) for name, value in found}


_PALETTE = palette()
BG, PANEL_2, WARN = _PALETTE["BG"], _PALETTE["PANEL_2"], _PALETTE["WARN"]
ACCENT, ACCENT_2, DANGER = _PALETTE["ACCENT"], _PALETTE["ACCENT_2"], _PALETTE["DANGER"]

STILL_READS = 10  # equal reads, 40 ms apart, that make a picture "still"
PAUSES = 20


def same(colour):
    return lambda p: near(p, colour, 2)


class Run:
    """One scenario's editor: its games library, X server and process."""

    def __init__(self, ctx, name, clips, settings=None, env=None, proxies=False, screen=None):
        self.ctx, self.name = ctx, name
        self.work = os.path.join(ctx.out, name)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.library = os.path.join(self.work, "library")
        self.clips = clips
        self.game = fixture.make_game(self.library, os.path.join(ctx.out, "clips"), clips)
        if env and env.get("PATH") == "<tools-only>":
            env = dict(env, PATH=search_path_without_openers(self))
        if proxies:
            subprocess.run([ctx.proxy_tool, self.game], check=True, stdout=subprocess.DEVNULL,
                           preexec_fn=desktop.end_with_parent)
        self.shots = 0
        self._video = None
        self.editor = None
        self.x = desktop.XServer(screen or (desktop.SCREEN_W, desktop.SCREEN_H))
        try:
            self.editor = desktop.Editor(self.x, ctx.editor, self.library, self.work, settings, env)
        except BaseException:
            self.x.close()
            raise
        # The window opens at its size for this screen, at the top left.
        self.window_w, self.window_h = self.x.geometry(self.editor.window)[2:]

    def finish(self, ok):
        """Closes the window as a window manager does; the editor must end
        with status 0 (a scenario that failed before only cleans up)."""
        try:
            if self.editor and self.editor.process.poll() is None:
                status = self.editor.close_window()
                if ok and status != 0:
                    raise AssertionError(
                        "closing the window did not end the editor with status 0 "
                        f"(status: {'still running' if status is None else status})")
        finally:
            if self.editor:
                self.editor.kill()
            self.x.close()

    def screenshot(self, label):
        self.shots += 1
        path = os.path.join(self.work, f"{self.shots:02d}-{label}.png")
        self.x.screenshot(path)
        return path

    # ------------------------------------------------------------ the library page

    def open_game(self):
        """Clicks the game's card on the library page and waits for the
        editor page with the first clip's first frame."""
        wait_for("the game's card", lambda: not near(self.x.grab(150, 150, 1, 1).pixel(150, 150), BG, 2))
        self.screenshot("library")
        self.x.click(150, 150)
        wait_for("the game's title in the window title",
                 lambda: fixture.GAME_TITLE in self.editor.title())
        self.expect_frame(self.clips[0], 0, "after opening the game")

    # ------------------------------------------------------------ the video

    def video_centre(self):
        """The centre of the video view: the area between the page's margins
        left of the scene parameters and above the ruler card (None while
        the editor page is not on screen)."""
        if self._video:
            return self._video
        y = self.window_h // 2
        row = self.x.grab(0, y, self.window_w, 1).row(y)
        # Left panel, splitter handle, the centre column's margin (BG), then
        # the view (black or picture) up to the next stretch of BG.
        margins = [r for r in runs(row, same(BG)) if r[1] >= 8]
        if len(margins) < 2:
            return None
        left = margins[0][0] + margins[0][1]
        right = margins[1][0]
        x = (left + right) // 2
        column = self.x.grab(x, 0, 1, self.window_h).column(x)
        gaps = [r for r in runs(column, same(BG)) if r[1] >= 6]
        if len(gaps) < 2 or right - left < 200:
            return None
        top = gaps[0][0] + gaps[0][1]
        self._video = (x, (top + gaps[1][0]) // 2)
        return self._video

    def grey(self):
        """The flat grey level at the centre of the video, or None when the
        centre is not one flat grey."""
        centre = self.video_centre()
        if not centre:
            return None
        cx, cy = centre
        image = self.x.grab(cx - 3, cy - 3, 6, 6)
        pixels = [image.pixel(cx - 3 + i, cy - 3 + j) for i in range(6) for j in range(6)]
        values = sorted(p[0] for p in pixels)
        if any(max(p) - min(p) > 3 for p in pixels) or values[-1] - values[0] > 4:
            return None
        return values[len(values) // 2]

    def shown(self, clip):
        """The frame of `clip` on screen, modulo the grey period, or None."""
        grey = self.grey()
        return None if grey is None else fixture.frame_residue(grey, clip)

    def describe_picture(self):
        grey = self.grey()
        if grey is None:
            return "no flat picture"
        if grey <= 6:
            return f"black (grey {grey})"
        names = [f"{c.filename} frame {fixture.frame_residue(grey, c)} (mod {fixture.PERIOD})"
                 for c in self.clips if fixture.frame_residue(grey, c) is not None]
        return f"grey {grey}: " + (", ".join(names) or "no frame of the clips")

    def expect_frame(self, clip, frame, when, timeout=10.0):
        want = frame % fixture.PERIOD
        try:
            wait_for(f"{clip.filename} frame {frame}", lambda: self.shown(clip) == want, timeout)
        except desktop.Timeout:
            self.screenshot("unexpected-picture")
            raise AssertionError(f"{when}: expected {clip.filename} frame {frame} on screen, "
                                 f"saw {self.describe_picture()}") from None
        self.expect_still(clip, frame, when)

    def expect_still(self, clip, frame, when):
        """The picture stays on this frame (nothing steps or plays)."""
        want = frame % fixture.PERIOD
        for _ in range(STILL_READS):
            if self.shown(clip) != want:
                self.screenshot("picture-moved")
                raise AssertionError(f"{when}: the picture left {clip.filename} frame {frame} "
                                     f"by itself and shows {self.describe_picture()}")
            time.sleep(0.04)

    def still_frame(self, clip, timeout=10.0):
        """Waits until the picture stops changing and returns the frame it
        shows (modulo the grey period)."""
        seen = []

        def settled():
            seen.append(self.shown(clip))
            tail = seen[-STILL_READS:]
            return len(tail) == STILL_READS and tail[0] is not None and tail.count(tail[0]) == len(tail)

        wait_for("a still picture", settled, timeout)
        return seen[-1]

    # ------------------------------------------------------------ clips.json

    def state(self, clip):
        return fixture.clip_state(self.game, clip.filename)

    def wait_state(self, clip, what, test, timeout=10.0):
        """Waits until the clip's stored entry passes `test`; fails with the
        entry as stored."""
        try:
            return wait_for(what, lambda: test(self.state(clip)) and self.state(clip), timeout)
        except desktop.Timeout:
            raise AssertionError(f"clips.json never showed {what} for {clip.filename}; "
                                 f"stored: {json.dumps(self.state(clip))}") from None

    # ------------------------------------------------------------ finding controls

    def number_fields(self):
        """Points inside the number boxes of the scene parameters column, top
        down: boxes of field colour 64 px wide (the clip form's come first,
        "Before first POI (s)" at the top). A box starts where a row of its
        fill lies under its border."""
        left = self.window_w * 2 // 3
        image = self.x.grab(left, 0, self.window_w - left, self.window_h)
        boxes = []
        for y in range(1, self.window_h):
            for start, length in runs(image.row(y), same(BG)):
                x = left + start + length // 2
                if 56 <= length <= 64 and not same(BG)(image.pixel(x, y - 1)):
                    boxes.append((x, y + 8))
        return boxes

    def buttons_in_band(self, top, bottom, colour):
        """Button bodies of `colour` whose upper padding lies in the band,
        as (left, right, y) with y through the button's middle."""
        found = []
        image = self.x.grab(0, top, self.window_w, bottom - top)
        for y in range(top, bottom):
            for start, length in runs(image.row(y), same(colour)):
                if length >= 24 and not any(start <= b[1] and start + length >= b[0] for b in found):
                    found.append((start, start + length, y + 10))
        return sorted(found)

    def header_button_left_of_build_reel(self):
        """Download clip: the button just left of the blue Build reel."""
        reel = self.buttons_in_band(0, 40, ACCENT)[-1]
        plain = [b for b in self.buttons_in_band(0, 40, PANEL_2) if b[1] < reel[0]]
        return (plain[-1][0] + plain[-1][1]) // 2, plain[-1][2]

    def preview_scene_button(self):
        """Preview scene: the second plain button right of the blue Add POI."""
        add = [b for b in self.buttons_in_band(self.window_h // 2, self.window_h, ACCENT)][0]
        plain = [b for b in self.buttons_in_band(add[2] - 14, add[2] + 4, PANEL_2) if b[0] > add[1]]
        return (plain[1][0] + plain[1][1]) // 2, plain[1][2]

    def status_colour(self):
        """"done" or "error" once the header's status line is written in
        that colour, else None."""
        image = self.x.grab(400, 0, 500, 40)
        if image.count(DANGER, 30) >= 12:
            return "error"
        if image.count(ACCENT_2, 30) >= 12:
            return "done"
        return None

    def dialog(self, title=None, timeout=15.0):
        """The id of the first window of the editor besides the main one
        (with this title when given)."""
        return wait_for(f"a dialog{' titled ' + repr(title) if title else ''}",
                        lambda: next((w for w, t in self.editor.other_windows()
                                      if title is None or t == title), None), timeout)


def ffprobe_duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "default=nw=1:nk=1", path], capture_output=True, text=True)
    return float(out.stdout.strip()) if out.returncode == 0 and out.stdout.strip() else None


def videos_in(folder):
    """Every MP4 file under a folder, hidden ones included."""
    return glob.glob(os.path.join(folder, "**", "*.mp4"), recursive=True, include_hidden=True)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# ================================================================ scenarios

SCENARIOS = {}


def scenario(clips, **options):
    def register(function):
        SCENARIOS[function.__name__] = (function, clips, options)
        return function
    return register


@scenario([RALLY_A, RALLY_B])
def open_game_by_card(r):
    r.open_game()  # the card click, the title and the first frame
    r.screenshot("editor")


@scenario([RALLY_A])
def frame_steps(r):
    r.open_game()
    for keys, frame in (("Right", 1), ("Left", 0), ("shift+Right", 10), ("comma", 9),
                        ("period", 10), ("shift+Left", 0)):
        r.x.key(keys)
        r.expect_frame(RALLY_A, frame, f"after {keys}")


class BusyCores:
    """Every core kept busy while the block runs, as on a coach's laptop
    rendering beside the editor: one spinning process per core, ended by
    its id afterwards."""

    def __enter__(self):
        self.spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                          preexec_fn=desktop.end_with_parent)
                         for _ in range(os.cpu_count() or 2)]
        return self

    def __exit__(self, *exc):
        for spinner in self.spinners:
            spinner.kill()
            spinner.wait()
        return False


def pois_after_pauses(r):
    """With every core busy: play, pause at a random moment, "[": the POI
    lies inside the frame on screen, 20 times. Each POI is cleared ("]")
    before the next round."""
    with BusyCores():
        pause_rounds(r)


def pause_rounds(r):
    seed = int(os.environ.get("SKARVEL_E2E_SEED", time.time()))
    rng = random.Random(seed)
    misses = []
    for round_ in range(PAUSES):
        log_from = os.path.getsize(r.editor.log_path)
        r.x.key("space")
        time.sleep(rng.uniform(0.1, 0.4))  # the random moment of the pause
        r.x.key("space")
        try:
            shown = r.still_frame(RALLY_TALL)
        except desktop.Timeout:
            r.screenshot("pause-not-still")
            status = r.status_colour()
            raise AssertionError(
                f"round {round_ + 1} (seed {seed}): after the pause the picture did not come to rest "
                f"within 10 s (now {r.describe_picture()}"
                f"{'; the status line shows an error' if status == 'error' else ''}); "
                f"{len(misses)} misses before" + "".join(f"\n  {m}" for m in misses)) from None
        r.x.key("bracketleft")
        pois = r.wait_state(RALLY_TALL, "a POI", lambda s: len(s.get("pois", [])) == 1)["pois"]
        frame = math.floor(pois[0] * fixture.FPS + 1e-6)
        if frame % fixture.PERIOD != shown:
            time.sleep(1.0)  # whether the picture moves on later, for the report
            misses.append(f"round {round_ + 1}: picture showed frame {shown} (mod {fixture.PERIOD}), "
                          f"POI {pois[0]:.3f} s lies in frame {frame} "
                          f"(= {frame % fixture.PERIOD} mod {fixture.PERIOD}); a second later the picture "
                          f"showed {r.shown(RALLY_TALL)}; the editor's trace of the round:\n    "
                          + "\n    ".join(playback_trace(r.editor.log_path, log_from)))
            if len(misses) == 1:
                r.screenshot("poi-miss")
        r.x.key("bracketright")
        r.wait_state(RALLY_TALL, "the POIs cleared", lambda s: not s.get("pois"))
        if pois[0] > RALLY_TALL.seconds / 2:  # back to the start, well before the end
            r.x.key(*["shift+Left"] * (frame // 10 + 1))
            r.expect_frame(RALLY_TALL, 0, "after stepping back to the start")
    if misses:
        raise AssertionError(f"{len(misses)} of {PAUSES} POIs missed the frame on screen "
                             f"(seed {seed}):\n  " + "\n  ".join(misses))


def playback_trace(log_path, start):
    """The editor's playback trace written since byte `start` of its log,
    from the last frames played before the pause."""
    with open(log_path, "rb") as log:
        log.seek(start)
        lines = log.read().decode(errors="replace").splitlines()
    trace = [line for line in lines if "skarvel.playback" in line]
    pause = next((i for i, line in enumerate(trace) if "pause on" in line), 0)
    return trace[max(0, pause - 3):]


def playing_file(r):
    return wait_for("the clip's video open in the editor",
                    lambda: [p for p in r.editor.open_files() if p.endswith(".mp4")], 10)


@scenario([RALLY_TALL], proxies=True)
def poi_after_pause_preview_copy(r):
    r.open_game()
    proxy = glob.glob(os.path.join(r.game, ".proxy", "*.mp4"))
    assert proxy, "the preview copy was not made"
    files = wait_for("the preview copy playing", lambda: proxy[0] in r.editor.open_files() and
                     r.editor.open_files(), 10)
    assert os.path.join(r.game, RALLY_TALL.filename) not in files, "the original is open too"
    pois_after_pauses(r)


@scenario([RALLY_TALL], proxies=True, settings={"full_quality": "true"})
def poi_after_pause_original(r):
    r.open_game()
    original = os.path.join(r.game, RALLY_TALL.filename)
    wait_for("the original playing", lambda: original in r.editor.open_files(), 10)
    assert not [p for p in r.editor.open_files() if "/.proxy/" in p], "a preview copy is open"
    pois_after_pauses(r)


@scenario([RALLY_A, RALLY_B])
def tab_after_play(r):
    r.open_game()
    for keys, clip in (("Tab", RALLY_B), ("shift+Tab", RALLY_A)):
        r.x.key("space")
        time.sleep(0.6)
        r.x.key("space")
        r.still_frame(r.clips[0])
        r.x.key(keys)
        r.expect_frame(clip, 0, f"{keys} after playing")
    r.screenshot("after-tab")


def type_into_first_number_field(r, *steps):
    """Clicks "Before first POI (s)" and sends the steps: ("type", text)
    or ("key", name...)."""
    fields = r.number_fields()
    assert fields, "no number field found in the scene parameters"
    r.x.click(*fields[0])
    for kind, *what in steps:
        if kind == "type":
            r.x.type(*what)
        else:
            r.x.key(*what)


def type_number(r, value, *steps):
    """Types into "Before first POI (s)" with the video on frame 5: the
    field stores `value` and the picture neither steps nor plays."""
    type_into_first_number_field(r, ("key", "ctrl+a"), *steps)
    r.wait_state(RALLY_A, f"x2 = {value} as typed", lambda s: s.get("x2") == value)
    r.expect_still(RALLY_A, 5, f"typing {value} into a number field")


def open_on_frame_5(r):
    r.open_game()
    r.x.key(*["Right"] * 5)
    r.expect_frame(RALLY_A, 5, "after five steps")


@scenario([RALLY_A])
def number_field_typing(r):
    open_on_frame_5(r)
    type_number(r, 1.5, ("type", "1.5"), ("key", "Return"))
    r.screenshot("typed-1.5")
    # The arrows move the cursor, Space is no digit: "12", ←, "." gives 1.2.
    type_number(r, 1.2, ("type", "12"), ("key", "Left"), ("type", "."),
                ("key", "Right", "space", "Return"))


def panel_error_shown(r):
    """Red text (a refused number) somewhere in the scene parameters column."""
    left = r.window_w * 2 // 3
    return r.x.grab(left, 60, r.window_w - left, r.window_h - 60).count(DANGER, 30) >= 20


def numbers_in_any_notation(r):
    """"." and "," are both the decimal point whatever the locale; text that
    is no number in range is refused in the field, which keeps its value."""
    open_on_frame_5(r)
    for typed, stored in (("1,5", 1.5), ("2.5", 2.5), ("0.75", 0.75), ("12,25", 12.25)):
        type_number(r, stored, ("type", typed), ("key", "Return"))
    r.screenshot("typed")
    # "25" is out of range in every box of the clip form: refused, not cut to "2".
    field = r.number_fields()[2]
    for typed, valid in (("25", 3.0), ("1.2.3", 4.0)):
        before = r.state(RALLY_A)
        r.x.click(*field)
        r.x.key("ctrl+a")
        r.x.type(typed)
        r.x.key("Return")
        try:
            wait_for(f"the field to refuse {typed!r}", lambda: panel_error_shown(r), 5)
        finally:
            r.screenshot("refused")
        # The next valid edit clears the message; the refused text was never stored.
        type_number(r, valid, ("type", f"{valid:g}"), ("key", "Return"))
        stored = dict(r.state(RALLY_A), x2=before["x2"])
        assert stored == before, f"refused {typed!r} changed what is stored: {json.dumps(stored)}"
        wait_for("the message gone after a valid edit", lambda: not panel_error_shown(r), 5)


@scenario([RALLY_A], env={"LC_ALL": "en_US.UTF-8"})
def numbers_english_locale(r):
    numbers_in_any_notation(r)


@scenario([RALLY_A], env={"LC_ALL": "de_DE.UTF-8"}, screen=(1366, 768))
def numbers_german_locale(r):
    numbers_in_any_notation(r)


@scenario([RALLY_A])
def wheel_over_panel(r):
    """The wheel over the sliders and boxes of the scene parameters changes
    nothing until the user clicks into a box; then it steps that box."""
    r.open_game()
    with open(os.path.join(r.game, "clips.json")) as f:
        before = json.load(f)
    fields = r.number_fields()
    assert len(fields) >= 10, f"found {len(fields)} number fields"
    for x, y in fields:
        r.x.wheel(x, y, 2)
        r.x.wheel(x - 90, y, -2)  # the slider beside the box
    r.screenshot("after-wheel")
    # Events are handled in order: once the POI is stored, any step the
    # wheel made would have been stored before it.
    r.x.park_pointer()
    r.x.key("bracketleft")
    r.wait_state(RALLY_A, "a POI", lambda s: len(s.get("pois", [])) == 1)
    with open(os.path.join(r.game, "clips.json")) as f:
        after = json.load(f)
    for entry in after["clips"]:
        entry["pois"] = []
    assert after == before, f"the wheel changed stored values:\n{json.dumps(before)}\n{json.dumps(after)}"
    # Clicked into, the box takes the wheel: one notch up is one step.
    fields = r.number_fields()
    r.x.click(*fields[0])
    r.x.wheel(*fields[0], -1)
    r.wait_state(RALLY_A, "x2 one step up", lambda s: s.get("x2") == 1.1)


def fits_the_screen(r):
    """On a laptop's screen the window opens inside it with every page on
    it (the screenshots are kept with the run), and a size the user gives
    it is the size of the next start."""
    width, height = r.x.width, r.x.height
    x, y, w, h = r.x.geometry(r.editor.window)
    assert w <= width and h <= height, f"the window is {w}x{h} on a {width}x{height} screen"
    r.screenshot("library")
    sync = wait_for("Sync from Drive", lambda: r.buttons_in_band(0, 40, ACCENT), 10)[-1]
    r.x.click((sync[0] + sync[1]) // 2, sync[2])
    drive = r.dialog("Sync from Google Drive")
    inside_the_screen(r, drive, "the Drive dialog")
    r.screenshot("drive-dialog")
    close_dialog(r, drive, "the Drive dialog")
    r.open_game()
    r.x.key("bracketleft")
    r.wait_state(RALLY_A, "a POI", lambda s: len(s.get("pois", [])) == 1)
    r.screenshot("editor")
    # The render dialog, at its largest once done (paths, chapters, actions).
    r.x.click(*r.preview_scene_button())
    render = r.dialog()
    render_ends_done(r, render)
    inside_the_screen(r, render, "the finished render dialog")
    r.screenshot("render-dialog-done")
    close_dialog(r, render, "the render dialog")
    r.x.click(*r.number_fields()[2])  # every clip box refuses "25"
    r.x.key("ctrl+a")
    r.x.type("25")
    r.x.key("Return")
    wait_for("the refusal under the field", lambda: panel_error_shown(r), 5)
    r.screenshot("refused")
    r.x.xdotool("windowsize", "--sync", r.editor.window, width - 200, height - 150)
    wait_for("the window resized", lambda: r.x.geometry(r.editor.window)[2:] == (width - 200, height - 150))
    assert r.editor.close_window() == 0, "closing the window did not end the editor cleanly"
    r.editor.kill()
    r.editor = desktop.Editor(r.x, r.ctx.editor, r.library, r.work)
    size = r.x.geometry(r.editor.window)[2:]
    assert size == (width - 200, height - 150), f"the window came back at {size}, not as left"
    r.screenshot("second-start")


@scenario([RALLY_A], screen=(1366, 768))
def laptop_screen_1366x768(r):
    fits_the_screen(r)


@scenario([RALLY_A], screen=(1280, 720), env={"LC_ALL": "de_DE.UTF-8"})
def laptop_screen_1280x720(r):
    fits_the_screen(r)


@scenario([RALLY_A])
def undo_in_field_and_outside(r):
    r.open_game()
    one_poi = lambda s: len(s.get("pois", [])) == 1  # noqa: E731
    r.x.key("bracketleft")
    r.wait_state(RALLY_A, "a POI", one_poi)
    r.x.key("ctrl+z")  # no field has the focus: the edit is undone
    r.wait_state(RALLY_A, "the POI undone", lambda s: not s.get("pois"))
    r.x.key("bracketleft")
    r.wait_state(RALLY_A, "the POI again", one_poi)
    # Inside the field Ctrl+Z takes back the typing, not the POI; the field
    # then still takes a new value.
    type_into_first_number_field(r, ("key", "ctrl+a"), ("type", "7"), ("key", "ctrl+z", "Return"),
                                 ("key", "ctrl+a"), ("type", "2"), ("key", "Return"))
    stored = r.wait_state(RALLY_A, "x2 = 2.0, typed after the field's own undo",
                          lambda s: s.get("x2") == 2.0)
    assert one_poi(stored), f"Ctrl+Z in the number field undid an edit: {json.dumps(stored)}"


def search_path_without_openers(r):
    """A search path with ffmpeg and ffprobe but no program that opens files."""
    folder = os.path.join(r.ctx.out, "tools-only")
    os.makedirs(folder, exist_ok=True)
    for tool in ("ffmpeg", "ffprobe"):
        link = os.path.join(folder, tool)
        if not os.path.exists(link):
            os.symlink(shutil.which(tool), link)
    return folder


def render_ends_done(r, dialog):
    """Waits until the render dialog reports the end; it must be a success."""

    def ended():
        # The title line turns green for a finished render, red for a failed
        # one. Looked up each time: an ended dialog grows to fit its text.
        x, y, w, _ = r.x.geometry(dialog)
        title = r.x.grab(x, y, w, 56)
        if title.count(ACCENT_2, 20) >= 20:
            return "done"
        if title.count(DANGER, 20) >= 20:
            return "failed"
        return None

    try:
        outcome = wait_for("the render dialog to report the end", ended, timeout=180, interval=0.25)
    finally:
        r.screenshot("render-end")
    assert outcome == "done", "the render dialog reports a failed render"


def inside_the_screen(r, window, what):
    x, y, w, h = r.x.geometry(window)
    assert x >= 0 and y >= 0 and x + w <= r.x.width and y + h <= r.x.height, (
        f"{what} lies at {w}x{h}+{x}+{y}, outside the {r.x.width}x{r.x.height} screen")


def close_dialog(r, dialog, what):
    r.x.send_delete(dialog)
    wait_for(f"{what} closed", lambda: not r.editor.other_windows(), 10)


@scenario([RALLY_A], env={"PATH": "<tools-only>", "BROWSER": "", "DEFAULT_BROWSER": ""})
def scene_preview(r):
    r.open_game()
    r.x.key("bracketleft")
    r.wait_state(RALLY_A, "a POI", lambda s: len(s.get("pois", [])) == 1)
    videos_before = set(videos_in(r.game))
    r.x.click(*r.preview_scene_button())
    dialog = r.dialog()
    r.screenshot("render-dialog")

    render_ends_done(r, dialog)
    x, y, w, h = r.x.geometry(dialog)  # the finished dialog fits its longer text
    made = sorted(set(videos_in(r.game)) - videos_before)
    assert made, "the dialog says done, but the game folder holds no new video"
    assert any((ffprobe_duration(p) or 0) > 0.5 for p in made), f"no playable preview among {made}"
    wait_for("the status line to say the preview is done", lambda: r.status_colour() == "done", 5)
    titles = [t for _, t in r.editor.other_windows()]
    assert "Preview ready" in titles, f"the dialog's title does not say it is done: {titles}"
    # Nothing on this machine opens a video (no opener on the search path):
    # Play says so on the status line.
    play = [b for b in r.buttons_in_band(y + h - 60, y + h - 4, ACCENT) if x < b[0] < x + w]
    assert play, "no Play button in the finished dialog"
    r.x.click((play[-1][0] + play[-1][1]) // 2, play[-1][2])
    wait_for("the status line to say nothing opened the preview", lambda: r.status_colour() == "error", 5)
    r.screenshot("play-without-application")


def poi_flag(r):
    """The centre of the one POI flag on the ruler: its orange head, in
    the lower half of the window left of the scene parameters."""
    top, right = r.window_h // 2, r.window_w * 2 // 3
    image = r.x.grab(0, top, right, r.window_h - top)
    for y in range(top, r.window_h):
        found = [run for run in runs(image.row(y), lambda p: near(p, WARN, 20)) if 10 <= run[1] <= 20]
        if found:
            start, length = found[0]
            return start + length // 2, y + 6
    return None


def drag(r, x, y, dx):
    r.x.xdotool("mousemove", "--sync", x, y, "mousedown", "1")
    for step in range(1, 7):
        r.x.xdotool("mousemove", "--sync", x + dx * step // 6, y)
    r.x.xdotool("mouseup", "1")
    r.x.park_pointer()


@scenario([RALLY_A])
def ruler_flag_drag_moves_poi(r):
    """Dragging a POI's flag moves that POI (one undo step takes it back);
    dragging the ruler elsewhere only scrubs."""
    r.open_game()
    poi_at_two_seconds(r)
    before = r.state(RALLY_A)["pois"]
    flag = wait_for("the POI's flag on the ruler", lambda: poi_flag(r), 5)
    r.screenshot("flag")
    drag(r, *flag, 80)
    moved = r.wait_state(RALLY_A, "the POI moved later", lambda s: len(s.get("pois", [])) == 1 and
                         s["pois"][0] > before[0] + 0.1)["pois"]
    r.screenshot("flag-moved")
    r.x.key("ctrl+z")
    r.wait_state(RALLY_A, "the move undone", lambda s: s.get("pois") == before)
    # On the track, away from the flag, a drag scrubs and edits nothing.
    flag = wait_for("the flag back in place", lambda: poi_flag(r), 5)
    drag(r, flag[0] - 120, flag[1] + 30, 60)
    r.x.key("bracketright")  # clears: every edit before it has been stored
    r.wait_state(RALLY_A, "the POIs cleared", lambda s: not s.get("pois"))
    r.x.key("ctrl+z")
    stored = r.wait_state(RALLY_A, "the POI back", lambda s: bool(s.get("pois")))
    assert stored["pois"] == before, f"a drag off the flag edited the POIs: {stored['pois']} (moved was {moved})"


@scenario([RALLY_A])
def drive_sync_without_client_file(r):
    """No sign-in file: the dialog says how to get one in red, Sync cannot
    be pressed, and signing out does not turn the message green."""
    sync = wait_for("Sync from Drive", lambda: r.buttons_in_band(0, 40, ACCENT), 10)[-1]
    r.x.click((sync[0] + sync[1]) // 2, sync[2])
    dialog = r.dialog("Sync from Google Drive")
    x, y, w, h = r.x.geometry(dialog)
    r.screenshot("drive-dialog")
    image = r.x.grab(x, y, w, h)
    assert image.count(DANGER, 30) >= 40, "the missing sign-in file is not shown in red"
    assert image.count(ACCENT, 12) < 200, "the Sync button looks pressable"
    # "Sign out / reconnect" is the bottom-left button.
    buttons = [b for b in r.buttons_in_band(y + h - 60, y + h - 4, PANEL_2) if x < b[0] < x + w // 2]
    assert buttons, "no Sign out button found"
    r.x.click((buttons[0][0] + buttons[0][1]) // 2, buttons[0][2])
    r.screenshot("after-sign-out")
    image = r.x.grab(x, y, w, h)
    assert image.count(ACCENT_2, 30) < 20, "signing out reports success in green"
    assert image.count(DANGER, 30) >= 40, "the how-to is gone after signing out"
    # The dialog is modal: it is closed before the window can be.
    r.x.send_delete(dialog)
    wait_for("the Drive dialog closed", lambda: not r.editor.other_windows(), 10)


def include_boxes(r):
    """Centres of the ticked include boxes in the clips column, top down."""
    width = r.window_w // 4
    image = r.x.grab(0, 40, width, r.window_h - 40)
    boxes = []
    for y in range(40, r.window_h):
        for start, length in runs(image.row(y), lambda p: near(p, ACCENT, 12)):
            if 14 <= length <= 21 and not any(abs(b[0] - (start + length // 2)) < 4 and y - b[1] < 24
                                              for b in boxes):
                boxes.append((start + length // 2, y + 8))
    return boxes


@scenario([RALLY_A, RALLY_B])
def include_box_leaves_clip_out(r):
    """Clicking a clip's include box unticks it without loading that clip;
    the empty box stands out (light edge on the dark row)."""
    r.open_game()
    boxes = wait_for("two ticked include boxes", lambda: len(include_boxes(r)) == 2 and include_boxes(r), 10)
    bx, by = boxes[1]
    r.x.click(bx, by)
    r.wait_state(RALLY_B, "rally_b left out", lambda s: s.get("enabled") is False)
    r.expect_still(RALLY_A, 0, "clicking the other clip's include box")
    assert fixture.GAME_TITLE in r.editor.title()
    r.screenshot("left-out")
    edge = r.x.grab(bx - 12, by - 12, 24, 24).count(_PALETTE["TEXT"], 40)
    assert edge >= 30, f"the empty include box has no visible edge ({edge} light pixels)"
    r.x.key("bracketleft")  # a POI on rally_a only: rally_b stays out of the reel
    r.wait_state(RALLY_A, "a POI", lambda s: len(s.get("pois", [])) == 1)


def save_clip_as(r, destination):
    """Download clip, the destination typed into the save dialog, and every
    question answered Yes, as a user sure of the name does."""
    r.x.click(*r.header_button_left_of_build_reel())
    dialog = r.dialog("Save clip")
    r.x.focus(dialog)
    r.screenshot("save-dialog")
    r.x.key("ctrl+a")
    r.x.type(destination)
    r.x.key("Return")

    def dialogs_gone():
        windows = r.editor.other_windows()
        if not windows:
            return True
        for window, title in windows:
            if window != dialog:  # a question over the save dialog
                r.screenshot("question")
                r.x.focus(window)
                r.x.key("y")
        return False

    wait_for("the save dialog to close", dialogs_gone, timeout=15, interval=0.3)


def poi_at_two_seconds(r):
    """A POI on frame 50, so the clip's cut is 1 s before to 1 s after it."""
    r.x.key(*["shift+Right"] * 5)
    r.expect_frame(RALLY_A, 50, "after five steps of ten frames")
    r.x.key("bracketleft")
    r.wait_state(RALLY_A, "a POI", lambda s: len(s.get("pois", [])) == 1)


@scenario([RALLY_A])
def download_to_new_name(r):
    r.open_game()
    poi_at_two_seconds(r)
    destination = os.path.join(r.editor.home, "Downloads", "rally_a_cut.mp4")
    save_clip_as(r, destination)
    wait_for("the status line to say the clip is saved", r.status_colour, 30)
    r.screenshot("saved")
    assert r.status_colour() == "done", "the status line reports an error"
    assert os.path.exists(destination), f"{destination} was not written"
    duration = ffprobe_duration(destination)
    assert duration and abs(duration - 2.0) < 0.3, f"the saved cut lasts {duration} s, not 2 s"


@scenario([RALLY_A])
def download_onto_source_refused(r):
    r.open_game()
    poi_at_two_seconds(r)
    source = os.path.join(r.game, RALLY_A.filename)
    before = sha256(source)
    save_clip_as(r, source)

    def told():
        status = r.status_colour()
        return "refused" if status == "error" or r.editor.other_windows() else status

    outcome = wait_for("a message about the destination", told, 30)
    r.screenshot("after-download-onto-source")
    assert sha256(source) == before, f"the source clip was overwritten (status line: {outcome})"
    assert outcome == "refused", f"no refusal shown (status line: {outcome})"
    # The long message names the game folder: it must not push the window
    # (and the parameters column) past the screen's edge.
    width = r.x.geometry(r.editor.window)[2]
    assert width <= desktop.SCREEN_W, f"the message widened the window to {width} px"


@scenario([RALLY_A])
def close_window(r):
    r.open_game()
    r.x.key("space")
    time.sleep(0.5)
    r.x.key("space")
    r.still_frame(RALLY_A)
    status = r.editor.close_window()
    assert status == 0, f"the editor ended with status {status} after WM_DELETE_WINDOW"


# ================================================================ runner

class Context:
    def __init__(self, args):
        self.editor = os.path.abspath(args.editor)
        self.proxy_tool = os.path.abspath(args.proxy_tool)
        self.out = os.path.abspath(args.out)


def run_scenario(ctx, name):
    function, clips, options = SCENARIOS[name]
    started = time.monotonic()
    r = None
    ok = False
    try:
        r = Run(ctx, name, clips, **options)
        function(r)
        ok = True
        r.finish(ok)
        print(f"PASS {name} ({time.monotonic() - started:.1f} s)", flush=True)
        return True
    except Exception as error:  # noqa: BLE001 - every failure is reported the same way
        if r is not None:
            try:
                r.screenshot("failure")
                r.finish(ok)
            except Exception:
                pass
        detail = "".join(traceback.format_exception_only(type(error), error)).strip()
        if not isinstance(error, AssertionError):
            detail += "\n" + traceback.format_exc()
        where = f" (screenshots and editor log in {r.work})" if r else ""
        print(f"FAIL {name} ({time.monotonic() - started:.1f} s){where}\n  {detail}", flush=True)
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--editor")
    parser.add_argument("--proxy-tool")
    parser.add_argument("--out", default="e2e-out")
    parser.add_argument("--list", action="store_true", help="print the scenario names")
    parser.add_argument("scenarios", nargs="*")
    args = parser.parse_args()
    if args.list:
        print("\n".join(SCENARIOS))
        return 0
    if not args.editor or not args.proxy_tool:
        parser.error("--editor and --proxy-tool are required")
    missing = desktop.tool_missing()
    if missing:
        print(f"{missing} is not installed (scripts/install-deps.sh --test)", file=sys.stderr)
        return 1
    unknown = [s for s in args.scenarios if s not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenario {unknown[0]}")
    ctx = Context(args)
    results = [run_scenario(ctx, name) for name in (args.scenarios or SCENARIOS)]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
