// The browser editor of one game. The server's clips.json is the only truth:
// every edit is sent at once, one after another, and the views are redrawn
// from the server's answer. Nothing is kept here that the server lacks.
import { api, urls, ApiError } from "./api.js";
import {
  addPoi,
  stepTarget,
  toWholeMs,
  roundMs,
  frameIndex,
  presentedFrameIndex,
  frameMiddle,
  trimWindow,
  fmtTime,
  fmtClock,
  reelDoneText,
  leftOutText,
  reusedText,
  proxyLine,
  POI_DEDUPE_S,
} from "./editing.js";
import { Ruler } from "./ruler.js";
import { ClipList } from "./cliplist.js";
import { ParamsPanel } from "./params.js";
import { RenderDialog } from "./render.js";

const $ = (id) => document.getElementById(id);
const PROXY_POLL_MS = 2500;
const SHUTTLE_MS = 80;
const BADGE_MS = 700;
const PROXY_HEIGHT = 720;
const THUMBS_AT_LATEST_MS = 4000;

const state = {
  clips: [],
  defaults: null,
  active: null,
  fullQuality: localStorage.getItem("full_quality") === "true",
  shuttle: 0,
  shuttleTimer: null,
  pendingSeek: null,
  resumePlay: false,
  scrubWasPlaying: false,
  proxyReady: -1,
  output: null,
  library: false,
  presented: null,
  frameCallback: null,
  pausedOn: null,
};

const video = $("video");
let ruler;
let clipList;
let params;
let renderDialog;

// ---------------------------------------------------------------- status

let statusSerial = 0;
function setStatus(message, kind = "") {
  const s = $("status");
  s.textContent = message;
  s.dataset.kind = kind;
  statusSerial += 1;
}

// An error or an outcome stays on the status line only until the next
// edit succeeds: it speaks of what happened before, not of the game now.
function clearStaleError(serialBefore) {
  const kind = $("status").dataset.kind;
  if (statusSerial === serialBefore && (kind === "error" || kind === "done")) setStatus("");
}

function showError(err, prefix = "") {
  const text = err instanceof Error ? err.message : String(err);
  setStatus(prefix + text, "error");
  if (!(err instanceof ApiError)) console.error(err);
}

let badgeTimer = null;
function flash(text) {
  const b = $("badge");
  b.textContent = text;
  b.hidden = false;
  clearTimeout(badgeTimer);
  badgeTimer = setTimeout(() => {
    b.hidden = true;
  }, BADGE_MS);
}

// ---------------------------------------------------------------- edits

// Edits run strictly one after another, each working from the state the
// previous one left, so quick key presses never overwrite each other.
let editChain = Promise.resolve();
function edit(fn) {
  editChain = editChain
    .then(async () => {
      const serial = statusSerial;
      await ensureSameGame();
      await fn();
      clearStaleError(serial);
    })
    .catch((err) => {
      showError(err);
      // Controls the user moved go back to what the server holds.
      refreshViews();
    });
  return editChain;
}

// In library mode another browser window may have opened another game on
// the same service; this page's edits must never land in that game.
async function ensureSameGame() {
  if (!state.library) return;
  const st = await api.libraryState();
  if (st.open !== state.gameId) {
    document.body.classList.add("stale");
    throw new Error(
      `Another game (${st.title ?? st.open ?? "none"}) was opened in another window; nothing was changed. Go back to the games to continue.`,
    );
  }
}

function current() {
  return state.clips.find((c) => c.filename === state.active) ?? null;
}

// A clip that could not be probed comes without its probe values; it is
// shown with no length and stepped at 30 fps, like the desktop editor does.
function normalizeClip(c) {
  return {
    ...c,
    duration: Number(c.duration) > 0 ? Number(c.duration) : 0,
    fps: Number(c.fps) > 0 ? Number(c.fps) : 30,
    width: c.width ?? 0,
    height: c.height ?? 0,
  };
}

