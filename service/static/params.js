// The scene parameters column: the selected clip's POIs and scene values
// (overrides marked with a star) and the game's defaults. The panel stores
// nothing: each finished change leaves as a patch through a callback, and the
// forms are rebuilt from the server's answer.
import { fmtNumber, parseDecimal, numberProblem } from "./editing.js";

const NUMBERS = [
  { key: "x2", clip: "Before first POI (s)", defaults: "Before first POI", min: 0, max: 20, step: 0.1, unit: " s" },
  { key: "y2", clip: "After last POI (s)", defaults: "After last POI", min: 0, max: 20, step: 0.1, unit: " s" },
  { key: "x3", clip: "Slow before (s)", defaults: "Slow before", min: 0, max: 5, step: 0.1, unit: " s" },
  { key: "y3", clip: "Slow after (s)", defaults: "Slow after", min: 0, max: 5, step: 0.1, unit: " s" },
  { key: "audio_gain_db", clip: "Audio gain (dB)", defaults: "Audio gain (dB)", min: -20, max: 10, step: 0.5, unit: " dB" },
];
const byKey = Object.fromEntries(NUMBERS.map((n) => [n.key, n]));

export const APPLY_KEYS = ["x2", "y2", "x3", "y3", "slow_mo", "show_label", "audio_gain_db"];

const fmtValue = (v) => (typeof v === "boolean" ? (v ? "on" : "off") : v === undefined ? "?" : fmtNumber(v));

let uid = 0;
const nextId = (stem) => `${stem}-${++uid}`;

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "class") e.className = v;
    else if (k === "dataset") Object.assign(e.dataset, v);
    else if (k in e) e[k] = v;
    else e.setAttribute(k, v);
  }
  e.append(...children);
  return e;
}

// Text fields whose text the user has typed and not yet finished.
const typing = new WeakSet();

// Calls `done` when the user is done with what they typed in `input`:
// Enter, or leaving the box. Until then the text is theirs: a rebuild of
// the form carries it into the new box (keepFocus), which finishes it in
// turn, and the box it came from stores nothing as it goes.
function whenDone(input, done) {
  let settled = input.value;
  const finish = () => {
    if (!typing.delete(input) || input.value === settled) return;
    done();
    settled = input.value;
  };
  input.addEventListener("input", () => typing.add(input));
  input.addEventListener("change", finish);
  input.addEventListener("blur", finish);
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") finish();
  });
}

// A typed number box: "." and "," both mark decimals. Text that is not a
// number in range is refused where it was typed: the box says why (and
// the status line too, through `refuse`) and goes back to the stored value.
function decimalBox(id, value, show, focusKey, check, commit, refuse) {
  const box = el("input", {
    type: "text",
    inputMode: "decimal",
    autocomplete: "off",
    spellcheck: false,
    id,
    value: show(value),
    dataset: { focusKey },
  });
  whenDone(box, () => {
    const typed = box.value;
    const v = parseDecimal(typed);
    const problem = check(typed, v);
    if (problem) {
      box.value = show(value);
      box.setAttribute("aria-invalid", "true");
      box.title = problem;
      box.closest(".number-field")?.querySelector(".field-error")?.replaceChildren(problem);
      refuse(problem);
      return;
    }
    box.removeAttribute("aria-invalid");
    box.title = "";
    box.closest(".number-field")?.querySelector(".field-error")?.replaceChildren();
    box.value = show(v);
    commit(v);
  });
  return box;
}

// Slider and number box kept in step; `commit` fires once per finished
// change (slider release, Enter or leaving the box), never during a drag.
function numberField(field, value, focusKey, commit, refuse) {
  const round3 = (v) => Math.round(v * 1000) / 1000;
  const wrap = el("div", { class: "number-field" });
  const range = el("input", {
    type: "range",
    min: String(field.min),
    max: String(field.max),
    step: String(field.step),
    value: String(value),
    tabIndex: -1,
  });
  range.setAttribute("aria-hidden", "true");
  const box = decimalBox(
    nextId(field.key),
    value,
    (v) => fmtNumber(round3(Number(v))),
    focusKey,
    (typed, v) => numberProblem(typed, v, field),
    (v) => {
      range.value = String(v);
      commit(round3(v));
    },
    refuse,
  );
  range.addEventListener("input", () => {
    box.value = fmtNumber(Number(range.value));
  });
  range.addEventListener("change", () => commit(round3(Number(range.value))));
  wrap.append(range, box, el("div", { class: "field-error", role: "alert" }));
  return { wrap, input: box };
}

// A two-column card; `override` true/false marks the label, undefined leaves it plain.
class Form {
  constructor() {
    this.card = el("div", { class: "card form" });
  }

