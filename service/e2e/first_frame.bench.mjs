// Prints the time from opening the editor to the first video frame on a
// game of many clips, on first open (no thumbnails made yet) and on reopen.
//   node first_frame.bench.mjs PATH/TO/skarvel-video [clips=30] [size=1280x720]
// Run by hand; needs ffmpeg, and Chromium at /usr/bin/chromium (or $CHROMIUM).
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const [bin, count = "30", size = "1280x720"] = process.argv.slice(2);
if (!bin) {
  console.error("usage: node first_frame.bench.mjs PATH/TO/skarvel-video [clips] [WxH]");
  process.exit(2);
}
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "skarvel-first-frame-"));
const game = path.join(tmp, "game");
fs.mkdirSync(game);
const first = path.join(game, "clip_00.mp4");
execFileSync("ffmpeg", [
  "-v", "error", "-y", "-f", "lavfi", "-i", `testsrc2=size=${size}:rate=30:duration=8`,
  "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", first,
]);
for (let i = 1; i < Number(count); i++) fs.copyFileSync(first, path.join(game, `clip_${String(i).padStart(2, "0")}.mp4`));

const port = 20000 + Math.floor(Math.random() * 20000);
const svc = spawn(path.resolve(bin), [game, "--no-proxy", "--host", "127.0.0.1", "--port", String(port)], {
  stdio: "ignore",
  env: { ...process.env, SKARVEL_VIDEO_PASSWORD: "" },
});
const url = `http://127.0.0.1:${port}/`;
for (let i = 0; i < 100; i++) {
  try {
    if ((await fetch(url + "api/proxy")).ok) break;
  } catch {
    /* not up yet */
  }
  await new Promise((r) => setTimeout(r, 100));
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu"],
});
const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
await page.addInitScript(() => {
  document.addEventListener("DOMContentLoaded", () => {
    const v = document.getElementById("video");
    v?.requestVideoFrameCallback(() => {
      window.firstFrameMs = performance.now();
    });
  });
});
async function open(what) {
  await page.goto(url);
  await page.waitForFunction(() => window.firstFrameMs !== undefined, null, { timeout: 120_000 });
  const ms = await page.evaluate(() => window.firstFrameMs);
  console.log(`${what}: first frame after ${(ms / 1000).toFixed(2)} s (${count} clips of ${size})`);
}
await open("first open");
// A reopen comes after the thumbnails of the first visit were made.
await page.waitForFunction(
  () => [...document.querySelectorAll("li.clip .thumb img")].every((img) => !img.getAttribute("src") || img.complete),
  null,
  { timeout: 180_000, polling: 500 },
);
await page.waitForTimeout(1000);
await open("reopen");
await browser.close();
svc.kill("SIGTERM");
fs.rmSync(tmp, { recursive: true, force: true });
