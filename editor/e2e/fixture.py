"""Game folders made at test time from generated clips whose frames show
their own index.

Frame n of a clip is one flat grey: limited-range luma
BASE + STEP * ((n + offset) mod PERIOD). Clips get different offsets, so
the grey on screen names the clip and the frame (modulo PERIOD). The darkest
level stays well clear of black, so "no picture" never reads as a frame.
"""

import hashlib
import json
import os
import shutil
import subprocess

FPS = 25
BASE, STEP, PERIOD = 40, 6, 33

GAME_ID = "game_e2e"
GAME_TITLE = "E2E Cup"


class Clip:
    def __init__(self, filename, offset, width, height, seconds):
        self.filename, self.offset = filename, offset
        self.width, self.height, self.seconds = width, height, seconds

    @property
    def frames(self):
        return self.seconds * FPS


# Two small clips for most scenarios, and one taller than the preview height
# (720 lines), so that it gets a preview copy.
RALLY_A = Clip("rally_a.mp4", 0, 320, 240, 4)
RALLY_B = Clip("rally_b.mp4", 11, 320, 240, 4)
RALLY_TALL = Clip("rally_tall.mp4", 22, 256, 736, 12)


def _grey_of_level(k):
    """Limited-range luma as the screen shows it, stretched to 0-255."""
    return (BASE + STEP * k - 16) * 255 / 219


def screen_grey(frame, clip):
    """The grey level a frame shows on screen."""
    return _grey_of_level((frame + clip.offset) % PERIOD)


def frame_residue(grey, clip, tolerance=3.0):
    """The frame index modulo PERIOD that a grey level on screen names for
    `clip`, or None when the grey is no frame of it (black, a mixture)."""
    luma = 16 + grey * 219 / 255
    k = round((luma - BASE) / STEP)
    if not 0 <= k < PERIOD or abs(_grey_of_level(k) - grey) > tolerance:
        return None
    return (k - clip.offset) % PERIOD


def _generate(clip, path):
    grey = f"geq=lum='{BASE}+{STEP}*mod(N+{clip.offset}\\,{PERIOD})':cb=128:cr=128"
    partial = f"{path}.{os.getpid()}.part.mp4"
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y",
         "-f", "lavfi", "-i", f"color=c=black:s={clip.width}x{clip.height}:r={FPS}:d={clip.seconds}",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={clip.seconds}",
         "-vf", f"format=yuv420p,{grey}", "-c:v", "libx264", "-qp", "0", "-g", str(FPS),
         "-pix_fmt", "yuv420p", "-color_range", "tv", "-c:a", "aac", "-b:a", "64k", "-shortest",
         "-movflags", "+faststart", partial],
        check=True)
    os.replace(partial, path)


def clip_file(cache, clip):
    """The generated clip, made once into `cache` and reused by later runs."""
    key = hashlib.sha1(repr((clip.offset, clip.width, clip.height, clip.seconds, BASE, STEP,
                             PERIOD, FPS)).encode()).hexdigest()[:12]
    path = os.path.join(cache, f"{os.path.splitext(clip.filename)[0]}-{key}.mp4")
    if not os.path.exists(path):
        os.makedirs(cache, exist_ok=True)
        _generate(clip, path)
    return path


def make_game(library, cache, clips):
    """A games library holding one game with these clips, in this order, no
    POIs yet; returns the game folder."""
    game = os.path.join(library, GAME_ID)
    os.makedirs(game)
    for clip in clips:
        shutil.copyfile(clip_file(cache, clip), os.path.join(game, clip.filename))
    with open(os.path.join(game, "game.json"), "w") as f:
        json.dump({"game": {"title": GAME_TITLE, "team": "Home", "opponent": "Away",
                            "venue": "Test Hall", "start_iso": "2026-05-01T18:00:00"}}, f)
    with open(os.path.join(game, "clips.json"), "w") as f:
        json.dump({"version": 2,
                   "defaults": {"x2": 1.0, "y2": 1.0, "x3": 0.5, "y3": 0.5, "game_name": GAME_TITLE},
                   "clips": [{"filename": c.filename, "pois": [], "clicks": [], "order": i + 1,
                              "enabled": True} for i, c in enumerate(clips)]},
                  f, indent=2)
    return game


def clip_state(game, filename):
    """The clip's entry in the game's clips.json as stored now."""
    with open(os.path.join(game, "clips.json")) as f:
        data = json.load(f)
    for entry in data.get("clips", []):
        if entry.get("filename") == filename:
            return entry
    raise AssertionError(f"{filename} has no entry in clips.json")
