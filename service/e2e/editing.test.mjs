// Pure helpers of the browser editor: frame stepping, POI insertion,
// windows, time formats and the render step text.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  stepTarget,
  addPoi,
  trimWindow,
  slowWindows,
  fmtTime,
  fmtClock,
  stepText,
  reusedText,
  leftOutText,
  reelDoneText,
  chaptersText,
  remainingSeconds,
  parseDecimal,
  numberProblem,
  frameIndex,
  presentedFrameIndex,
  frameMiddle,
  clipDetails,
  proxyLine,
  detailText,
  toWholeMs,
} from "../static/editing.js";

const near = (a, b) => assert.ok(Math.abs(a - b) < 1e-9, `${a} != ${b}`);

test("stepping lands mid-frame, clamps to the clip and never skips a frame", () => {
  near(stepTarget(0, 1, 30, 10), 1 / 30 + 1 / 60);
  near(stepTarget(0, -1, 30, 10), 1 / 60);
  near(stepTarget(9.99, 1, 30, 10), 299 / 30 + 1 / 60);
  near(stepTarget(0, 500, 30, 10), 299 / 30 + 1 / 60);
  near(stepTarget(0, 1, 30, 0.01), 1 / 60);
  near(stepTarget(0, -10, 30, 10), 1 / 60);
  // Walking forward one frame at a time through whole-millisecond seeks
  // visits every frame in turn (30 and 29.97 fps).
  for (const fps of [30, 30000 / 1001, 60]) {
    let t = 0.001;
    for (let i = 1; i <= 120; i++) {
      t = toWholeMs(stepTarget(t, 1, fps, 10));
      assert.equal(Math.floor(t * fps), i, `fps ${fps}, step ${i} at ${t}`);
    }
    for (let i = 119; i >= 0; i--) {
      t = toWholeMs(stepTarget(t, -1, fps, 10));
      assert.equal(Math.floor(t * fps), i, `fps ${fps}, back to ${i} at ${t}`);
    }
  }
});

test("adding a POI rounds to milliseconds, sorts and refuses near duplicates", () => {
  const cases = [
    [[1.0], 1.04, null],
    [[1.0], 0.951, null],
    [[1.0], 0.95, [0.95, 1.0]],
    [[1.0], 1.2, [1.0, 1.2]],
    [[1.0], 0.5, [0.5, 1.0]],
    [[], 1.23456, [1.235]],
    [undefined, 2, [2]],
  ];
  for (const [pois, t, want] of cases) assert.deepEqual(addPoi(pois, t), want, `add ${t} to ${pois}`);
  const list = [3.0];
  addPoi(list, 1.0);
  assert.deepEqual(list, [3.0], "the given list is not modified");
});

test("trim and slow-motion windows follow the merged values", () => {
  const m = { pois: [12.0, 4.0], x2: 10, y2: 5, x3: 1, y3: 1, slow_mo: true };
  assert.deepEqual(trimWindow(m, 20), [0, 17]);
  assert.deepEqual(trimWindow({ ...m, pois: [] }, 20), [0, 20]);
  assert.deepEqual(slowWindows(m, 20), [
    [3, 5],
    [11, 13],
  ]);
  assert.deepEqual(slowWindows({ ...m, slow_mo: false }, 20), []);
  assert.deepEqual(slowWindows({ ...m, pois: [19.5] }, 20), [[18.5, 20]]);
});

test("time texts", () => {
  const times = [
    [0, "0:00.000"],
    [75.5, "1:15.500"],
    [-2.25, "-0:02.250"],
    [59.5, "0:59.500"],
    [3600, "60:00.000"],
    [59.9999, "1:00.000"],
  ];
  for (const [t, want] of times) assert.equal(fmtTime(t), want, `fmtTime(${t})`);
  const clocks = [
    [0, "0:00"],
    [59.4, "0:59"],
    [59.6, "1:00"],
    [2.5, "0:02"],
    [3725, "1:02:05"],
    [-1, "—"],
    [undefined, "—"],
    [NaN, "—"],
  ];
  for (const [s, want] of clocks) assert.equal(fmtClock(s), want, `fmtClock(${s})`);
});

test("render step text and estimate come from the engine's figures", () => {
  const reel = { kind: "reel", total_steps: 4, status: "running", cancel_requested: false };
  assert.equal(stepText({ ...reel, step: 0, doing: "scene 1 / 3" }), "scene 1 / 3");
  assert.equal(stepText({ ...reel, step: 1, doing: "scenes 2, 3 / 3" }), "scenes 2, 3 / 3");
  assert.equal(stepText({ ...reel, step: 3, doing: "joining the scenes" }), "joining the scenes");
  assert.equal(stepText({ ...reel, step: 0, doing: "" }), "starting");
  assert.equal(stepText({ ...reel, step: 1, doing: "scene 2 / 3", cancel_requested: true }), "cancelling…");
  assert.equal(stepText({ ...reel, step: 4, status: "done", doing: "" }), "done");
  assert.equal(stepText({ kind: "scene", total_steps: 1, step: 0, status: "error" }), "error");
  assert.equal(remainingSeconds({ status: "running", remaining: 12.5 }), 12.5);
  assert.equal(remainingSeconds({ status: "running", remaining: null }), null);
  assert.equal(remainingSeconds({ status: "running" }), null);
  assert.equal(remainingSeconds({ status: "done", remaining: 3 }), null);
});

