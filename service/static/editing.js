// Pure helpers shared by the editor's views: windows of a scene, frame
// stepping, POI insertion and the time formats. No DOM access here, so the
// module also loads under node for its unit tests.

export const POI_DEDUPE_S = 0.05;

// Round half to even, as the desktop editor does for frame indices.
export function roundHalfEven(x) {
  const f = Math.floor(x);
  const diff = x - f;
  if (diff > 0.5) return f + 1;
  if (diff < 0.5) return f;
  return f % 2 === 0 ? f : f + 1;
}

function sortedPois(merged) {
  const pois = Array.isArray(merged?.pois) ? merged.pois.filter(Number.isFinite) : [];
  return [...pois].sort((a, b) => a - b);
}

// The part of a clip a scene keeps at normal speed: the whole clip without
// POIs, otherwise x2 before the first POI to y2 after the last, clamped.
export function trimWindow(merged, duration) {
  const pois = sortedPois(merged);
  if (pois.length === 0) return [0, duration];
  return [Math.max(0, pois[0] - merged.x2), Math.min(duration, pois[pois.length - 1] + merged.y2)];
}

// One slow-motion replay window per POI, ascending; none when slow_mo is off.
export function slowWindows(merged, duration) {
  if (!merged?.slow_mo) return [];
  return sortedPois(merged).map((p) => [Math.max(0, p - merged.x3), Math.min(duration, p + merged.y3)]);
}

// Index of the frame shown at time t: the frame whose span holds t. Seeks
// land in the middle of a frame and are truncated to whole milliseconds, so
// rounding t × fps to the nearest integer would read some of them as the
// next frame and make a one-frame step skip a frame.
export function frameIndex(t, fps) {
  return Math.max(0, Math.floor(t * fps + 1e-6));
}

// Index of a presented frame from its media time (the frame's own start
// time, as the browser reports it). A start time may sit a microsecond before
// i / fps after the container's time-base rounding, so the frame is found
// from its middle instead of its start.
export function presentedFrameIndex(mediaTime, fps) {
  return frameIndex(mediaTime + 0.5 / fps, fps);
}

// Whole-millisecond time in the middle of frame i: where a seek shows
// exactly that frame, and where stepping lands.
export function frameMiddle(i, fps) {
  return toWholeMs((Math.max(0, i) + 0.5) / fps);
}

// Time to seek to when stepping `frames` frames from `current`: the middle of
// the target frame, clamped to the first and last frame of the clip.
export function stepTarget(current, frames, fps, duration) {
  const d = 1 / fps;
  let i = frameIndex(current, fps) + frames;
  const m = Math.max(0, Math.trunc(duration / d) - 1);
  i = Math.min(Math.max(i, 0), m);
  return i * d + 0.5 * d;
}

export function roundMs(t) {
  return Math.round(t * 1000) / 1000;
}

// New sorted POI list with t added, or null when t duplicates a POI.
export function addPoi(pois, t) {
  const r = roundMs(t);
  const list = Array.isArray(pois) ? pois : [];
  if (list.some((p) => Math.abs(p - r) < POI_DEDUPE_S)) return null;
  return [...list, r].sort((a, b) => a - b);
}

// Media players seek in whole milliseconds, truncated toward zero.
export function toWholeMs(seconds) {
  return Math.trunc(seconds * 1000) / 1000;
}

// m:ss.mmm, minutes not wrapped into hours.
export function fmtTime(t) {
  const sign = t < 0 ? "-" : "";
  const a = Math.abs(t);
  let m = Math.floor(a / 60);
  let rest = (a - 60 * m).toFixed(3);
  if (rest === "60.000") {
    m += 1;
    rest = "0.000";
  }
  return `${sign}${m}:${rest.padStart(6, "0")}`;
}

// Whole seconds as m:ss, or h:mm:ss from an hour; "—" for nothing usable.
export function fmtClock(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "—";
  const s = roundHalfEven(seconds);
  const m = Math.floor(s / 60);
  const ss = String(s % 60).padStart(2, "0");
  if (m >= 60) return `${Math.floor(m / 60)}:${String(m % 60).padStart(2, "0")}:${ss}`;
  return `${m}:${ss}`;
}

// What a render is doing now, from its job record: the engine names the
// scenes under way ("scene 2 / 3") or the step ("joining the scenes").
export function stepText(job) {
  if (job.status !== "running") return job.status;
  if (job.cancel_requested) return "cancelling…";
  if (typeof job.doing === "string" && job.doing) return job.doing;
  return "starting";
}

