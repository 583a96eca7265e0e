// Thin client of the service's HTTP API. Every failure becomes an ApiError
// carrying the server's own `detail` text, so callers can show it as is.
import { detailText } from "./editing.js";

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
  }
}

export async function request(method, path, body) {
  const init = { method, headers: { Accept: "application/json" } };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (err) {
    throw new ApiError(0, `The service cannot be reached (${err.message})`, null);
  }
  const text = await res.text();
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!res.ok) {
    const fallback = text && data === null ? text.trim() : `${res.status} ${res.statusText}`.trim();
    throw new ApiError(res.status, detailText(data?.detail, fallback), data);
  }
  return data;
}

const seg = (name) => encodeURIComponent(name);

export const api = {
  clips: () => request("GET", "/api/clips"),
  patchClip: (name, patch) => request("PATCH", `/api/clip/${seg(name)}`, patch),
  patchDefaults: (patch) => request("PATCH", "/api/defaults", patch),
  reorder: (order) => request("POST", "/api/reorder", { order }),
  applyToAll: (values) => request("POST", "/api/apply-to-all", values),
  undo: () => request("POST", "/api/undo"),
  redo: () => request("POST", "/api/redo"),
  proxy: () => request("GET", "/api/proxy"),
  job: (id) => request("GET", `/api/job/${seg(id)}`),
  cancelJob: (id) => request("POST", `/api/job/${seg(id)}/cancel`),
  renderScene: (name) => request("POST", `/api/render/scene/${seg(name)}`),
  renderReel: () => request("POST", "/api/render/reel"),
  activeJobs: () => request("GET", "/api/jobs/active"),
  output: () => request("GET", "/api/output"),
  libraryState: () => request("GET", "/library/api/state"),
  libraryGames: () => request("GET", "/library/api/games"),
  openGame: (game) => request("POST", "/library/api/open", { game }),
};

export const urls = {
  video: (name, full, bust) => {
    const q = new URLSearchParams();
    if (full) q.set("q", "full");
    if (bust) q.set("r", String(bust));
    const s = q.toString();
    return `/video/${seg(name)}${s ? `?${s}` : ""}`;
  },
  thumb: (name, t) => `/thumb/${seg(name)}?t=${t.toFixed(2)}`,
  download: (name) => `/download/${seg(name)}?trim=1`,
  jobOutput: (id) => `/job-output/${seg(id)}`,
  reel: (bust) => `/output.mp4${bust ? `?r=${encodeURIComponent(bust)}` : ""}`,
};
