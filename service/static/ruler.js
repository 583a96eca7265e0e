// The timeline ruler under the video: trim window, slow-motion windows,
// numbered POI flags, tap marks, a seconds scale and the playhead. It keeps
// only what it was last given and reports the user's presses and drags
// through callbacks. Dragging a POI's flag moves that POI (reported once,
// on release); dragging anywhere else scrubs, which never changes the
// clip's stored state.
import { trimWindow, slowWindows } from "./editing.js";

const TRACK_H = 30;
const FLAG_H = 16;
const TICK_H = 14;
const FLAG_HIT_PX = 8;
// A press on a flag that moves less than this is a click: it seeks to the POI.
const DRAG_START_PX = 3;
export const RULER_HEIGHT = FLAG_H + TRACK_H + TICK_H + 6;

const css = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();

export class Ruler {
  constructor(canvas, { onSeek, onScrubbing, onMovePoi }) {
    this.canvas = canvas;
    this.onSeek = onSeek;
    this.onScrubbing = onScrubbing;
    this.onMovePoi = onMovePoi;
    this.moving = null;  // {from, x0, at, moved} while a flag is dragged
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

  // The POIs as drawn: a flag being dragged stands where the pointer is.
  _shownPois() {
    const p = this._pois();
    if (!this.moving?.moved) return p;
    return p.map((t) => (t === this.moving.from ? this.moving.at : t));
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

  _localY(e) {
    return e.clientY - this.canvas.getBoundingClientRect().top;
  }

  _down(e) {
    if (e.button !== 0 || this.duration <= 0) return;
    e.preventDefault();
    this.canvas.setPointerCapture(e.pointerId);
    const x = this._localX(e);
    const hit = this.poiAt(x);
    this.dragging = true;
    this.onScrubbing(true);
    // The flags stand above the track: a press there takes the POI along.
    if (hit !== null && this._localY(e) < FLAG_H && this.onMovePoi) {
      this.moving = { from: hit, x0: x, at: hit, moved: false };
    }
    this.onSeek(hit !== null ? hit : this.timeOf(x));
  }

  _move(e) {
    if (!this.dragging) return;
    const x = this._localX(e);
    if (this.moving) {
      if (!this.moving.moved && Math.abs(x - this.moving.x0) < DRAG_START_PX) return;
      this.moving.moved = true;
      this.moving.at = this.timeOf(x);
      this.paint();
    }
    this.onSeek(this.timeOf(x));
  }

  _up(e) {
    if (this.canvas.hasPointerCapture?.(e.pointerId)) this.canvas.releasePointerCapture(e.pointerId);
    if (!this.dragging) return;
    this.dragging = false;
    const moving = this.moving;
    this.moving = null;
    this.onScrubbing(false);
    if (moving?.moved && e.type === "pointerup") this.onMovePoi(moving.from, moving.at);
    this.paint();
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

    const pois = this._shownPois();
    const shown = { ...this.merged, pois };
    if (pois.length > 0) {
      const [a, b] = trimWindow(shown, this.duration);
      g.fillStyle = css("--trim");
      g.fillRect(this.xOf(a), tr.top, this.xOf(b) - this.xOf(a), tr.height);
      g.fillStyle = css("--slow");
      for (const [s, e] of slowWindows(shown, this.duration)) {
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
    [...pois].sort((a, b) => a - b).forEach((t, i) => {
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