  add(label, control, inputEl, override) {
    const lab = el("label", { class: "muted", htmlFor: inputEl.id }, label + (override === true ? " *" : ""));
    if (override !== undefined) lab.title = override ? "Per-clip override" : "Inherits default";
    this.card.append(lab, control);
    return control;
  }

  addFull(node) {
    node.classList.add("full");
    this.card.append(node);
    return node;
  }
}

function checkbox(text, checked, focusKey, onChange) {
  const id = nextId("cb");
  const input = el("input", { type: "checkbox", id, checked: !!checked, dataset: { focusKey } });
  input.addEventListener("change", () => onChange(input.checked));
  const wrap = el("div", { class: "check" }, input, el("label", { htmlFor: id }, text));
  return { wrap, input };
}

function textField(value, placeholder, focusKey, onCommit) {
  const input = el("input", {
    type: "text",
    id: nextId("tx"),
    value: value ?? "",
    placeholder,
    dataset: { focusKey },
    autocomplete: "off",
    spellcheck: false,
  });
  whenDone(input, () => onCommit(input.value));
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") input.blur();
  });
  return input;
}

// Keeps keyboard focus on the same control across a rebuild of its form.
// The form is rebuilt whenever an answer of the service arrives, which may
// be the answer to an earlier edit while the user is already in a box: when
// the form shows the same subject again, the box keeps its selection and
// any text typed but not finished, so typing goes on as if nothing happened.
function keepFocus(box, build, sameSubject) {
  const active = document.activeElement;
  const key = active && box.contains(active) ? active.dataset.focusKey : null;
  const text = key && sameSubject && active.type === "text" ? active : null;
  const kept = text && {
    value: text.value,
    typed: typing.delete(text),
    start: text.selectionStart,
    end: text.selectionEnd,
    direction: text.selectionDirection,
  };
  build();
  const next = key ? box.querySelector(`[data-focus-key="${CSS.escape(key)}"]`) : null;
  next?.focus();
  if (!kept || next?.type !== "text") return;
  if (kept.typed) {
    next.value = kept.value;
    typing.add(next);
  }
  next.setSelectionRange(kept.start, kept.end, kept.direction);
}

export class ParamsPanel {
  constructor(clipBox, defaultsBox, handlers) {
    this.clipBox = clipBox;
    this.defaultsBox = defaultsBox;
    this.h = handlers;
    this.showClip(null);
  }

  showClip(clip) {
    const name = clip?.filename ?? null;
    const same = name !== null && name === this.shownClip;
    this.shownClip = name;
    keepFocus(this.clipBox, () => this._buildClip(clip), same);
  }

  showDefaults(d) {
    this.defaults = d;
    keepFocus(this.defaultsBox, () => this._buildDefaults(d), true);
  }

  _buildClip(clip) {
    if (!clip) {
      this.clipBox.replaceChildren(el("p", { class: "muted" }, "Select a clip…"));
      return;
    }
    const name = clip.filename;
    const st = clip.state || {};
    const m = clip.merged || {};
    const f = new Form();
    f.addFull(el("div", { class: "clip-name" }, name));
    if (clip.error) f.addFull(el("div", { class: "error-text" }, `Cannot read this clip: ${clip.error}`));
    const pois = (Array.isArray(st.pois) ? [...st.pois] : []).sort((a, b) => a - b);
    f.addFull(el("div", { class: "pois-title" }, `POIs (${pois.length})`));
    if (pois.length === 0) {
      f.addFull(el("div", { class: "muted hint" }, "no POIs — press [ to add one at the playhead"));
    } else {
      const list = el("ol", { class: "poi-list" });
      pois.forEach((t, i) => list.append(this._poiRow(i, t)));
      f.addFull(list);
    }
    if (!m || m.x2 === undefined) {
      this.clipBox.replaceChildren(f.card);
      return;
    }
    const patch = (key) => (v) => this.h.onClipPatch(name, { [key]: v });
    const overridden = (key) => st[key] !== null && st[key] !== undefined;
    // An overridden value gets a button that hands it back to the game's
    // default (the override becomes null).
    const withReset = (key, control, label) => {
      if (!overridden(key)) return control;
      const reset = el(
        "button",
        {
          type: "button",
          class: "reset",
          title: `Back to the game default (${fmtValue(d?.[key])})`,
          "aria-label": `Reset ${label} to the game default`,
          dataset: { reset: key },
        },
        "↺",
      );
      reset.addEventListener("click", () => this.h.onClipPatch(name, { [key]: null }));
      return el("div", { class: "with-reset" }, control, reset);
    };
    const d = this.defaults;
    const num = (key) => {
      const field = byKey[key];
      const { wrap, input } = numberField(field, m[key], `clip-${key}`, patch(key), this.h.onError);
      f.add(field.clip, withReset(key, wrap, field.clip), input, overridden(key));
    };
    num("x2");
    num("y2");
    const slow = checkbox("add 0.5× slow replay per POI", m.slow_mo, "clip-slow_mo", patch("slow_mo"));
    f.add("Replay + slow-mo", withReset("slow_mo", slow.wrap, "Replay + slow-mo"), slow.input, overridden("slow_mo"));
    num("x3");
    num("y3");
    const label = checkbox("overlay the scene-number label", m.show_label, "clip-show_label", patch("show_label"));
    f.add("Scene label", withReset("show_label", label.wrap, "Scene label"), label.input, overridden("show_label"));
    num("audio_gain_db");
    const override = textField(st.label_override, "e.g. Block by Player", "clip-label_override", (v) => {
      const t = v.trim();
      this.h.onClipPatch(name, { label_override: t === "" ? null : t });
    });
    f.add("Label override", override, override);
    const values = Object.fromEntries(APPLY_KEYS.map((k) => [k, m[k]]));
    const apply = el(
      "button",
      {
        type: "button",
        class: "primary",
        title:
          "Sets before/after, slow-mo, label and audio gain to this clip's values for every clip (POIs and label overrides untouched)",
      },
      "Apply these settings to all scenes",
    );
    apply.addEventListener("click", () => this._confirmApply(values));
    f.addFull(apply);
    this.clipBox.replaceChildren(f.card);
  }

