// The browser editor end to end: the real skarvel-video serves a small games
// library of generated clips, and headless Chromium drives the picker and the
// editor the way a user would. Every edit is checked in the service's API.
import { describe, test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const BIN = process.env.SKARVEL_VIDEO_BIN;
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const READY_GAME = "game_20260919_1800";
const SYNCING_GAME = "game_20260920_0900";
const CLIP_A = "rally_180501.mp4";
const CLIP_B = "rally_180733.mp4";

let tmp;
const services = [];
let base;
let context;
let page;
const pageErrors = [];

function makeClip(file, seconds) {
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", `testsrc2=size=160x120:rate=30:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-shortest", file,
  ]);
}

function makeLibrary(root) {
  const ready = path.join(root, READY_GAME);
  const syncing = path.join(root, SYNCING_GAME);
  fs.mkdirSync(ready, { recursive: true });
  fs.mkdirSync(syncing, { recursive: true });
  makeClip(path.join(ready, CLIP_A), 2);
  makeClip(path.join(ready, CLIP_B), 3);
  fs.copyFileSync(path.join(ready, CLIP_A), path.join(syncing, CLIP_A));
  fs.writeFileSync(
    path.join(ready, "game.json"),
    JSON.stringify({ game: { title: "Harbour Cup Final", team: "Harbour", opponent: "Ridge", venue: "North Hall" } }),
  );
  fs.writeFileSync(path.join(syncing, ".sync.json"), JSON.stringify({ version: 1, state: "partial", expected_clips: 12 }));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts skarvel-video on a free loopback port and polls until `probe`
// answers, failing early with its output when it exits.
async function startService(args, probe, { host = "127.0.0.1", headers = {} } = {}) {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const proc = spawn(BIN, [...args, "--host", host, "--port", String(port)], {
    env: { ...process.env, HOME: tmp, XDG_CACHE_HOME: path.join(tmp, "cache"), SKARVEL_VIDEO_PASSWORD: "" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const svc = { proc, url, port, log: "" };
  const keep = (chunk) => {
    svc.log = (svc.log + chunk).slice(-20_000);
  };
  proc.stdout.on("data", keep);
  proc.stderr.on("data", keep);
  services.push(svc);
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null || proc.signalCode !== null) {
      throw new Error(`skarvel-video exited (${proc.exitCode ?? proc.signalCode}):\n${svc.log}`);
    }
    try {
      if ((await fetch(url + probe, { headers })).ok) return svc;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`skarvel-video did not answer within 30 s:\n${svc.log}`);
}

async function stopService(svc) {
  const { proc } = svc;
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const gone = new Promise((r) => proc.once("exit", r));
  proc.kill("SIGTERM");
  const timer = setTimeout(() => proc.kill("SIGKILL"), 5000);
  await gone;
  clearTimeout(timer);
}

async function getJson(p) {
  const res = await fetch(base + p);
  assert.equal(res.status, 200, `GET ${p}`);
  return res.json();
}

async function eventually(fn, what, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`${what} did not happen within ${timeoutMs} ms (last: ${JSON.stringify(last)})`);
}

async function storedClip(name) {
  const { clips } = await getJson("/api/clips");
  return clips.find((c) => c.filename === name);
}

before(async () => {
  assert.ok(BIN, "SKARVEL_VIDEO_BIN must name the built skarvel-video");
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "skarvel-e2e-"));
  const lib = path.join(tmp, "games");
  makeLibrary(lib);
  base = (await startService(["--library", lib], "/library/api/state")).url;

  context = await chromium.launchPersistentContext(path.join(tmp, "chromium-profile"), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1440, height: 900 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (err) => pageErrors.push(err.message));
});