// Seconds the engine expects the render to take still, or null while it
// cannot tell yet (the same figure the desktop editor shows).
export function remainingSeconds(job) {
  const r = job?.remaining;
  return job?.status === "running" && typeof r === "number" && Number.isFinite(r) && r >= 0 ? r : null;
}

// " · 4 reused" when scenes of an earlier render were reused, else "".
export function reusedText(job) {
  const n = Number(job?.reused) || 0;
  return n > 0 ? ` · ${n} reused` : "";
}

// "1 clip left out (rally_07.mp4: file missing)", "2 clips left out (…)",
// or "" when the reel left nothing out.
export function leftOutText(job) {
  const clips = Array.isArray(job?.left_out) ? job.left_out : [];
  if (clips.length === 0) return "";
  const named = clips.map((c) => `${c.file}: ${c.reason}`).join(", ");
  return `${clips.length} clip${clips.length === 1 ? "" : "s"} left out (${named})`;
}

// The status line of a finished reel.
export function reelDoneText(job) {
  const left = leftOutText(job);
  return left ? `Reel done: ${left}` : "Reel done.";
}

// The chapter list of a finished reel, as the text file beside the master
// holds it: one "<time> <title>" line per chapter.
export function chaptersText(job) {
  const chapters = Array.isArray(job?.chapters) ? job.chapters : [];
  return chapters.map((c) => `${c.time} ${c.title}\n`).join("");
}

// "2 POIs · 15.0s", "no POI · 0.5s", or "unreadable" for a clip that failed to probe.
export function clipDetails(clip) {
  if (clip.error) return "unreadable";
  const n = Array.isArray(clip.state?.pois) ? clip.state.pois.length : 0;
  const count = n === 0 ? "no POI" : `${n} POI${n === 1 ? "" : "s"}`;
  return `${count} · ${(clip.duration ?? 0).toFixed(1)}s`;
}

// A number as the user typed it: "." and "," both mark the decimals (never
// thousands), so "1,5" and "1.5" are both 1.5. Anything else (letters, two
// separators, an empty box) gives null.
export function parseDecimal(text) {
  const t = String(text ?? "").trim().replace("\u2212", "-").replace(",", ".");
  if (!/^[+-]?(\d+\.?\d*|\.\d+)$/.test(t)) return null;
  const v = Number(t);
  return Number.isFinite(v) ? v : null;
}

// Why typed text cannot be stored in a field of `min` to `max` (whole
// numbers only with `integer`), or "" when `value` (from parseDecimal) fits.
export function numberProblem(text, value, { min, max, integer = false, unit = "" }) {
  const range = `${fmtNumber(min)} to ${fmtNumber(max)}${unit}`;
  if (value === null) return `"${String(text).trim()}" is not a number: type one from ${range}.`;
  if (integer && !Number.isInteger(value)) return `Type a whole number from ${min} to ${max}${unit}.`;
  if (value < min || value > max) return `${fmtNumber(value)} is out of range: type a number from ${range}.`;
  return "";
}

// Shortest text of a number, with one decimal kept for whole values.
export function fmtNumber(v) {
  if (typeof v !== "number") return String(v);
  return Number.isInteger(v) ? v.toFixed(1) : String(v);
}

// The preview-copy line of the header from the proxy status record.
export function proxyLine(status) {
  if (!status) return { text: "", title: "" };
  if (status.working) return { text: `Preparing fast preview ${status.ready}/${status.total}`, title: "" };
  if (status.failed > 0) {
    return {
      text: `${status.failed} clip${status.failed === 1 ? "" : "s"} without a fast preview`,
      title: status.error ?? "",
    };
  }
  if (status.total > 0 && status.ready === status.total) return { text: "Fast preview ready", title: "" };
  return { text: "", title: "" };
}

// Human text of an error answer's detail: a message, or the list of
// problems of a refused request body.
export function detailText(detail, fallback) {
  if (typeof detail === "string" && detail) return detail;
  if (Array.isArray(detail) && detail.length) {
    return detail
      .map((d) => {
        if (typeof d === "string") return d;
        if (d && typeof d === "object") {
          const where = Array.isArray(d.loc) ? d.loc.join(".") : d.loc ?? d.field ?? "";
          const msg = d.msg ?? d.message ?? JSON.stringify(d);
          return where ? `${where}: ${msg}` : msg;
        }
        return String(d);
      })
      .join("; ");
  }
  return fallback;
}
