// The games picker of library mode: one card per game, newest first, with
// its cover and state badge; a ready game opens in the editor. The server
// decides whether a game may be opened, and its refusal is shown as it is
// worded.
import { api } from "./api.js";

const RESCAN_MS = 5000;
const $ = (id) => document.getElementById(id);

let games = [];
let info = { open: null, busy: null, sync: null, root: "" };
let shownKey = "";
let opening = false;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// A refusal because a render runs is taken back once the render has ended.
let noticeWhileBusy = false;
function notice(text, whileBusy = false) {
  noticeWhileBusy = whileBusy && !!text;
  $("notice-text").textContent = text;
  $("notice").hidden = !text;
}

function badgeOf(g) {
  if (g.state === "incomplete") {
    const text = g.expected_clips ? `Syncing ${g.clips}/${g.expected_clips}` : "Syncing…";
    return { text, cls: "syncing" };
  }
  if (g.state === "empty") return { text: "No clips", cls: "empty" };
  if (g.reel) return { text: "Reel built", cls: "reel" };
  return null;
}

function plural(n, word) {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

function sizeText(bytes) {
  if (!bytes) return "";
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  return `${Math.max(0.1, bytes / 1e6).toFixed(1)} MB`;
}

// The game's cover (a frame at its first POI, made by the server); a game
// without one keeps the plain picture area.
function cover(g) {
  const img = el("img", "cover");
  img.alt = "";
  img.loading = "lazy";
  img.decoding = "async";
  img.addEventListener("load", () => img.parentElement?.classList.add("covered"));
  img.addEventListener("error", () => {
    img.hidden = true;
  });
  img.src = `/cover/${encodeURIComponent(g.id)}`;
  return img;
}

function card(g) {
  const li = el("li", "cell");
  const ready = g.state === "ready";
  const btn = el("button", ready ? "card" : "card dim");
  btn.type = "button";
  btn.title = ready ? g.id : "Still syncing from the phone - it opens once every clip has arrived";
  if (g.state === "empty") btn.title = "This folder has no video clips in it.";

  const pic = el("div", "picture");
  const initials = (g.title || g.id).trim().slice(0, 2).toUpperCase();
  pic.append(el("span", "initials", initials));
  if (g.clips > 0) pic.append(cover(g));
  const badge = badgeOf(g);
  if (badge) pic.append(el("span", `badge ${badge.cls}`, badge.text));
  if (g.id === info.open) pic.append(el("span", "badge open", "Open"));

  const body = el("div", "body");
  body.append(el("div", "title", g.title || g.id));
  const meta = [g.when, g.venue].filter(Boolean).join(" · ");
  body.append(el("div", "meta", meta || "\u00a0"));
  const extra = [plural(g.clips, "clip"), sizeText(g.bytes)];
  if (g.team && g.opponent) extra.push(`${g.team} vs ${g.opponent}`);
  body.append(el("div", "meta", extra.filter(Boolean).join(" · ")));
  btn.append(pic, body);
  btn.addEventListener("click", () => openGame(g));
  li.append(btn);
  return li;
}

function matches(g, query) {
  if (!query) return true;
  const hay = [g.title, g.team, g.opponent, g.venue, g.when, g.id].map((v) => (v == null ? "" : String(v))).join(" ");
  return hay.toLowerCase().includes(query);
}

function fill(force = false) {
  const query = $("search").value.trim().toLowerCase();
  const shown = games.filter((g) => matches(g, query));
  const key = JSON.stringify([query, info.open, shown.map((g) => [g.id, g.state, g.clips, g.expected_clips, g.reel, g.title])]);
  if (!force && key === shownKey) return;
  shownKey = key;
  $("grid").replaceChildren(...shown.map(card));
  const msg = $("message");
  if (games.length === 0) {
    msg.textContent = `No games in ${info.root} yet.\n\nRecord a game on the phone, then sync it to this computer.`;
  } else if (shown.length === 0) {
    msg.textContent = "No game matches the search.";
  }
  msg.hidden = shown.length > 0;
  $("grid").hidden = shown.length === 0;
}

function showBanner() {
  const parts = [];
  if (info.busy) parts.push(`A render is running: ${info.busy}.`);
  if (info.sync && typeof info.sync === "object") {
    const text = ["message", "status", "state"].map((k) => info.sync[k]).find((v) => typeof v === "string" && v);
    parts.push(text ? `Phone sync: ${text}` : "A phone sync is in progress.");
  }
  $("banner").textContent = parts.join(" ");
  $("banner").hidden = parts.length === 0;
}

async function rescan() {
  try {
    const data = await api.libraryGames();
    info = data;
    games = Array.isArray(data.games) ? data.games : [];
    $("root").textContent = data.root ? `Games folder: ${data.root}` : "";
    showBanner();
    if (noticeWhileBusy && !info.busy) notice("");
    fill();
  } catch (err) {
    notice(`Could not list the games: ${err.message}`);
  }
}

async function openGame(g) {
  if (opening) return;
  opening = true;
  notice("");
  document.body.classList.add("wait");
  try {
    await api.openGame(g.id);
    window.location.assign("/");
  } catch (err) {
    notice(err.message, err.status === 409 && err.message.startsWith("A render is running"));
    rescan();
  } finally {
    opening = false;
    document.body.classList.remove("wait");
  }
}

$("search").addEventListener("input", () => fill());
$("rescan").addEventListener("click", rescan);
$("notice-close").addEventListener("click", () => notice(""));
setInterval(() => {
  if (document.visibilityState === "visible") rescan();
}, RESCAN_MS);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") rescan();
});
rescan();