async function reloadClips(reshow = true) {
  const data = await api.clips();
  state.defaults = data.defaults;
  state.clips = data.clips.map(normalizeClip);
  refreshViews(reshow);
}

function refreshViews(reshow = true) {
  const clip = current();
  clipList.setClips(state.clips, state.active ?? "");
  params.showDefaults(state.defaults);
  if (reshow) params.showClip(clip);
  if (clip) ruler.setClip(clip.duration, clip.merged, clip.state?.clicks);
  updateTitle();
  $("download").disabled = !clip;
}

// Stores a patch of one clip and takes the server's answer as its new state.
async function patchClip(name, patch, reshow = true) {
  const answer = await api.patchClip(name, patch);
  const clip = state.clips.find((c) => c.filename === name);
  if (clip) {
    clip.state = answer.state;
    clip.merged = answer.merged;
  }
  refreshViews(reshow && name === state.active);
  return answer;
}

// The time shown: while a clip is still loading, the time it will open at.
function currentTime() {
  return state.pendingSeek ?? (video.currentTime || 0);
}

// Seeks in whole milliseconds; a seek asked for while the clip loads
// replaces the time the load will open at, so no step is lost.
function setTime(seconds) {
  state.pausedOn = null;
  const t = toWholeMs(seconds);
  if (state.pendingSeek !== null) state.pendingSeek = t;
  else video.currentTime = t;
}

// POIs and taps take the clip and time of the key press, even when earlier
// edits are still on their way to the server.
function clipNamed(name) {
  return state.clips.find((c) => c.filename === name) ?? null;
}

// ------------------------------------------------ the frame on screen
// The browser reports every frame it presents with the frame's media time.
// The player's clock may lie in a neighbouring frame (after a pause) or at
// a seek target whose picture has not arrived (large originals), so the
// readout, POIs and taps follow the presented frame, never the clock alone.
const TRACKS_FRAMES = "requestVideoFrameCallback" in HTMLVideoElement.prototype;

function watchFrames() {
  if (!TRACKS_FRAMES) return;
  if (state.frameCallback !== null) video.cancelVideoFrameCallback(state.frameCallback);
  state.frameCallback = video.requestVideoFrameCallback(onVideoFrame);
}

function onVideoFrame(_now, meta) {
  state.presented = { src: video.currentSrc, mediaTime: meta.mediaTime };
  state.frameCallback = video.requestVideoFrameCallback(onVideoFrame);
  if (video.paused) updateReadout();
}

// Index of the frame on screen, or null while the active clip shows none.
function presentedFrame() {
  const clip = current();
  const p = state.presented;
  if (!clip || !p || state.pendingSeek !== null || p.src !== video.currentSrc) return null;
  return presentedFrameIndex(p.mediaTime, clip.fps);
}

// The frame the user sees: the one a pause stopped on until the clock has
// been moved to it, else the presented one.
function shownFrame() {
  return state.pausedOn ?? presentedFrame();
}

// The time a POI or tap takes: the clock when it lies in the frame on
// screen, else the middle of that frame; null when no frame is shown yet.
function markTime() {
  const clip = current();
  if (!TRACKS_FRAMES) return roundMs(currentTime());
  const f = shownFrame();
  if (f === null) return null;
  const t = video.currentTime;
  if (!video.seeking && state.pausedOn === null && frameIndex(t, clip.fps) === f) return roundMs(t);
  return frameMiddle(f, clip.fps);
}

// A paused player is at rest once the frame it presents is the frame its
// clock lies in: after a pause or a seek the picture and the clock take a
// moment to agree, longer on a busy machine.
function atRest() {
  const clip = current();
  if (!TRACKS_FRAMES || !clip || !video.paused || video.ended || video.error) return true;
  if (video.seeking || state.pendingSeek !== null || state.pausedOn !== null) return false;
  const f = presentedFrame();
  return f !== null && f === frameIndex(video.currentTime, clip.fps);
}

const REST_LIMIT_MS = 3000;