test("a reel's record says what was reused, left out and where its chapters start", () => {
  assert.equal(reusedText({ reused: 4 }), " · 4 reused");
  assert.equal(reusedText({ reused: 0 }), "");
  assert.equal(reusedText({}), "");
  assert.equal(reelDoneText({ left_out: [] }), "Reel done.");
  assert.equal(reelDoneText({}), "Reel done.");
  assert.equal(
    reelDoneText({ left_out: [{ file: "rally_07.mp4", reason: "file missing" }] }),
    "Reel done: 1 clip left out (rally_07.mp4: file missing)",
  );
  assert.equal(
    leftOutText({ left_out: [{ file: "a.mp4", reason: "file missing" }, { file: "b.mp4", reason: "file missing" }] }),
    "2 clips left out (a.mp4: file missing, b.mp4: file missing)",
  );
  const chapters = [
    { start: 0, title: "Scene 1", time: "0:00" },
    { start: 65.5, title: "Ace", time: "1:05" },
  ];
  assert.equal(chaptersText({ chapters }), "0:00 Scene 1\n1:05 Ace\n");
  assert.equal(chaptersText({}), "");
});

test("frame of a time, of a presented frame's start, and a frame's middle", () => {
  // Times inside a frame name that frame; mid-frame times never the next one.
  assert.equal(frameIndex(4.2667, 30), 128);
  assert.equal(frameIndex(4.283, 30), 128);
  assert.equal(frameIndex(4.3, 30), 129);
  // A presented frame's start may be a hair before i / fps.
  for (const fps of [30, 30000 / 1001, 25, 60]) {
    for (let i = 0; i < 300; i += 7) {
      const start = Math.trunc((i / fps) * 1e6) / 1e6;
      assert.equal(presentedFrameIndex(start, fps), i, `fps ${fps} frame ${i} from ${start}`);
      assert.equal(frameIndex(frameMiddle(i, fps), fps), i, `fps ${fps} middle of ${i}`);
    }
  }
  assert.equal(frameMiddle(3, 30), 0.116);
});

test("clip and preview-copy lines", () => {
  const clip = (pois, duration, error) => ({ state: { pois }, duration, error });
  assert.equal(clipDetails(clip([1], 15)), "1 POI · 15.0s");
  assert.equal(clipDetails(clip([1, 2, 3], 9.25)), "3 POIs · 9.3s");
  assert.equal(clipDetails(clip([], 0.5)), "no POI · 0.5s");
  assert.equal(clipDetails(clip([], 0, "moov atom not found")), "unreadable");
  assert.equal(proxyLine({ working: true, ready: 2, total: 5, failed: 0 }).text, "Preparing fast preview 2/5");
  assert.deepEqual(proxyLine({ working: false, ready: 3, total: 5, failed: 2, error: "boom" }), {
    text: "2 clips without a fast preview",
    title: "boom",
  });
  assert.equal(proxyLine({ working: false, ready: 4, total: 5, failed: 1, error: null }).text, "1 clip without a fast preview");
  assert.equal(proxyLine({ working: false, ready: 5, total: 5, failed: 0 }).text, "Fast preview ready");
  assert.equal(proxyLine({ working: false, ready: 0, total: 0, failed: 0 }).text, "");
});

test("error details: a message, a list of problems, or the fallback", () => {
  assert.equal(detailText("No POIs set on this clip", "x"), "No POIs set on this clip");
  assert.equal(
    detailText([{ loc: ["body", "order"], msg: "field required" }, "pois: not a list"], "x"),
    "body.order: field required; pois: not a list",
  );
  assert.equal(detailText(undefined, "404 Not Found"), "404 Not Found");
  assert.equal(detailText([], "422"), "422");
});

test("typed numbers: '.' and ',' both mark decimals, never thousands; the rest is refused with its reason", () => {
  for (const [text, want] of [
    ["1,5", 1.5],
    ["1.5", 1.5],
    ["0,75", 0.75],
    [" 25 ", 25],
    ["-2,5", -2.5],
    ["\u22122.5", -2.5],
    [",5", 0.5],
    ["3.", 3],
    ["1,000", 1],
    ["", null],
    ["abc", null],
    ["1.2.3", null],
    ["1,5,0", null],
    ["1e3", null],
    ["2 5", null],
  ]) {
    assert.equal(parseDecimal(text), want, `parseDecimal(${JSON.stringify(text)})`);
  }
  const field = { min: 0, max: 5, unit: " s" };
  assert.equal(numberProblem("2,5", 2.5, field), "");
  assert.equal(numberProblem("25", 25, field), "25.0 is out of range: type a number from 0.0 to 5.0 s.");
  assert.equal(numberProblem("x", null, field), '"x" is not a number: type one from 0.0 to 5.0 s.');
  assert.equal(numberProblem("30,5", 30.5, { min: 24, max: 120, integer: true, unit: " fps" }), "Type a whole number from 24 to 120 fps.");
});
