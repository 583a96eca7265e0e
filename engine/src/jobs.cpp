/*
 * Keeps the list of render jobs and runs their work on threads, admitting a new job only while no
 * listed one is running. start_render_job lists the job and starts its thread; the work reports
 * through the JobState setters, while other threads read to_dict or call cancel. A job's changing
 * state is guarded by its own mutex, and its end goes through finish, where the first result wins.
 * JOBS_LOCK is taken before a job's mutex or THREADS_LOCK, and that order must be kept to avoid
 * deadlock.
 */
#include "skarvel/jobs.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "skarvel/crypto.h"
#include "skarvel/errors.h"
#include "skarvel/platform/files.h"

namespace skarvel {

// Guards JOBS. It is held while running() takes a job's mutex, so code holding a job's mutex must
// not take it.
std::mutex JOBS_LOCK;
std::vector<JobPtr> JOBS;

namespace {

// Render threads are joined, never detached: those that have ended when the
// next one starts, the rest by join_render_threads.
struct RenderThread {
  std::thread thread;
  // Shared by the thread, which sets it as its last step, and by the list entry, which reads it.
  std::shared_ptr<std::atomic<bool>> ended;
};
// Guards RENDER_THREADS.
std::mutex THREADS_LOCK;
// A program that never called join_render_threads still waits for them as
// it ends, instead of being aborted by a joinable thread's destructor.
struct RenderThreads : std::vector<RenderThread> {
  // After join_render_threads the list is empty, so no thread is joined twice.
  ~RenderThreads() {
    for (RenderThread& t : *this) t.thread.join();
  }
};
RenderThreads RENDER_THREADS;

}  // namespace

// Seconds with a fraction. The system clock can be set back, so differences between two readings
// may be negative.
double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

// The first 12 hex digits of a random (version 4) UUID are all random bits.
std::string new_job_id() {
  // Six bytes give the 12 digits.
  unsigned char bytes[6];
  crypto::random_bytes(bytes, sizeof bytes);
  return crypto::hex(bytes, sizeof bytes);
}

}  // namespace

JobState::JobState(std::string kind, int total_steps, std::string label)
    : id_(new_job_id()),
      kind_(std::move(kind)),
      label_(std::move(label)),
      total_steps_(total_steps),
      created_(wall_clock_now()) {}

std::string JobState::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool JobState::running() const {
  std::lock_guard lock(mutex_);
  return status_ == "running";
}

bool JobState::cancel_requested() const {
  std::lock_guard lock(mutex_);
  return cancel_requested_;
}

std::optional<double> JobState::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void JobState::set_step(int step) {
  std::lock_guard lock(mutex_);
  step_ = step;
}

void JobState::set_step_progress(double fraction) {
  std::lock_guard lock(mutex_);
  step_progress_ = fraction;
}

// Sets both under one lock, so a reader never sees the new step with the old fraction.
void JobState::set_progress(int step, double fraction) {
  std::lock_guard lock(mutex_);
  step_ = step;
  step_progress_ = fraction;
}

// Once this has been called, to_dict reports `fraction` as the progress and no longer derives it
// from the steps. The time of the call is kept so that `remaining` can count down between reports.
void JobState::set_work(int step, double fraction, std::string doing,
                        std::optional<double> remaining) {
  std::lock_guard lock(mutex_);
  step_ = step;
  work_fraction_ = std::clamp(fraction, 0.0, 1.0);
  doing_ = std::move(doing);
  remaining_ = remaining;
  remaining_at_ = wall_clock_now();
}

void JobState::add_reused() {
  std::lock_guard lock(mutex_);
  ++reused_;
}

void JobState::set_output_identity(std::string identity) {
  std::lock_guard lock(mutex_);
  output_identity_ = std::move(identity);
}

std::string JobState::output_identity() const {
  std::lock_guard lock(mutex_);
  return output_identity_;
}

// Joins device, file number, size and modification time, for example "5:812:1000:17", so replacing
// the file or changing its size changes the text. Empty when the status cannot be read.
std::string output_file_identity(const std::filesystem::path& path) {
  const auto st = file_status(path);
  if (!st) return {};
  return std::to_string(st->identity.device) + ":" + std::to_string(st->identity.file) + ":" +
         std::to_string(st->size) + ":" + std::to_string(st->modified_ns);
}

int JobState::reused() const {
  std::lock_guard lock(mutex_);
  return reused_;
}

void JobState::set_reused(int scenes) {
  std::lock_guard lock(mutex_);
  reused_ = scenes;
}

void JobState::set_left_out(std::vector<LeftOutClip> clips) {
  std::lock_guard lock(mutex_);
  left_out_ = std::move(clips);
}

void JobState::set_chapters(std::vector<Chapter> chapters) {
  std::lock_guard lock(mutex_);
  chapters_ = std::move(chapters);
}

// Later calls are ignored: a finish_error after finish_done changes nothing.
void JobState::finish(const std::string& status, std::optional<std::string> error,
                      std::optional<std::string> output_path) {
  std::lock_guard lock(mutex_);
  if (status_ != "running") return;  // a job ends exactly once
  status_ = status;
  error_ = std::move(error);
  if (output_path) output_path_ = std::move(output_path);
  finished_ = wall_clock_now();
}

void JobState::finish_done(const std::string& output_path) { finish("done", std::nullopt, output_path); }
void JobState::finish_error(const std::string& error) { finish("error", error, std::nullopt); }
void JobState::finish_cancelled() { finish("cancelled", std::nullopt, std::nullopt); }

void JobState::register_proc(const ProcessPtr& proc) {
  bool cancelled = false;
  {
    // The flag and the list under one lock: either cancel() sees this
    // process in the list, or this sees the flag.
    std::lock_guard lock(mutex_);
    procs_.push_back(proc);
    cancelled = cancel_requested_;
  }
  // Called after the lock is released, as in cancel(), so the job's mutex is not held during the
  // call.
  if (cancelled) proc->terminate();
}