// Resolves once the player is at rest (or after REST_LIMIT_MS, for a
// player that never gets there), so that a mark takes the frame that stays
// on screen, never one the picture is about to leave.
async function whenAtRest() {
  const end = performance.now() + REST_LIMIT_MS;
  while (!atRest() && performance.now() < end) await new Promise((r) => setTimeout(r, 10));
}

// A pause stops on the frame on screen at that moment; a frame the player
// still presents after it is not the one the user stopped on.
function pauseOnShownFrame() {
  if (video.paused) return;
  state.pausedOn = presentedFrame();
  video.pause();
}

// After a pause the clock moves to the middle of the frame paused on, so
// the picture, the readout, the next step and POIs all agree on it.
function snapToPausedFrame() {
  const clip = current();
  const f = state.pausedOn;
  if (f === null) return;
  if (!clip || !video.paused || video.seeking || state.pendingSeek !== null) {
    state.pausedOn = null;
    return;
  }
  const t = frameMiddle(f, clip.fps);
  // A frame presented after the pause may show although the clock already
  // lies in the paused-on frame: seek then too, to bring the picture back.
  if (Math.abs(video.currentTime - t) > 0.0005 || presentedFrame() !== f) video.currentTime = t;  // cleared once it lands
  else state.pausedOn = null;
  updateReadout();
}

function addPoiHere() {
  if (!current()) return;
  const name = state.active;
  edit(async () => {
    await whenAtRest();
    const clip = clipNamed(name);
    if (!clip || state.active !== name) return;
    const t = markTime();
    if (t === null) {
      flash("No frame shown yet");
      return;
    }
    const pois = addPoi(clip.state?.pois ?? [], t);
    if (pois === null) {
      flash("POI already here");
      return;
    }
    await patchClip(clip.filename, { pois });
    flash(`POI ${pois.indexOf(t) + 1}`);
  });
}

// Moves the POI at `from` to the frame at `to` in one edit (one undo step).
function movePoi(from, to) {
  const name = state.active;
  edit(async () => {
    const clip = clipNamed(name);
    if (!clip || !(clip.fps > 0)) return;
    const t = frameMiddle(frameIndex(Math.min(Math.max(to, 0), clip.duration), clip.fps), clip.fps);
    const rest = (clip.state?.pois ?? []).filter((p) => p !== from);
    if (rest.length === (clip.state?.pois ?? []).length) return;
    const pois = addPoi(rest, t);
    if (pois === null) {
      flash("POI already here");
      refreshViews();
      return;
    }
    await patchClip(clip.filename, { pois });
    flash(`POI ${pois.indexOf(t) + 1} moved`);
  });
}

function removePoi(index) {
  edit(async () => {
    const clip = current();
    if (!clip) return;
    const pois = [...(clip.state?.pois ?? [])].sort((a, b) => a - b);
    if (index < 0 || index >= pois.length) return;
    pois.splice(index, 1);
    await patchClip(clip.filename, { pois });
  });
}

function clearPois() {
  edit(async () => {
    const clip = current();
    if (!clip || !(clip.state?.pois ?? []).length) return;
    await patchClip(clip.filename, { pois: [] });
  });
}

function addClick() {
  if (!current()) return;
  const name = state.active;
  edit(async () => {
    await whenAtRest();
    const clip = clipNamed(name);
    if (!clip || state.active !== name) return;
    const t = markTime();
    if (t === null) return;
    const clicks = clip.state?.clicks ?? [];
    if (clicks.some((c) => Math.abs(c - t) < POI_DEDUPE_S)) return;
    await patchClip(clip.filename, { clicks: [...clicks, t] }, false);
    flash("TAP");
  });
}

// ---------------------------------------------------------------- playback

function loadVideo(at, play, bust) {
  const clip = current();
  if (!clip) return;
  state.pendingSeek = at;
  state.resumePlay = play;
  state.presented = null;
  state.pausedOn = null;
  $("video-empty").hidden = true;
  video.src = urls.video(clip.filename, state.fullQuality, bust);
  video.load();
  watchFrames();
  updateReadout();
}

