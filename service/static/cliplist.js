// The clips column: one row per clip in reel order with its thumbnail, name,
// POI count and length, position and an include checkbox. Rows are rebuilt
// from the server's list after every change; dragging a row reports the new
// order of every clip, and the caller stores it before the list is redrawn.
import { urls } from "./api.js";
import { clipDetails } from "./editing.js";

const THUMBS_AT_ONCE = 2;

export class ClipList {
  constructor(root, { onSelect, onEnabled, onReorder }) {
    this.root = root;
    this.onSelect = onSelect;
    this.onEnabled = onEnabled;
    this.onReorder = onReorder;
    this.clips = [];
    this.current = "";
    this.dragName = null;
    // Thumbnails are fetched only once allowed (after the player's first
    // frame) and only for rows that come into view.
    this.thumbsAllowed = false;
    this.waiting = new Set();
    this.queue = [];
    this.loading = 0;
    this.observer = new IntersectionObserver((entries) => this._seen(entries), {
      root,
      rootMargin: "120px 0px",
    });
    root.addEventListener("dragover", (e) => this._dragOver(e));
    root.addEventListener("drop", (e) => this._drop(e));
  }

  filenames() {
    return this.clips.map((c) => c.filename);
  }

  setClips(clips, current) {
    // Rows are not replaced under a drag in progress; the newest list is
    // shown when the drag ends.
    if (this.dragName) {
      this.deferred = [clips, current];
      return;
    }
    this.deferred = null;
    this.clips = clips;
    this.current = current || "";
    // Thumbnails already shown are moved into the new rows, so a rebuild
    // after an edit does not make them flash or load again.
    this.oldThumbs = new Map();
    for (const img of this.root.querySelectorAll(".thumb img")) {
      this.observer.unobserve(img);
      this.waiting.delete(img);
      this.oldThumbs.set(img.dataset.src, img);
    }
    // Clips that go into the reel are numbered in reel order; excluded
    // clips carry no number.
    let place = 0;
    const rows = clips.map((clip) => this._row(clip, clip.state?.enabled === false ? null : ++place));
    this.root.replaceChildren(...rows);
    if (clips.length === 0) {
      const li = document.createElement("li");
      li.className = "empty";
      li.textContent = "This game has no clips.";
      this.root.append(li);
    }
  }

  allowThumbs() {
    if (this.thumbsAllowed) return;
    this.thumbsAllowed = true;
    for (const img of this.waiting) this.observer.observe(img);
    this.waiting.clear();
  }