// The function holds a plain pointer to this job, so the job must outlive it.
std::function<void(const ProcessPtr&)> JobState::registry() {
  return [this](const ProcessPtr& proc) { register_proc(proc); };
}

// Sets the flag and terminates the registered processes, but leaves the status "running" until the
// work itself ends.
void JobState::cancel() {
  std::vector<ProcessPtr> procs;
  {
    std::lock_guard lock(mutex_);
    cancel_requested_ = true;
    procs = procs_;
  }
  // Terminating outside the lock: a process that already ended is a no-op.
  for (const auto& proc : procs) {
    // One process that fails to terminate must not keep the rest from being told.
    try {
      proc->terminate();
    } catch (...) {
    }
  }
}

nlohmann::ordered_json JobState::to_dict() const {
  // One lock for the whole record, so its values belong to the same moment.
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  const double now = wall_clock_now();
  // Without set_work, step 2 at fraction 0.5 of 5 steps gives 2.5 / 5 = 0.5. The divisor is at
  // least 1, so zero steps cannot divide by zero.
  const double progress =
      work_fraction_ ? *work_fraction_
                     : std::min(1.0, (step_ + step_progress_) / std::max(1, total_steps_));
  record["id"] = id_;
  record["kind"] = kind_;
  record["label"] = label_;
  record["status"] = status_;
  record["progress"] = progress;
  record["step"] = step_;
  record["total_steps"] = total_steps_;
  record["error"] = error_ ? nlohmann::ordered_json(*error_) : nlohmann::ordered_json(nullptr);
  record["output_path"] = output_path_ ? nlohmann::ordered_json(*output_path_) : nlohmann::ordered_json(nullptr);
  record["created"] = created_;
  // Stops growing once the job has finished.
  record["elapsed"] = finished_.value_or(now) - created_;
  record["cancel_requested"] = cancel_requested_;
  record["reused"] = reused_;
  record["left_out"] = nlohmann::ordered_json::array();
  for (const auto& clip : left_out_) record["left_out"].push_back({{"file", clip.file}, {"reason", clip.reason}});
  record["chapters"] = nlohmann::ordered_json::array();
  // Decided once from all chapters, so every time text gets the same `long_reel` choice.
  const bool long_reel = is_long_reel(chapters_);
  for (const auto& chapter : chapters_) {
    record["chapters"].push_back({{"start", chapter.start},
                                  {"title", chapter.title},
                                  {"time", chapter_time_text(chapter.start, long_reel)}});
  }
  record["doing"] = status_ == "running" ? doing_ : std::string();
  record["remaining"] = nullptr;
  if (remaining_ && status_ == "running")
    record["remaining"] = std::max(0.0, *remaining_ - std::max(0.0, now - remaining_at_));
  return record;
}

JobPtr find_job(const std::string& id) {
  std::lock_guard lock(JOBS_LOCK);
  for (const auto& job : JOBS)
    if (job->id() == id) return job;
  return nullptr;
}

JobPtr _active_render_job() {
  std::lock_guard lock(JOBS_LOCK);
  for (const auto& job : JOBS)
    if (job->running()) return job;
  return nullptr;
}

StartResult start_render_job(const JobPtr& job, std::function<void(const JobPtr&)> work) {
  // Held from the check to the push, so two simultaneous calls cannot both find no running job.
  std::lock_guard lock(JOBS_LOCK);
  for (const auto& other : JOBS)
    if (other->running()) return {other, false};
  JOBS.push_back(job);
  // The thread owns a reference to the job. Whatever escapes the work
  // still ends the job, so no job stays "running".
  try {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([job, work = std::move(work), ended]() mutable {
      try {
        work(job);
      } catch (const std::exception& e) {
        // Terminating processes can make the work throw, so after a cancel request an exception
        // counts as the cancellation, not as an error.
        if (job->cancel_requested()) job->finish_cancelled();
        else job->finish_error(e.what());
      } catch (...) {
        if (job->cancel_requested()) job->finish_cancelled();
        else job->finish_error("internal error");
      }
      // A work function that forgot to end its job must not leave it running.
      if (job->running()) job->finish_error("render ended without a result");
      // Destroys what the work captured here on its own thread, before `ended` tells others that
      // it is finished.
      work = nullptr;
      ended->store(true);
    });
    std::lock_guard threads_lock(THREADS_LOCK);
    for (auto it = RENDER_THREADS.begin(); it != RENDER_THREADS.end();) {
      // Only threads at their very end are joined, so the wait is short although JOBS_LOCK is
      // held.
      if (it->ended->load()) {
        it->thread.join();
        it = RENDER_THREADS.erase(it);
      } else {
        ++it;
      }
    }
    RENDER_THREADS.push_back({std::move(thread), std::move(ended)});
  } catch (const std::exception& e) {
    // No thread (out of resources): the job ends at once, so it never
    // blocks later renders as a "running" job nobody works on.
    job->finish_error(std::string("Cannot start the render: ") + e.what());
  }
  // Also reached when no thread could be started; the job is then listed with status "error".
  return {job, true};
}

void join_render_threads() {
  std::vector<RenderThread> threads;
  {
    std::lock_guard lock(THREADS_LOCK);
    // Takes the list out under the lock and joins after releasing it, so a long render does not
    // block THREADS_LOCK. Nothing is cancelled here: the call waits until the work returns, and
    // must not come from a render thread, which cannot join itself.
    threads.swap(static_cast<std::vector<RenderThread>&>(RENDER_THREADS));
  }
  for (RenderThread& t : threads) t.thread.join();
}

}  // namespace skarvel