video.addEventListener("loadeddata", () => {
  clipList.allowThumbs();
  if (state.pendingSeek === null) return;
  const at = state.pendingSeek;
  state.pendingSeek = null;
  if (state.resumePlay) {
    video.currentTime = toWholeMs(at);
    playVideo();
  } else {
    video.pause();
    // A paused load never sits on 0 ms, so a frame is shown.
    video.currentTime = Math.max(0.001, toWholeMs(at));
  }
});

function playVideo() {
  video.play().catch((err) => {
    if (err.name !== "AbortError") setStatus(`Playback error: ${err.message}`, "error");
  });
}

function togglePlay() {
  if (!current() || !video.src) return;
  if (state.pendingSeek !== null) {
    state.resumePlay = !state.resumePlay;
    return;
  }
  if (!video.paused) {
    pauseOnShownFrame();
    return;
  }
  if (video.ended) video.currentTime = 0;
  playVideo();
}

function step(frames) {
  const clip = current();
  if (!clip || !(clip.fps > 0)) return;
  video.pause();
  setTime(stepTarget(currentTime(), frames, clip.fps, clip.duration));
  updateReadout();
}

function seekTo(t) {
  const clip = current();
  if (!clip) return;
  video.pause();
  setTime(Math.min(Math.max(t, 0), Math.max(0, clip.duration - 0.001)));
  updateReadout();
}

function scrubTo(t) {
  if (!current()) return;
  setTime(t);
  ruler.setPosition(t);
}

function onScrubbing(down) {
  if (down) {
    state.scrubWasPlaying = !video.paused;
    video.pause();
  } else if (state.scrubWasPlaying) {
    playVideo();
  }
}

function changeShuttle(delta) {
  state.shuttle = Math.min(3, Math.max(-3, state.shuttle + delta));
  if (state.shuttle !== 0 && state.shuttleTimer === null) {
    state.shuttleTimer = setInterval(shuttleStep, SHUTTLE_MS);
  } else if (state.shuttle === 0 && state.shuttleTimer !== null) {
    clearInterval(state.shuttleTimer);
    state.shuttleTimer = null;
  }
}

function shuttleStep() {
  if (state.shuttle === 0) {
    changeShuttle(0);
    return;
  }
  step(Math.sign(state.shuttle) * (1 + Math.abs(state.shuttle)));
}

function updateReadout() {
  const clip = current();
  if (!clip) {
    $("time").textContent = "0:00.000 / 0:00.000";
    $("frame").textContent = "";
    return;
  }
  const t = currentTime();
  const shown = shownFrame() ?? frameIndex(t, clip.fps);
  $("time").textContent = `${fmtTime(t)} / ${fmtTime(clip.duration)}`;
  $("frame").textContent = `frame ${shown} @ ${clip.fps.toFixed(2)} fps`;
  ruler.setPosition(t);
}

let tick = null;
function readoutLoop() {
  updateReadout();
  tick = video.paused ? null : requestAnimationFrame(readoutLoop);
}

function onPlaybackState() {
  const playing = !video.paused && !video.ended;
  const btn = $("play");
  btn.classList.toggle("playing", playing);
  btn.setAttribute("aria-label", playing ? "Pause" : "Play");
  if (playing && tick === null) tick = requestAnimationFrame(readoutLoop);
  updateReadout();
}

for (const ev of ["play", "pause", "ended"]) video.addEventListener(ev, onPlaybackState);
video.addEventListener("pause", () => requestAnimationFrame(snapToPausedFrame));
video.addEventListener("seeked", () => {
  state.pausedOn = null;
});
for (const ev of ["seeked", "timeupdate", "loadedmetadata"]) video.addEventListener(ev, updateReadout);
video.addEventListener("error", () => {
  clipList.allowThumbs();
  const e = video.error;
  if (e) setStatus(`Playback error: ${e.message || `media error ${e.code}`}`, "error");
});
video.addEventListener("click", addClick);