after(async () => {
  await context?.close();
  for (const svc of services) await stopService(svc);
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

describe("browser editor in library mode", () => {
  test("the picker lists games newest first and shows the service's refusals", async () => {
    await page.goto(`${base}/`);
    await page.waitForURL(`${base}/library`);
    await page.waitForSelector(".card");
    const titles = await page.locator(".card .title").allTextContents();
    assert.deepEqual(titles, [SYNCING_GAME, "Harbour Cup Final"]);
    assert.equal(await page.locator(".card .badge").first().textContent(), "Syncing 1/12");
    const cover = page.locator(".card", { hasText: "Harbour Cup Final" }).locator("img.cover");
    await eventually(() => cover.evaluate((img) => img.complete && img.naturalWidth > 0), "the cover shown");

    await page.locator(".card", { hasText: SYNCING_GAME }).click();
    const notice = page.locator("#notice-text");
    await notice.waitFor();
    assert.equal(
      await notice.textContent(),
      "This game is still being copied from the phone (1 of 12 clips). Plug the phone back in to finish, then open it.",
    );

    await page.fill("#search", "north hall");
    assert.deepEqual(await page.locator(".card .title").allTextContents(), ["Harbour Cup Final"]);
    await page.fill("#search", "nothing like this");
    assert.equal(await page.locator("#message").textContent(), "No game matches the search.");
    await page.fill("#search", "");
  });

  test("opening a ready game shows its clips in the editor with a way back", async () => {
    await page.locator(".card", { hasText: "Harbour Cup Final" }).click();
    await page.waitForURL(`${base}/`);
    await page.waitForSelector("li.clip");
    assert.deepEqual(await page.locator("li.clip .name").allTextContents(), [CLIP_A, CLIP_B]);
    assert.equal(await page.locator("#game-title").textContent(), "Harbour Cup Final");
    assert.ok(await page.locator("#back").isVisible(), "the way back to the picker is offered");
    const state = await getJson("/library/api/state");
    assert.equal(state.open, READY_GAME);
  });

  test("[ adds a POI at the frame shown and the service stores it at once", async () => {
    const before = await storedClip(CLIP_B);
    await page.locator("li.clip", { hasText: CLIP_B }).click();
    await page.locator("#clip-box .clip-name", { hasText: CLIP_B }).waitFor();
    // The clip is loaded paused on its first frame (1 ms in) before any step.
    await page.waitForFunction(() => {
      const v = document.getElementById("video");
      return v.readyState >= 2 && !v.seeking && v.currentTime > 0 && v.src.includes("rally_180733");
    });
    for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowRight");
    const t = await page.evaluate(() => document.getElementById("video").currentTime);
    assert.ok(Math.abs(t - 0.116) < 1e-6, `three frame steps at 30 fps end mid-frame 3, at ${t}`);
    // The user presses [ once the frame is on screen.
    await page.locator("#frame", { hasText: "frame 3 @" }).waitFor();

    await page.keyboard.press("[");
    const after = await eventually(async () => {
      const c = await storedClip(CLIP_B);
      return c.state.pois.includes(0.116) ? c : null;
    }, "the new POI reaching clips.json");
    assert.deepEqual(after.state.pois, [...before.state.pois, 0.116].sort((a, b) => a - b));
    const n = after.state.pois.length;
    await page.locator("li.clip.selected .details", { hasText: n === 1 ? "1 POI ·" : `${n} POIs ·` }).waitFor();
    await page.locator("#clip-box .pois-title", { hasText: `POIs (${n})` }).waitFor();

    // The same frame again is refused on screen and stores nothing.
    await page.keyboard.press("[");
    await page.locator("#badge", { hasText: "POI already here" }).waitFor();
    assert.deepEqual((await storedClip(CLIP_B)).state.pois, after.state.pois);
  });

  test("including and reordering clips is stored at once", async () => {
    await page.locator("li.clip", { hasText: CLIP_A }).locator("input[type=checkbox]").uncheck();
    await eventually(async () => (await storedClip(CLIP_A)).state.enabled === false, "excluding a clip");
    await page.locator("li.clip.excluded", { hasText: CLIP_A }).waitFor();
    await page.locator("li.clip", { hasText: CLIP_B }).dragTo(page.locator("li.clip", { hasText: CLIP_A }), {
      targetPosition: { x: 20, y: 5 },
    });
    await eventually(async () => {
      const { clips } = await getJson("/api/clips");
      return clips.map((c) => c.filename).join() === [CLIP_B, CLIP_A].join();
    }, "the new order reaching clips.json");
    // The list is redrawn from the service's answer once the reorder is stored.
    await eventually(
      async () => (await page.locator("li.clip .name").allTextContents()).join() === [CLIP_B, CLIP_A].join(),
      "the list showing the stored order",
    );
    // An excluded clip carries no scene number.
    assert.deepEqual(await page.locator("li.clip .pos").allTextContents(), ["#1", ""]);
    assert.ok(await page.locator("li.clip", { hasText: CLIP_B }).evaluate((li) => li.classList.contains("selected")));
    await page.locator("li.clip", { hasText: CLIP_A }).locator("input[type=checkbox]").check();
    await eventually(async () => (await storedClip(CLIP_A)).state.enabled === true, "including the clip again");
    await page.locator("li.clip .pos", { hasText: "#2" }).waitFor();
  });

  test("downloading a clip saves what the service sends, under its name", async () => {
    // POIs at 0.116 s and 2.0 s keep the whole 3 s clip, so it comes whole.
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#download")]);
    assert.equal(download.suggestedFilename(), CLIP_B);
    const file = await download.path();
    assert.equal(fs.statSync(file).size, fs.statSync(path.join(tmp, "games", READY_GAME, CLIP_B)).size);
    await page.locator("#status", { hasText: `Saved ${CLIP_B} (3.0 s)` }).waitFor();
  });

  test("a scene preview renders with live progress and reports its end", async () => {
    await page.click("#preview");
    const dialog = page.locator("#render-dialog");
    await dialog.waitFor();
    assert.match(await dialog.locator(".title").textContent(), new RegExp(`Preview ${CLIP_B}|Preview ready`));
    await dialog.locator(".title", { hasText: "Preview ready" }).waitFor({ timeout: 180_000 });
    assert.notEqual((await dialog.locator(".sub").textContent()).trim(), "", "the output path is shown");
    assert.equal(await dialog.locator(".keeps-going").isVisible(), false, "no 'keeps going' once it has ended");
    assert.equal(await page.locator("#status").textContent(), "Preview done.");
    assert.equal(await page.locator("#job-indicator").isVisible(), false);
    assert.deepEqual((await getJson("/api/jobs/active")).jobs, []);

    // The finished preview plays from the job's own output, in byte ranges.
    await dialog.locator("[data-act=play]").click();
    const player = page.locator("#reel-dialog");
    await player.waitFor();
    const src = await player.locator("video").getAttribute("src");
    assert.match(src, /^\/job-output\//);
    await page.waitForFunction(() => document.querySelector("#reel-dialog video").readyState >= 2);
    const part = await fetch(base + src, { headers: { Range: "bytes=0-99" } });
    assert.equal(part.status, 206);
    assert.equal((await part.arrayBuffer()).byteLength, 100);
    assert.equal((await fetch(`${base}/job-output/no-such-job`)).status, 404);
    await player.locator("[data-act=close]").click();
    assert.deepEqual(pageErrors, [], "no script errors in the page");
  });
});

describe("browser editor of one game folder", () => {
  test("the editor opens at / and offers no way to a games picker", async () => {
    const game = path.join(tmp, "single", "match");
    fs.mkdirSync(game, { recursive: true });
    fs.copyFileSync(path.join(tmp, "games", READY_GAME, CLIP_A), path.join(game, CLIP_A));
    fs.writeFileSync(path.join(game, "broken.mp4"), "not a video");
    const svc = await startService([game], "/api/clips");
    const res = await fetch(`${svc.url}/library/api/state`);
    assert.equal(res.status, 404, "single-game mode has no library state");
    const single = await context.newPage();
    single.on("pageerror", (err) => pageErrors.push(err.message));
    await single.goto(`${svc.url}/`);
    await single.locator("li.clip").nth(1).waitFor();
    assert.deepEqual(await single.locator("li.clip .name").allTextContents(), ["broken.mp4", CLIP_A]);
    assert.equal(await single.locator("#back").isVisible(), false);

    // A clip that cannot be read is listed as such, shows why, and steps
    // without a length instead of breaking the page.
    const broken = single.locator("li.clip", { hasText: "broken.mp4" });
    assert.equal(await broken.locator(".details").textContent(), "unreadable");
    await single.locator("#clip-box .clip-name", { hasText: "broken.mp4" }).waitFor();
    await single.locator("#clip-box .error-text").waitFor();
    await single.keyboard.press("ArrowRight");
    assert.equal(await single.locator("#time").textContent(), "0:00.016 / 0:00.000");

    await single.locator("li.clip", { hasText: CLIP_A }).click();
    await single.locator("#clip-box .clip-name", { hasText: CLIP_A }).waitFor();
    await single.waitForFunction(() => document.getElementById("video").readyState >= 2);
    await single.close();
    await stopService(svc);
    assert.deepEqual(pageErrors, [], "no script errors in the page");
  });
});

describe("a reel in the browser editor", () => {
  test("its progress is a progress bar, and when done it names what it left out and lists its chapters", async () => {
    const game = path.join(tmp, "single", "reel");
    fs.mkdirSync(game, { recursive: true });
    fs.copyFileSync(path.join(tmp, "games", READY_GAME, CLIP_A), path.join(game, CLIP_A));
    fs.copyFileSync(path.join(tmp, "games", READY_GAME, CLIP_B), path.join(game, CLIP_B));
    fs.writeFileSync(
      path.join(game, "clips.json"),
      JSON.stringify({
        version: 2,
        defaults: { x2: 0.5, y2: 0.5, x3: 0.3, y3: 0.3, output_fps: 30, label_template: "Rally {n:02d}" },
        clips: [
          { filename: CLIP_A, pois: [1.0], order: 1 },
          { filename: "rally_07.mp4", pois: [1.0], order: 2 },
          { filename: CLIP_B, pois: [], order: 3 },
        ],
      }),
    );
    const svc = await startService([game], "/api/clips");
    const reel = await context.newPage();
    reel.on("pageerror", (err) => pageErrors.push(err.message));
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: svc.url });
    await reel.goto(`${svc.url}/`);
    await reel.locator("li.clip", { hasText: CLIP_A }).waitFor();

    // Every step and estimate text the dialog shows is kept.
    await reel.evaluate(() => {
      window.seenSteps = [];
      const step = document.querySelector("#render-dialog [data-v=step]");
      new MutationObserver(() => window.seenSteps.push(step.textContent)).observe(step, { childList: true, characterData: true, subtree: true });
    });
    await reel.click("#build-reel");
    const dialog = reel.locator("#render-dialog");
    await dialog.waitFor();
    const leftOut = "2 clips left out (rally_07.mp4: file missing, rally_180733.mp4: no POIs)";
    // The clips left out are named as the reel starts, not only at its end.
    assert.equal(await reel.locator("#status").textContent(), `Render started: ${leftOut}.`);
    assert.equal(await dialog.locator(".left-out").textContent(), leftOut);
    // While it runs, the header shows a progress bar with its value.
    const bar = reel.locator("#job-indicator [role=progressbar]");
    const running = await reel.waitForFunction(() => {
      const el = document.querySelector("#job-indicator [role=progressbar]");
      return el && !document.getElementById("job-indicator").hidden && el.getAttribute("aria-valuenow");
    });
    const now = Number(await running.jsonValue());
    assert.ok(now >= 0 && now <= 100, `aria-valuenow ${now}`);
    assert.equal(await bar.getAttribute("aria-valuemin"), "0");
    assert.equal(await bar.getAttribute("aria-valuemax"), "100");
    assert.doesNotMatch(await reel.locator("#job-indicator").textContent(), /starting/);

    await reel.locator("#status", { hasText: "Reel done" }).waitFor({ timeout: 180_000 });
    assert.equal(await reel.locator("#status").textContent(), `Reel done: ${leftOut}`);
    await dialog.locator(".title", { hasText: "Reel ready" }).waitFor();
    assert.equal(await dialog.locator(".left-out").textContent(), leftOut);
    // The step names what the engine was making, never a scene count of its own.
    const steps = (await reel.evaluate(() => window.seenSteps)).filter((t) => t !== "—");
    assert.ok(steps.length > 0, "a step was shown");
    for (const text of steps) assert.match(text, /^(starting|scene 1 \/ 1|joining the scenes|done)( · \d+ reused)?$/);
    assert.equal(await dialog.locator(".chapter-list").textContent(), "0:00 Rally 01\n");
    await dialog.locator("[data-act=copy-chapters]").click();
    await dialog.locator("[data-act=copy-chapters]", { hasText: "Chapters copied" }).waitFor();
    assert.equal(await reel.evaluate(() => navigator.clipboard.readText()), "0:00 Rally 01\n");
    // Playing a reel whose file went away says so.
    fs.rmSync(path.join(game, ".output"), { recursive: true, force: true });
    await dialog.locator("[data-act=play]").click();
    await reel.locator("#status", { hasText: "Cannot play the reel" }).waitFor();
    await reel.close();
    await stopService(svc);
    assert.deepEqual(pageErrors, [], "no script errors in the page");
  });
});

// One busy loop per core, as a render beside the editor would make; the
// caller kills them.
function busyCores() {
  return Array.from({ length: os.availableParallelism() }, () =>
    spawn("python3", ["-c", "while True: pass"], { stdio: "ignore" }),
  );
}

// A clip whose frame n is a flat grey of level 8 + 4 n: the frame on screen
// can be read back from the picture itself.
function makeGreyClip(file) {
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", "color=black:s=160x120:r=30:d=2,format=gray,geq=lum='8+4*N'",
    "-c:v", "libx264", "-preset", "ultrafast", "-crf", "10", "-pix_fmt", "yuv420p", file,
  ]);
}

