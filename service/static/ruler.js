// The timeline ruler under the video: trim window, slow-motion windows,
// numbered POI flags, tap marks, a seconds scale and the playhead. It keeps
// only what it was last given and reports the user's presses and drags
// through callbacks; scrubbing never changes the clip's stored state.
import { trimWindow, slowWindows } from "./editing.js";

const TRACK_H = 30;
const FLAG_H = 16;
const TICK_H = 14;
const FLAG_HIT_PX = 8;
export const RULER_HEIGHT = FLAG_H + TRACK_H + TICK_H + 6;

const css = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();

export class Ruler {
  constructor(canvas, { onSeek, onScrubbing }) {
    this.canvas = canvas;
    this.onSeek = onSeek;
    this.onScrubbing = onScrubbing;
    this.duration = 0;
    this.position = 0;
    this.merged = {};
    this.clicks = [];
    this.dragging = false;
    canvas.height = RULER_HEIGHT;
    canvas.style.height = `${RULER_HEIGHT}px`;
    canvas.addEventListener("pointerdown", (e) => this._down(e));
    canvas.addEventListener("pointermove", (e) => this._move(e));
    canvas.addEventListener("pointerup", (e) => this._up(e));
    canvas.addEventListener("pointercancel", (e) => this._up(e));
    new ResizeObserver(() => this.paint()).observe(canvas);
  }

  setClip(duration, merged, clicks) {
    this.duration = Math.max(0, Number(duration) || 0);
    this.merged = merged || {};
    this.clicks = Array.isArray(clicks) ? [...clicks] : [];
    this.paint();
  }

  setPosition(seconds) {
    if (Math.abs(seconds - this.position) > 0.0001) {
      this.position = seconds;
      this.paint();
    }
  }

  _width() {
    return this.canvas.clientWidth || 1;
  }

  _track() {
    return { left: 8, top: FLAG_H + 2, width: Math.max(1, this._width() - 16), height: TRACK_H };
  }

  xOf(t) {
    const tr = this._track();
    return this.duration > 0 ? tr.left + (t / this.duration) * tr.width : tr.left;
  }

  timeOf(x) {
    if (this.duration <= 0) return 0;
    const tr = this._track();
    const t = ((x - tr.left) / tr.width) * this.duration;
    return Math.min(Math.max(t, 0), this.duration);
  }

  _pois() {
    const p = Array.isArray(this.merged.pois) ? this.merged.pois.filter(Number.isFinite) : [];
    return [...p].sort((a, b) => a - b);
  }

  // The earliest POI whose flag lies within reach of x, not the nearest.
  poiAt(x) {
    for (const p of this._pois()) {
      if (Math.abs(this.xOf(p) - x) <= FLAG_HIT_PX) return p;
    }
    return null;
  }

  _localX(e) {
    return e.clientX - this.canvas.getBoundingClientRect().left;
  }

  _down(e) {
    if (e.button !== 0 || this.duration <= 0) return;
    e.preventDefault();
    this.canvas.setPointerCapture(e.pointerId);
    const x = this._localX(e);
    const hit = this.poiAt(x);
    this.dragging = true;
    this.onScrubbing(true);
    this.onSeek(hit !== null ? hit : this.timeOf(x));
  }

  _move(e) {
    if (this.dragging) this.onSeek(this.timeOf(this._localX(e)));
  }

  _up(e) {
    if (this.canvas.hasPointerCapture?.(e.pointerId)) this.canvas.releasePointerCapture(e.pointerId);
    if (this.dragging) {
      this.dragging = false;
      this.onScrubbing(false);
    }
  }

  paint() {
    const c = this.canvas;
    const w = this._width();
    const dpr = window.devicePixelRatio || 1;
    if (c.width !== Math.round(w * dpr) || c.height !== Math.round(RULER_HEIGHT * dpr)) {
      c.width = Math.round(w * dpr);
      c.height = Math.round(RULER_HEIGHT * dpr);
    }
    const g = c.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, RULER_HEIGHT);
    const tr = this._track();
    const bottom = tr.top + tr.height;

    g.fillStyle = css("--panel-2");
    g.beginPath();
    g.roundRect(tr.left, tr.top, tr.width, tr.height, 4);
    g.fill();
    if (this.duration <= 0) return;

    const pois = this._pois();
    if (pois.length > 0) {
      const [a, b] = trimWindow(this.merged, this.duration);
      g.fillStyle = css("--trim");
      g.fillRect(this.xOf(a), tr.top, this.xOf(b) - this.xOf(a), tr.height);
      g.fillStyle = css("--slow");
      for (const [s, e] of slowWindows(this.merged, this.duration)) {
        g.fillRect(this.xOf(s), tr.top + 0.3 * tr.height, this.xOf(e) - this.xOf(s), 0.4 * tr.height);
      }
    }

    g.strokeStyle = css("--accent-2");
    g.lineWidth = 2;
    for (const t of this.clicks) {
      const x = this.xOf(t);
      g.beginPath();
      g.moveTo(x, bottom - 9);
      g.lineTo(x, bottom);
      g.stroke();
    }

    const fontPx = Math.max(9, parseFloat(getComputedStyle(c).fontSize || "13") - 3);
    g.font = `${fontPx}px ${getComputedStyle(c).fontFamily}`;
    g.strokeStyle = css("--muted");
    g.fillStyle = css("--muted");
    g.lineWidth = 1;
    const stepLabel = this.duration <= 60 ? 5 : 10;
    for (let s = 0; s <= Math.floor(this.duration); s++) {
      const x = Math.round(this.xOf(s)) + 0.5;
      const major = s % stepLabel === 0;
      g.beginPath();
      g.moveTo(x, bottom + 1);
      g.lineTo(x, bottom + (major ? 6 : 3));
      g.stroke();
      if (major) {
        // A label that would run past the right edge ends at its tick.
        const text = `${s}s`;
        const fits = x + 2 + g.measureText(text).width <= w;
        g.textBaseline = "alphabetic";
        g.textAlign = fits ? "left" : "right";
        g.fillText(text, fits ? x + 2 : x - 2, bottom + TICK_H);
      }
    }

    g.textAlign = "center";
    g.textBaseline = "middle";
    pois.forEach((t, i) => {
      const x = this.xOf(t);
      g.strokeStyle = css("--warn");
      g.lineWidth = 2;
      g.beginPath();
      g.moveTo(x, tr.top - 2);
      g.lineTo(x, bottom);
      g.stroke();
      g.fillStyle = css("--warn");
      g.beginPath();
      g.roundRect(x - 8, 0, 16, FLAG_H - 2, 3);
      g.fill();
      g.fillStyle = "#1a1206";
      g.fillText(String(i + 1), x, (FLAG_H - 2) / 2 + 0.5);
    });

    g.strokeStyle = "white";
    g.lineWidth = 2;
    const px = this.xOf(this.position);
    g.beginPath();
    g.moveTo(px, tr.top - 4);
    g.lineTo(px, bottom + 4);
    g.stroke();
  }
}