// ---------------------------------------------------------------- clips

function selectClip(name) {
  if (name === state.active && video.currentSrc) return;
  state.active = name;
  const clip = current();
  if (!clip) return;
  clipList.select(name);
  params.showClip(clip);
  ruler.setClip(clip.duration, clip.merged, clip.state?.clicks);
  $("download").disabled = false;
  loadVideo(0, false);
}

function nextClip(delta) {
  const names = clipList.filenames();
  const i = names.indexOf(state.active);
  if (!names.length || i < 0) return;
  selectClip(names[(((i + delta) % names.length) + names.length) % names.length]);
}

// ---------------------------------------------------------------- keyboard

function isTextField(el) {
  if (!el) return false;
  if (el.tagName === "TEXTAREA" || el.isContentEditable) return true;
  if (el.tagName !== "INPUT") return false;
  return !["checkbox", "radio", "button", "submit", "reset", "range", "file", "color"].includes(el.type);
}

// Undo and redo walk the game's edit history, kept by the service; the
// answer is the whole listing as it now stands.
function historyStep(undo) {
  edit(async () => {
    let data;
    try {
      data = await (undo ? api.undo() : api.redo());
    } catch (err) {
      if (!(err instanceof ApiError) || err.status !== 409) throw err;
      setStatus(err.message);  // nothing to undo or redo
      return;
    }
    state.defaults = data.defaults;
    state.clips = data.clips.map(normalizeClip);
    refreshViews();
    setStatus(undo ? `Undone: ${data.undone}` : `Redone: ${data.redone}`, "done");
  });
}

document.addEventListener("keydown", (e) => {
  if (document.querySelector("dialog[open]")) return;
  if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "z") {
    if (isTextField(document.activeElement)) return;  // the field's own undo
    e.preventDefault();
    historyStep(!e.shiftKey);
    return;
  }
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const focus = document.activeElement;
  if (isTextField(focus)) {
    const spin = focus.tagName === "INPUT" && focus.type === "number";
    if (!(spin && (e.key === "[" || e.key === "]"))) return;
  }
  if (focus && focus.tagName === "SELECT") return;
  const k = e.key;
  const low = k.length === 1 ? k.toLowerCase() : k;
  let done = true;
  if (k === " ") togglePlay();
  else if (k === "ArrowLeft") step(e.shiftKey ? -10 : -1);
  else if (k === "ArrowRight") step(e.shiftKey ? 10 : 1);
  else if (k === ",") step(-1);
  else if (k === ".") step(1);
  else if (low === "j") changeShuttle(-1);
  else if (low === "k") {
    state.shuttle = 0;
    changeShuttle(0);
    state.resumePlay = false;
    pauseOnShownFrame();
  } else if (low === "l") changeShuttle(1);
  else if (k === "[") addPoiHere();
  else if (k === "]") clearPois();
  else if (low === "c") addClick();
  else if (k === "Tab") nextClip(e.shiftKey ? -1 : 1);
  else done = false;
  if (done) e.preventDefault();
});

// ---------------------------------------------------------------- renders

function setBuildBusy(busy) {
  $("build-reel").disabled = busy;
}

// The header's running-render indicator: progress of the job the dialog
// follows, shown while it runs, whether or not the dialog is open.
function showJobIndicator(job, eta) {
  const el = $("job-indicator");
  const running = job?.status === "running";
  el.hidden = !running;
  if (!running) return;
  const p = Math.max(0, Math.min(1, Number(job.progress) || 0));
  const percent = Math.round(p * 100);
  const what = job.kind === "reel" ? "Reel" : "Preview";
  const left = eta === null ? "" : ` · ${fmtClock(eta)} left`;
  const text = el.querySelector(".job-text");
  text.textContent = `${what} ${percent}%${left}`;
  text.title = `${job.label || "Render"}: show its progress and Cancel`;
  const bar = el.querySelector("[role=progressbar]");
  bar.setAttribute("aria-valuenow", String(percent));
  bar.setAttribute("aria-valuetext", `${what} ${percent}%${reusedText(job)}`);
  bar.firstElementChild.style.width = `${(p * 100).toFixed(1)}%`;
}

