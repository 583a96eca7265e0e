// The render progress dialog. It follows one job by polling the job record
// every 500 ms, also while the dialog is closed, so the editor learns of the
// end of a render whenever it happens. Closing the dialog never stops the job.
// Every record it receives is also handed to `onUpdate`, which keeps the
// page's running-render indicator in step.
import { api, ApiError } from "./api.js";
import { fmtClock, stepText, reusedText, leftOutText, chaptersText, remainingSeconds } from "./editing.js";

const POLL_MS = 500;

export class RenderDialog {
  constructor(dialog, { onFinished, onPlay, onUpdate, onError }) {
    this.d = dialog;
    this.onFinished = onFinished;
    this.onPlay = onPlay;
    this.onUpdate = onUpdate;
    this.onError = onError;
    this.job = null;
    this.timer = null;
    this.q = (sel) => dialog.querySelector(sel);
    this.q("[data-act=cancel]").addEventListener("click", () => this._cancel());
    this.q("[data-act=close]").addEventListener("click", () => dialog.close());
    this.q("[data-act=copy-chapters]").addEventListener("click", () => this._copyChapters());
    this.q("[data-act=play]").addEventListener("click", () => {
      dialog.close();
      this.onPlay(this.job);
    });
  }

  get jobId() {
    return this.job?.id ?? null;
  }

  get running() {
    return this.job?.status === "running";
  }

  // Follows `job` (a job record); showing the job already followed only
  // brings the dialog back.
  follow(job, show = true) {
    if (!this.job || this.job.id !== job.id) {
      clearTimeout(this.timer);
      this.job = job;
      this.ended = false;
      const title = job.label || "Rendering";
      this.q(".title").textContent = title;
      this.q(".title").className = "title";
      this.q(".sub").textContent = "";
      this.q("progress").value = 0;
      for (const k of ["step", "progress", "elapsed", "eta"]) this.q(`[data-v=${k}]`).textContent = "—";
      const cancel = this.q("[data-act=cancel]");
      cancel.hidden = false;
      cancel.disabled = false;
      this.q("[data-act=play]").hidden = true;
      this.q(".keeps-going").hidden = false;
      // Clips the reel leaves out are named from the start.
      const leftOut = this.q(".left-out");
      leftOut.textContent = leftOutText(job);
      leftOut.hidden = !leftOut.textContent;
      this.q(".chapters").hidden = true;
      this._show(job);
      this._poll();
    }
    if (show && !this.d.open) this.d.showModal();
  }

  _show(job) {
    const p = Math.max(0, Math.min(1, Number(job.progress) || 0));
    this.q("progress").value = Math.round(p * 1000);
    this.q("[data-v=progress]").textContent = `${Math.round(p * 100)}%`;
    this.q("[data-v=step]").textContent = stepText(job) + reusedText(job);
    this.q("[data-v=elapsed]").textContent = fmtClock(job.elapsed);
    if (job.status === "running") {
      const eta = remainingSeconds(job);
      this.eta = eta;
      this.q("[data-v=eta]").textContent = eta === null ? "estimating…" : fmtClock(eta);
    }
    this.onUpdate?.(job, this.eta ?? null);
  }

  async _poll() {
    const id = this.job.id;
    let job;
    try {
      job = await api.job(id);
    } catch (err) {
      if (this.job?.id !== id) return;
      // A vanished job cannot come back; anything else is retried.
      if (err instanceof ApiError && err.status === 404) {
        this._end({ ...this.job, status: "error", error: err.message });
        return;
      }
      this.q(".sub").textContent = `Lost contact with the service: ${err.message}`;
      this.timer = setTimeout(() => this._poll(), POLL_MS * 4);
      return;
    }
    if (this.job?.id !== id) return;
    this.job = job;
    this._show(job);
    if (job.status === "running") {
      if (!job.cancel_requested) this.q(".sub").textContent = "";
      this.timer = setTimeout(() => this._poll(), POLL_MS);
      return;
    }
    this._end(job);
  }

  _end(job) {
    if (this.ended) return;
    this.ended = true;
    this.job = job;
    this.eta = null;
    this.q("[data-v=eta]").textContent = "—";
    this.q("[data-act=cancel]").hidden = true;
    this.q(".keeps-going").hidden = true;
    this._show(job);
    const title = this.q(".title");
    const sub = this.q(".sub");
    if (job.status === "done") {
      title.textContent = job.kind === "reel" ? "Reel ready" : "Preview ready";
      title.className = "title done";
      sub.textContent = job.output_path ?? "";
      this.q("[data-act=play]").hidden = false;
      const leftOut = this.q(".left-out");
      leftOut.textContent = leftOutText(job);
      leftOut.hidden = !leftOut.textContent;
      const chapters = chaptersText(job);
      this.q(".chapter-list").textContent = chapters;
      this.q("[data-act=copy-chapters]").textContent = "Copy chapters";
      this.q(".chapters").hidden = !chapters;
    } else if (job.status === "error") {
      title.textContent = "Render failed";
      title.className = "title error";
      sub.textContent = job.error ?? "";
    } else {
      title.textContent = "Render cancelled";
      title.className = "title cancelled";
      sub.textContent = "";
    }
    this.onFinished(job);
  }

  async _copyChapters() {
    const btn = this.q("[data-act=copy-chapters]");
    try {
      await copyText(this.d, chaptersText(this.job));
      btn.textContent = "Chapters copied";
    } catch (err) {
      this.onError(`Could not copy the chapters: ${err.message}`);
    }
  }

  async _cancel() {
    if (!this.job) return;
    const btn = this.q("[data-act=cancel]");
    btn.disabled = true;
    this.q(".title").textContent = "Cancelling…";
    try {
      const r = await api.cancelJob(this.job.id);
      if (!r.ok) this.q(".sub").textContent = `The render had already ended (${r.status}).`;
    } catch (err) {
      btn.disabled = false;
      this.q(".title").textContent = this.job.label || "Rendering";
      this.onError(`Could not cancel the render: ${err.message}`);
    }
  }
}

// Puts text on the clipboard. The clipboard API needs a secure page (the
// service on localhost is one, on the network over plain HTTP it is not);
// elsewhere a selected text area inside the open dialog is copied, since
// the rest of the page is inert while the dialog is modal.
async function copyText(within, text) {
  if (navigator.clipboard && window.isSecureContext) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  within.append(area);
  area.select();
  const copied = document.execCommand("copy");
  area.remove();
  if (!copied) throw new Error("the browser refused");
}