// Number of the frame the player shows, from its grey level.
function shownFrame(p) {
  return p.evaluate(() => {
    const v = document.getElementById("video");
    const c = document.createElement("canvas");
    c.width = 16;
    c.height = 12;
    const g = c.getContext("2d", { willReadFrequently: true });
    g.drawImage(v, 0, 0, 16, 12);
    const px = g.getImageData(0, 0, 16, 12).data;
    let sum = 0;
    for (let i = 0; i < px.length; i += 4) sum += px[i + 1];
    return Math.round((sum / (px.length / 4) - 8) / 4);
  });
}

describe("the player shows, reads out and marks the same frame", () => {
  let svc;
  let p;
  const GREY = "grey.mp4";

  before(async () => {
    const game = path.join(tmp, "grey", "match");
    fs.mkdirSync(game, { recursive: true });
    makeGreyClip(path.join(game, GREY));
    for (const name of ["long_a.mp4", "long_b.mp4"]) makeClip(path.join(game, name), 20);
    svc = await startService([game, "--no-proxy"], "/api/clips");
    p = await context.newPage();
    p.on("pageerror", (err) => pageErrors.push(err.message));
    await p.setViewportSize({ width: 1440, height: 900 });
    await p.goto(`${svc.url}/`);
    await p.locator("#clip-box .clip-name", { hasText: GREY }).waitFor();
  });

  after(async () => {
    await p?.close();
    if (svc) await stopService(svc);
  });

  const pois = async () => {
    const { clips } = await (await fetch(`${svc.url}/api/clips`)).json();
    return clips.find((c) => c.filename === GREY).state.pois;
  };
  const settled = () =>
    p.waitForFunction(() => {
      const v = document.getElementById("video");
      return v.paused && !v.seeking && v.readyState >= 2;
    });

  test("a POI pressed right after a pause lands on the frame on screen, with both cores busy", async () => {
    const pauses = Number(process.env.SKARVEL_E2E_PAUSES || 40);
    const misses = [];
    const box = await p.locator("#ruler").boundingBox();
    // Coaches run the editor beside a render: every core is kept busy.
    const load = busyCores();
    try {
      await pauseRounds(pauses, box, misses);
    } finally {
      for (const proc of load) proc.kill("SIGKILL");
    }
    console.log(`# POI on the presented frame: ${pauses - misses.length} of ${pauses} pauses under load`);
    assert.deepEqual(misses, []);
  });

  async function pauseRounds(pauses, box, misses) {
    for (let i = 0; i < pauses; i++) {
      await p.keyboard.press("]");
      await eventually(async () => (await pois()).length === 0, "clearing the POIs");
      // From near the start, play for a different time each round.
      await p.mouse.click(box.x + 12, box.y + box.height / 2);
      await settled();
      await p.keyboard.press(" ");
      await p.waitForTimeout(150 + ((i * 137) % 900));
      await p.keyboard.press(" ");
      await p.keyboard.press("[");
      const [poi] = await eventually(async () => {
        const list = await pois();
        return list.length === 1 ? list : null;
      }, "the POI reaching clips.json");
      await settled();
      await p.waitForTimeout(100);
      const onScreen = await shownFrame(p);
      const readout = Number(/frame (\d+)/.exec(await p.locator("#frame").textContent())[1]);
      const stored = Math.floor(poi * 30 + 1e-6);
      const miss = readout !== onScreen || stored !== onScreen ? { onScreen, readout, poi, stored } : {};
      // The next step starts from the frame on screen.
      await p.keyboard.press("ArrowRight");
      await settled();
      await p.waitForTimeout(100);
      const next = await shownFrame(p);
      if (next !== Math.min(onScreen + 1, 59)) miss.afterStep = next;
      if (Object.keys(miss).length) misses.push({ round: i, onScreen, ...miss });
    }
  }

  const clipsJson = () => JSON.parse(fs.readFileSync(path.join(tmp, "grey", "match", "clips.json"), "utf8"));
  const greyRecord = () => clipsJson().clips.find((c) => c.filename === GREY);

  const field = (key) => p.locator(`#clip-box input[data-focus-key="clip-${key}"]`);
  // A failed test must not leave the keyboard in a text field for the next.
  afterEach(() => p.evaluate(() => document.activeElement?.blur()));

  test("number fields read '.' and ',' as the decimal point and refuse what they cannot store", async () => {
    for (const [key, typed, want] of [
      ["x2", "1,5", 1.5],
      ["x2", "2.5", 2.5],
      ["y3", "0,75", 0.75],
      ["y2", " 3 ", 3],
    ]) {
      await field(key).fill(typed);
      await field(key).press("Enter");
      await eventually(async () => greyRecord()[key] === want, `"${typed}" stored as ${want} in ${key}`);
      await p.locator(`#clip-box input[data-focus-key="clip-${key}"]:not([aria-invalid])`).waitFor();
    }
    for (const [key, typed, why] of [
      ["x3", "25", "25.0 is out of range: type a number from 0.0 to 5.0 s."],
      ["x2", "abc", '"abc" is not a number: type one from 0.0 to 20.0 s.'],
      ["x2", "1.2.3", '"1.2.3" is not a number: type one from 0.0 to 20.0 s.'],
      ["audio_gain_db", "-25", "-25.0 is out of range: type a number from -20.0 to 10.0 dB."],
    ]) {
      const before = fs.readFileSync(path.join(tmp, "grey", "match", "clips.json"), "utf8");
      const shown = await field(key).inputValue();
      await field(key).fill(typed);
      await field(key).press("Enter");
      const error = field(key).locator("xpath=..").locator(".field-error");
      await error.filter({ hasText: why }).waitFor();
      assert.equal(await field(key).getAttribute("aria-invalid"), "true");
      assert.equal(await p.locator("#status").textContent(), why);
      // The box keeps the stored value and nothing reaches clips.json.
      assert.equal(await field(key).inputValue(), shown);
      assert.equal(fs.readFileSync(path.join(tmp, "grey", "match", "clips.json"), "utf8"), before);
    }
  });

  // Holds back the service's answer to the next edit until the returned
  // function is called, as a slow network or a busy machine does.
  async function holdNextAnswer() {
    let release;
    const gate = new Promise((r) => (release = r));
    let answered = null;
    const handler = async (route) => {
      if (answered || route.request().method() !== "PATCH") return route.fallback();
      answered = (async () => {
        const answer = await route.fetch();
        await gate;
        await route.fulfill({ response: answer });
      })();
      await answered;
    };
    await p.route("**/api/**", handler);
    return async () => {
      release();
      await answered;
      await p.unroute("**/api/**", handler);
    };
  }

  test("text being typed in a box survives the answer to an earlier edit", async () => {
    const box = await p.locator("#ruler").boundingBox();
    const xOf = (t) => box.x + 8 + (t / 2.0) * (box.width - 16);
    // The POI reaches clips.json while its answer is held back.
    const addPoiAt = async (t, count) => {
      await p.mouse.click(xOf(t), box.y + box.height / 2);
      await settled();
      await p.keyboard.press("[");
      await eventually(async () => (await pois()).length === count, `POI ${count} reaching clips.json`);
    };
    await p.keyboard.press("]");
    await eventually(async () => (await pois()).length === 0, "clearing the POIs");

    // The user selects the box's text while the POI is on its way; typing
    // then replaces what was selected.
    let release = await holdNextAnswer();
    await addPoiAt(0.5, 1);
    await field("y2").selectText();
    await release();
    await p.locator("#clip-box .pois-title", { hasText: "POIs (1)" }).waitFor();
    await p.keyboard.type("4");
    await p.keyboard.press("Enter");
    await eventually(async () => greyRecord().y2 === 4, "4 stored in y2");

    // Half-typed text stays in the box, unstored, and typing goes on after it.
    await p.evaluate(() => document.activeElement.blur());
    release = await holdNextAnswer();
    await addPoiAt(1.2, 2);
    await field("y2").fill("1");
    await release();
    await p.locator("#clip-box .pois-title", { hasText: "POIs (2)" }).waitFor();
    await p.keyboard.type("2");
    assert.equal(await field("y2").inputValue(), "12");
    await p.keyboard.press("Enter");
    await eventually(async () => greyRecord().y2 === 12, "12 stored in y2");
    await p.evaluate(() => document.activeElement.blur());
    await p.keyboard.press("Control+z");
    await p.locator("#status", { hasText: "Undone" }).waitFor();
    assert.equal(greyRecord().y2, 4);
  });

  test("dragging a POI's flag moves that POI in one undo step; dragging elsewhere scrubs", async () => {
    await p.keyboard.press("]");
    await eventually(async () => (await pois()).length === 0, "clearing the POIs");
    const box = await p.locator("#ruler").boundingBox();
    const duration = 2.0;
    const xOf = (t) => box.x + 8 + (t / duration) * (box.width - 16);
    const tOf = (x) => ((x - box.x - 8) / (box.width - 16)) * duration;
    await p.mouse.click(xOf(0.5), box.y + box.height / 2);
    await settled();
    await p.keyboard.press("[");
    const [first] = await eventually(async () => {
      const list = await pois();
      return list.length === 1 ? list : null;
    }, "the POI reaching clips.json");
    // A user drags the flag once it is drawn: the editor knows the POI then.
    await p.locator("#clip-box .pois-title", { hasText: "POIs (1)" }).waitFor();

    // The flag's head stands above the track.
    const flagY = box.y + 6;
    const to = xOf(first + 0.6);
    await p.mouse.move(xOf(first), flagY);
    await p.mouse.down();
    await p.mouse.move((xOf(first) + to) / 2, flagY, { steps: 4 });
    await p.mouse.move(to, flagY, { steps: 4 });
    await p.mouse.up();
    const [moved] = await eventually(async () => {
      const list = await pois();
      return list.length === 1 && list[0] !== first ? list : null;
    }, "the moved POI reaching clips.json");
    const frame = Math.floor(tOf(to) * 30);
    assert.equal(moved, Math.trunc(((frame + 0.5) / 30) * 1000) / 1000, `POI at the middle of frame ${frame}`);
    await p.locator("#clip-box .pois-title", { hasText: "POIs (1)" }).waitFor();

    // One undo step takes the move back whole.
    await p.keyboard.press("Control+z");
    await p.locator("#status", { hasText: "Undone" }).waitFor();
    assert.deepEqual(await pois(), [first]);

    // A drag on the track scrubs and stores nothing.
    const trackY = box.y + 16 + 15;
    await p.mouse.move(xOf(0.2), trackY);
    await p.mouse.down();
    await p.mouse.move(xOf(1.5), trackY, { steps: 6 });
    await p.mouse.up();
    await settled();
    const t = await p.evaluate(() => document.getElementById("video").currentTime);
    assert.ok(Math.abs(t - 1.5) < 0.1, `scrubbed to ${t}`);
    assert.deepEqual(await pois(), [first]);

    // The next edit clears the "Undone" message: it no longer says what is.
    await p.keyboard.press("[");
    await eventually(async () => (await pois()).length === 2, "adding a POI");
    await p.locator("#status:empty").waitFor();
  });

  test("an error on the status line goes with the next successful edit", async () => {
    await p.keyboard.press("]");
    await eventually(async () => (await pois()).length === 0, "clearing the POIs");
    await p.click("#preview");
    await p.locator("#status", { hasText: "No POIs set on this clip" }).waitFor();
    await p.keyboard.press("[");
    await eventually(async () => (await pois()).length === 1, "adding a POI");
    await p.locator("#status:empty").waitFor();
  });

  test("Ctrl+Z takes back a POI clear and Apply to all to the exact clips.json, Ctrl+Shift+Z makes them again", async () => {
    const file = path.join(tmp, "grey", "match", "clips.json");
    const text = () => fs.readFileSync(file, "utf8");
    const x2 = p.locator('#clip-box input[data-focus-key="clip-x2"]');
    await x2.fill("2.5");
    await x2.press("Enter");
    await eventually(async () => text().includes('"x2": 2.5'), "the override stored");
    await p.evaluate(() => document.activeElement.blur());
    assert.equal((await pois()).length, 1);
    const start = text();
    await p.keyboard.press("]");
    await eventually(async () => (await pois()).length === 0, "clearing the POIs");
    const cleared = text();
    await p.getByRole("button", { name: "Apply these settings to all scenes" }).click();
    await p.locator("#confirm-dialog button[value=yes]").click();
    await p.locator("#status", { hasText: "Applied to all clips." }).waitFor();
    const applied = text();

    await p.keyboard.press("Control+z");
    await p.locator("#status", { hasText: "Undone: Apply to all" }).waitFor();
    assert.equal(text(), cleared);
    await p.keyboard.press("Control+z");
    await p.locator("#status", { hasText: `Undone: Clear POIs (${GREY})` }).waitFor();
    assert.equal(text(), start);
    await p.locator("#clip-box .pois-title", { hasText: "POIs (1)" }).waitFor();

    await p.keyboard.press("Control+Shift+Z");
    await p.locator("#status", { hasText: `Redone: Clear POIs (${GREY})` }).waitFor();
    await p.keyboard.press("Control+Shift+Z");
    await p.locator("#status", { hasText: "Redone: Apply to all" }).waitFor();
    assert.equal(text(), applied);
    await p.keyboard.press("Control+Shift+Z");
    await p.locator("#status", { hasText: "Nothing to redo" }).waitFor();

    // In a text field the keys stay the field's own.
    await x2.focus();
    await p.keyboard.press("Control+z");
    assert.equal(text(), applied);
    await p.evaluate(() => document.activeElement.blur());
  });

  test("every control fits from 1024 px wide, transport icons stay 16 px", async () => {
    for (const [width, height] of [
      [1024, 700],
      [1280, 800],
      [1440, 900],
    ]) {
      await p.setViewportSize({ width, height });
      const m = await p.evaluate(() => {
        const r = (el) => el.getBoundingClientRect();
        const col = r(document.querySelector(".editor"));
        const inside = ["add-poi", "clear-pois", "preview", "play", "next-clip"].filter((id) => {
          const b = r(document.getElementById(id));
          return !(b.left >= col.left && b.right <= col.right && b.top >= col.top && b.bottom <= col.bottom && b.width > 0);
        });
        const icons = [...document.querySelectorAll(".transport-btn svg")].filter((s) => s.checkVisibility()).map((s) => r(s).width);
        return { outside: inside, smallest: Math.min(...icons), scroll: document.documentElement.scrollWidth, video: r(document.getElementById("video")).width };
      });
      assert.deepEqual(m.outside, [], `${width}x${height}: controls outside the centre column`);
      assert.ok(m.smallest >= 16, `${width}x${height}: transport icons ${m.smallest} px`);
      assert.ok(m.scroll <= width, `${width}x${height}: the page scrolls sideways`);
      assert.ok(m.video >= 400, `${width}x${height}: the video is ${m.video} px wide`);
    }
    // Narrower, the side columns become drawers and the player keeps the width.
    await p.setViewportSize({ width: 800, height: 600 });
    assert.equal(await p.locator("#clip-list").isVisible(), false);
    await p.click("#toggle-clips");
    await p.locator("li.clip", { hasText: GREY }).waitFor();
    await p.setViewportSize({ width: 1440, height: 900 });
  });

  test("a running reel is found again after closing its dialog and after a reload", async () => {
    const dialog = p.locator("#render-dialog");
    const indicator = p.locator("#job-indicator");
    await p.click("#build-reel");
    await dialog.waitFor();
    await dialog.locator("[data-act=close]").click();
    await indicator.waitFor();
    await indicator.click();
    await dialog.locator("[data-act=cancel]").waitFor();
    await dialog.locator("[data-act=close]").click();

    await p.reload();
    await indicator.waitFor();
    assert.match(await indicator.textContent(), /Reel/);
    await indicator.click();
    await dialog.locator("[data-act=cancel]").click();
    await dialog.locator(".title", { hasText: "Render cancelled" }).waitFor({ timeout: 60_000 });
    await indicator.waitFor({ state: "hidden" });
    await dialog.locator("[data-act=close]").click();
    assert.deepEqual(pageErrors, [], "no script errors in the page");
  });
});