// Asked on a user's render command, so the answer can tell of the end of a
// render while the tab is in the background.
function askToNotify() {
  if ("Notification" in window && Notification.permission === "default") {
    Notification.requestPermission().catch(() => {});
  }
}

let titleBeforeNotice = null;
function noticeInBackground(text) {
  if (!document.hidden) return;
  if (titleBeforeNotice === null) titleBeforeNotice = document.title;
  document.title = `${text} — ${titleBeforeNotice}`;
  if ("Notification" in window && Notification.permission === "granted") {
    try {
      new Notification("Skarvel Video", { body: text, tag: "skarvel-render" });
    } catch {
      /* notifications unavailable in this context */
    }
  }
}

document.addEventListener("visibilitychange", () => {
  if (!document.hidden && titleBeforeNotice !== null) {
    document.title = titleBeforeNotice;
    titleBeforeNotice = null;
  }
});

async function startRender(kind) {
  askToNotify();
  try {
    await ensureSameGame();
    const job = kind === "reel" ? await api.renderReel() : await api.renderScene(state.active);
    const left = leftOutText(job);
    setStatus(left ? `Render started: ${left}.` : "Render started.", "running");
    setBuildBusy(true);
    renderDialog.follow(job);
  } catch (err) {
    if (err instanceof ApiError && err.status === 409 && err.body?.job) {
      // Another render runs: bring its progress back instead of a second render.
      setStatus(err.message, "running");
      setBuildBusy(true);
      renderDialog.follow(err.body.job);
      return;
    }
    showError(err);
  }
}

function onJobFinished(job) {
  setBuildBusy(false);
  if (job.status === "done") setStatus(job.kind === "reel" ? reelDoneText(job) : "Preview done.", "done");
  else if (job.status === "cancelled") setStatus("Render cancelled.", "error");
  else setStatus(`Error: ${job.error || "unknown"}`, "error");
  noticeInBackground($("status").textContent);
  if (job.kind === "reel") refreshOutput().catch((err) => showError(err));
}

async function refreshOutput() {
  const out = await api.output();
  state.output = out;
  const btn = $("play-reel");
  btn.disabled = !out.exists;
  btn.title = out.exists ? `Play ${out.name}` : "No reel has been built yet";
}

function playReel() {
  const out = state.output;
  if (!out?.exists) {
    setStatus("Cannot play the reel: its file is no longer there. Build the reel again.", "error");
    return;
  }
  showPlayer(out.name, `${(out.size / 1e6).toFixed(1)} MB · built ${new Date(out.mtime * 1000).toLocaleString()}`, urls.reel(out.mtime), "Save reel");
}

// Plays a finished render's own output: the reel's master file, or the
// scene preview the job wrote.
function playJobOutput(job) {
  if (job.kind === "reel") {
    refreshOutput()
      .then(playReel)
      .catch((err) => showError(err));
    return;
  }
  const name = String(job.output_path ?? "").split("/").pop() || "preview.mp4";
  showPlayer(name, job.label || "", urls.jobOutput(job.id), "Save preview");
}

function showPlayer(title, sub, src, saveText) {
  const d = $("reel-dialog");
  d.querySelector(".title").textContent = title;
  d.querySelector(".sub").textContent = sub;
  d.querySelector("video").src = src;
  const save = d.querySelector("[data-act=save]");
  save.href = src;
  save.textContent = saveText;
  save.setAttribute("download", title);
  d.showModal();
}