  _seen(entries) {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      this.observer.unobserve(e.target);
      this.queue.push(e.target);
    }
    this._pump();
  }

  // A few thumbnails at a time: each is made by the service on first
  // request, and a flood of them would hold the connections and workers the
  // player's range requests need.
  _pump() {
    while (this.loading < THUMBS_AT_ONCE && this.queue.length) {
      const img = this.queue.shift();
      if (!img.isConnected || img.getAttribute("src") || !img.dataset.src) continue;
      this.loading += 1;
      const done = () => {
        this.loading -= 1;
        this._pump();
      };
      img.addEventListener("load", done, { once: true });
      img.addEventListener("error", done, { once: true });
      img.src = img.dataset.src;
    }
  }

  _watch(img) {
    if (this.thumbsAllowed) this.observer.observe(img);
    else this.waiting.add(img);
  }

  select(name) {
    this.current = name;
    for (const li of this.root.querySelectorAll("li.clip")) {
      const on = li.dataset.name === name;
      li.classList.toggle("selected", on);
      if (on) li.setAttribute("aria-current", "true");
      else li.removeAttribute("aria-current");
      if (on) li.scrollIntoView({ block: "nearest" });
    }
  }

  _thumbTime(clip) {
    const pois = Array.isArray(clip.state?.pois) ? clip.state.pois : [];
    return pois.length ? pois[0] : (clip.duration || 0) / 2;
  }

  _row(clip, place) {
    const li = document.createElement("li");
    li.className = "clip";
    li.dataset.name = clip.filename;
    li.draggable = true;
    if (clip.filename === this.current) {
      li.classList.add("selected");
      li.setAttribute("aria-current", "true");
    }
    if (clip.state?.enabled === false) li.classList.add("excluded");

    const thumb = document.createElement("div");
    thumb.className = "thumb";
    if (!clip.error) {
      const src = urls.thumb(clip.filename, this._thumbTime(clip));
      const kept = this.oldThumbs?.get(src);
      this.oldThumbs?.delete(src);
      const img = kept ?? document.createElement("img");
      img.alt = "";
      img.decoding = "async";
      img.draggable = false;
      if (!kept) {
        img.dataset.src = src;
        img.addEventListener("error", () => img.remove());
      }
      if (!img.getAttribute("src")) this._watch(img);
      thumb.append(img);
    }

    const text = document.createElement("div");
    text.className = "text";
    const name = document.createElement("div");
    name.className = "name";
    name.textContent = clip.filename;
    name.title = clip.filename;
    const details = document.createElement("div");
    details.className = "details";
    const dot = document.createElement("span");
    const hasPois = Array.isArray(clip.state?.pois) && clip.state.pois.length > 0;
    dot.className = hasPois ? "dot on" : "dot";
    const line = document.createElement("span");
    line.textContent = clipDetails(clip);
    if (clip.error) line.title = clip.error;
    details.append(dot, line);
    text.append(name, details);

    const side = document.createElement("div");
    side.className = "side";
    const pos = document.createElement("span");
    pos.className = "pos";
    pos.textContent = place === null ? "" : `#${place}`;
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = clip.state?.enabled !== false;
    box.tabIndex = -1;
    box.setAttribute("aria-label", `Include ${clip.filename} in the reel`);
    box.title = "Include in the reel";
    box.addEventListener("click", (e) => e.stopPropagation());
    box.addEventListener("change", () => this.onEnabled(clip.filename, box.checked));
    side.append(pos, box);

    li.append(thumb, text, side);
    li.addEventListener("click", () => this.onSelect(clip.filename));
    li.addEventListener("dragstart", (e) => {
      this.dragName = clip.filename;
      li.classList.add("dragging");
      e.dataTransfer.effectAllowed = "move";
      e.dataTransfer.setData("text/plain", clip.filename);
    });
    li.addEventListener("dragend", () => {
      li.classList.remove("dragging");
      this.dragName = null;
      this._clearMarks();
      this._showDeferred();
    });
    return li;
  }

  _showDeferred() {
    if (this.deferred) this.setClips(...this.deferred);
  }

  _clearMarks() {
    for (const li of this.root.querySelectorAll(".drop-before, .drop-after")) {
      li.classList.remove("drop-before", "drop-after");
    }
  }

  // The row the pointer is over and whether the drop lands before or after it.
  _target(e) {
    const li = e.target.closest?.("li.clip");
    if (!li) return null;
    const r = li.getBoundingClientRect();
    return { li, after: e.clientY > r.top + r.height / 2 };
  }

  _dragOver(e) {
    if (!this.dragName) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "move";
    this._clearMarks();
    const t = this._target(e);
    if (t) t.li.classList.add(t.after ? "drop-after" : "drop-before");
  }

  _drop(e) {
    if (!this.dragName) return;
    e.preventDefault();
    const t = this._target(e);
    const moving = this.dragName;
    this._clearMarks();
    this.dragName = null;
    if (!t || t.li.dataset.name === moving) {
      this._showDeferred();
      return;
    }
    const names = this.filenames().filter((n) => n !== moving);
    let at = names.indexOf(t.li.dataset.name);
    if (t.after) at += 1;
    names.splice(at, 0, moving);
    if (names.join("\n") !== this.filenames().join("\n")) this.onReorder(names);
  }
}