  _poiRow(i, t) {
    const li = el("li", { class: "poi-row", title: "Jump to this POI" });
    const jump = el(
      "button",
      { type: "button", class: "poi-jump", "aria-label": `Jump to POI ${i + 1} at ${t.toFixed(3)} s` },
      el("span", { class: "poi-num" }, String(i + 1)),
      el("span", { class: "poi-time" }, `${t.toFixed(3)} s`),
    );
    jump.addEventListener("click", () => this.h.onSeek(t));
    const remove = el(
      "button",
      { type: "button", class: "poi-remove", title: "Remove this POI", "aria-label": `Remove POI ${i + 1}` },
      "×",
    );
    remove.addEventListener("click", () => this.h.onRemovePoi(i));
    li.append(jump, remove);
    return li;
  }

  async _confirmApply(v) {
    const pad = (s) => s.padEnd(19, " ");
    const onOff = (b) => (b ? "on" : "off");
    const text = [
      `${pad("Before / After POI")}: ${fmtNumber(v.x2)}s / ${fmtNumber(v.y2)}s`,
      `${pad("Slow before / after")}: ${fmtNumber(v.x3)}s / ${fmtNumber(v.y3)}s`,
      `${pad("Replay + slow-mo")}: ${onOff(v.slow_mo)}`,
      `${pad("Scene label")}: ${onOff(v.show_label)}`,
      `${pad("Audio gain")}: ${fmtNumber(v.audio_gain_db)} dB`,
      "",
      "Per-clip overrides for these fields will be cleared. POIs and label overrides are untouched.",
    ].join("\n");
    if (await this.h.confirm("Apply to all clips?", text)) this.h.onApplyAll(v);
  }

  _buildDefaults(d) {
    if (!d) {
      this.defaultsBox.replaceChildren();
      return;
    }
    const f = new Form();
    const patch = (key) => (v) => this.h.onDefaultsPatch({ [key]: v });
    for (const field of NUMBERS) {
      const { wrap, input } = numberField(field, d[field.key], `def-${field.key}`, patch(field.key), this.h.onError);
      f.add(field.defaults, wrap, input);
    }
    const slow = checkbox("Default on", d.slow_mo, "def-slow_mo", patch("slow_mo"));
    f.add("Slow-mo", slow.wrap, slow.input);
    const label = checkbox("Default on", d.show_label, "def-show_label", patch("show_label"));
    f.add("Scene label", label.wrap, label.input);
    const tmpl = textField(d.label_template, "Scene {n}", "def-label_template", patch("label_template"));
    f.add("Label template", tmpl, tmpl);
    const fps = decimalBox(
      nextId("fps"),
      Math.trunc(Number(d.output_fps) || 0),
      (v) => String(v),
      "def-output_fps",
      (typed, v) => numberProblem(typed, v, { min: 24, max: 120, integer: true, unit: " fps" }),
      (v) => this.h.onDefaultsPatch({ output_fps: v }),
      this.h.onError,
    );
    const fpsWrap = el("div", { class: "number-field" }, fps, el("div", { class: "field-error", role: "alert" }));
    f.add("Output fps", fpsWrap, fps);
    const game = textField(d.game_name, "e.g. Home Gym May 15", "def-game_name", patch("game_name"));
    game.title = "Prefix for the output folder and file names under .output/";
    f.add("Game name", game, game);
    this.defaultsBox.replaceChildren(f.card);
  }
}