// Fetches the cut clip first, so a failed cut shows the server's reason
// instead of a broken download.
async function downloadClip() {
  const clip = current();
  if (!clip) return;
  const btn = $("download");
  btn.disabled = true;
  setStatus(`Saving ${clip.filename}…`, "running");
  try {
    const res = await fetch(urls.download(clip.filename));
    if (!res.ok) {
      let msg = `${res.status} ${res.statusText}`;
      try {
        msg = (await res.json()).detail ?? msg;
      } catch {
        /* not JSON: keep the status text */
      }
      throw new Error(msg);
    }
    const blob = await res.blob();
    const cd = res.headers.get("Content-Disposition") ?? "";
    const m = /filename\*=UTF-8''([^;]+)|filename="?([^";]+)"?/i.exec(cd);
    const name = m ? decodeURIComponent(m[1] ?? m[2]) : clip.filename;
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60_000);
    const [a, b] = trimWindow(clip.merged ?? {}, clip.duration);
    setStatus(`Saved ${name} (${(b - a).toFixed(1)} s)`, "done");
  } catch (err) {
    setStatus(`Could not save the clip: ${err.message}`, "error");
  } finally {
    btn.disabled = !current();
  }
}

// ---------------------------------------------------------------- dialogs

function confirmBox(title, text) {
  const d = $("confirm-dialog");
  d.querySelector(".title").textContent = title;
  d.querySelector(".confirm-text").textContent = text;
  d.returnValue = "";
  return new Promise((resolve) => {
    d.addEventListener("close", () => resolve(d.returnValue === "yes"), { once: true });
    d.showModal();
  });
}

// ---------------------------------------------------------------- header

function updateTitle() {
  const name = state.libraryTitle || state.defaults?.game_name || "Skarvel Video";
  $("game-title").textContent = name;
  document.title = name === "Skarvel Video" ? name : `${name} — Skarvel Video`;
}

async function pollProxies() {
  try {
    const st = await api.proxy();
    const line = proxyLine(st);
    const el = $("proxy-line");
    el.textContent = line.text;
    el.title = line.title;
    const clip = current();
    const grew = state.proxyReady >= 0 && st.ready > state.proxyReady;
    state.proxyReady = st.ready;
    // A paused clip moves to its fresh preview copy at the same frame.
    if (grew && clip && clip.height > PROXY_HEIGHT && !state.fullQuality && video.paused && state.pendingSeek === null) {
      loadVideo(currentTime(), false, st.ready);
    }
  } catch (err) {
    $("proxy-line").textContent = `Preview copies: ${err.message}`;
  }
}

async function detectMode() {
  try {
    const st = await api.libraryState();
    state.library = st?.library === true;
    state.libraryTitle = st?.title ?? null;
    state.gameId = st?.open ?? null;
  } catch (err) {
    if (!(err instanceof ApiError && err.status === 404)) throw err;
    state.library = false;
  }
  $("back").hidden = !state.library;
}

// ---------------------------------------------------------------- drawers

// Below the width that holds three columns, the clips and the parameters
// fold into drawers over the player; at most one is open.
function toggleDrawer(side) {
  for (const s of ["clips", "params"]) {
    const open = s === side && !document.body.classList.contains(`drawer-${s}`);
    document.body.classList.toggle(`drawer-${s}`, open);
    $(`toggle-${s}`).setAttribute("aria-expanded", String(open));
  }
}

// ---------------------------------------------------------------- start