describe("browser editor over the network", () => {
  test("with a password it serves the editor at the machine's address and takes its edits", async (t) => {
    const lan = Object.values(os.networkInterfaces())
      .flat()
      .find((a) => a && a.family === "IPv4" && !a.internal);
    if (!lan) {
      t.skip("this machine has no network address");
      return;
    }
    const game = path.join(tmp, "lan", "match");
    fs.mkdirSync(game, { recursive: true });
    fs.copyFileSync(path.join(tmp, "games", READY_GAME, CLIP_A), path.join(game, CLIP_A));
    fs.writeFileSync(path.join(tmp, "password"), "s3cret\n");
    const auth = { Authorization: "Basic " + Buffer.from("anyone:s3cret").toString("base64") };
    const svc = await startService([game, "--password-file", path.join(tmp, "password")], "/api/clips", {
      host: "0.0.0.0",
      headers: auth,
    });
    const remote = await context.newPage();
    remote.on("pageerror", (err) => pageErrors.push(err.message));
    await remote.setExtraHTTPHeaders(auth);
    await remote.goto(`http://${lan.address}:${svc.port}/`);
    await remote.locator("li.clip").first().waitFor();
    // The page's own changing request carries its Origin: accepted.
    const status = await remote.evaluate(async () => {
      const res = await fetch("/api/defaults", {
        method: "PATCH",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ x2: 4.5 }),
      });
      return res.status;
    });
    assert.equal(status, 200);
    const stored = await (await fetch(`${svc.url}/api/clips`, { headers: auth })).json();
    assert.equal(stored.defaults.x2, 4.5);
    await remote.close();
    await stopService(svc);
    assert.deepEqual(pageErrors, [], "no script errors in the page");
  });
});