function wire() {
  ruler = new Ruler($("ruler"), { onSeek: scrubTo, onScrubbing, onMovePoi: movePoi });
  clipList = new ClipList($("clip-list"), {
    onSelect: selectClip,
    onEnabled: (name, on) => edit(() => patchClip(name, { enabled: on }, false)),
    onReorder: (names) =>
      edit(async () => {
        await api.reorder(names);
        await reloadClips();
      }),
  });
  params = new ParamsPanel($("clip-box"), $("defaults-box"), {
    onClipPatch: (name, patch) => edit(() => patchClip(name, patch)),
    onDefaultsPatch: (patch) =>
      edit(async () => {
        await api.patchDefaults(patch);
        await reloadClips();
      }),
    onApplyAll: (values) =>
      edit(async () => {
        await api.applyToAll(values);
        await reloadClips();
        setStatus("Applied to all clips.", "done");
      }),
    onSeek: seekTo,
    onRemovePoi: removePoi,
    onError: (msg) => setStatus(msg, "error"),
    confirm: confirmBox,
  });
  renderDialog = new RenderDialog($("render-dialog"), {
    onFinished: onJobFinished,
    onPlay: playJobOutput,
    onUpdate: showJobIndicator,
    onError: (msg) => setStatus(msg, "error"),
  });

  $("prev-clip").addEventListener("click", () => nextClip(-1));
  $("next-clip").addEventListener("click", () => nextClip(1));
  $("step-back").addEventListener("click", () => step(-1));
  $("step-forward").addEventListener("click", () => step(1));
  $("play").addEventListener("click", togglePlay);
  $("add-poi").addEventListener("click", addPoiHere);
  $("clear-pois").addEventListener("click", clearPois);
  $("preview").addEventListener("click", () => {
    if (current()) startRender("scene");
  });
  $("build-reel").addEventListener("click", () => {
    if (renderDialog.running) renderDialog.follow(renderDialog.job);
    else startRender("reel");
  });
  $("job-indicator").addEventListener("click", () => {
    if (renderDialog.job) renderDialog.follow(renderDialog.job);
  });
  for (const [button, side] of [
    ["toggle-clips", "clips"],
    ["toggle-params", "params"],
  ]) {
    $(button).addEventListener("click", () => toggleDrawer(side));
  }
  document.querySelector(".editor").addEventListener("pointerdown", () => toggleDrawer(null));
  $("download").addEventListener("click", downloadClip);
  $("play-reel").addEventListener("click", playReel);
  const fq = $("full-quality");
  fq.checked = state.fullQuality;
  fq.addEventListener("change", () => {
    state.fullQuality = fq.checked;
    localStorage.setItem("full_quality", String(fq.checked));
    if (current()) loadVideo(currentTime(), !video.paused);
  });
  const reel = $("reel-dialog");
  reel.querySelector("[data-act=close]").addEventListener("click", () => reel.close());
  reel.addEventListener("close", () => reel.querySelector("video").pause());
  // A player that cannot play its file says so, in the dialog and on the
  // status line, instead of showing an empty frame.
  reel.querySelector("video").addEventListener("error", (e) => {
    const v = e.target;
    if (!reel.open || !v.getAttribute("src")) return;
    const why = v.error?.code === 4 ? "the file is missing or not a video the browser can play" : v.error?.message || "the file could not be read";
    const text = `Cannot play ${reel.querySelector(".title").textContent}: ${why}.`;
    reel.querySelector(".sub").textContent = text;
    setStatus(text, "error");
  });
  // Buttons must not keep the focus, or Space and Tab would act on them.
  // A text field being edited is committed first, as leaving it would.
  document.addEventListener("mousedown", (e) => {
    if (!e.target.closest?.("button") || e.target.closest("dialog")) return;
    if (isTextField(document.activeElement)) document.activeElement.blur();
    e.preventDefault();
  });
}

async function main() {
  wire();
  try {
    await detectMode();
    await reloadClips();
  } catch (err) {
    showError(err, "Could not load the game: ");
    return;
  }
  if (state.clips.length) selectClip(state.clips[0].filename);
  // Thumbnails wait for the first frame, which must not queue behind them;
  // a clip that never loads does not keep them away for long.
  setTimeout(() => clipList.allowThumbs(), state.clips.length ? THUMBS_AT_LATEST_MS : 0);
  pollProxies();
  setInterval(() => {
    pollProxies();
    if (state.library && !document.body.classList.contains("stale")) ensureSameGame().catch((err) => showError(err));
  }, PROXY_POLL_MS);
  refreshOutput().catch((err) => showError(err));
  try {
    const { jobs } = await api.activeJobs();
    if (jobs.length) {
      setBuildBusy(true);
      renderDialog.follow(jobs[0], false);
    }
  } catch (err) {
    showError(err);
  }
}

main();
