#pragma once
// Render jobs and the process-wide job registry.
//
// A job is created "running" and ends exactly once in "done", "error" or
// "cancelled"; `finished` is set whenever it ends. Every field is guarded by
// the job's own mutex, so a poller always sees one consistent record.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "skarvel/chapters.h"
#include "skarvel/process.h"

namespace skarvel {

// A clip that belongs in the reel but was left out of it, and why
// ("file missing").
struct LeftOutClip {
  std::string file;
  std::string reason;
  bool operator==(const LeftOutClip&) const = default;
};

class JobState {
 public:
  JobState(std::string kind, int total_steps = 1, std::string label = "");

  const std::string& id() const { return id_; }
  const std::string& kind() const { return kind_; }
  const std::string& label() const { return label_; }
  int total_steps() const { return total_steps_; }

  std::string status() const;
  bool running() const;
  bool cancel_requested() const;
  std::optional<double> finished() const;

  // Progress, written by the job's worker(s).
  void set_step(int step);
  void set_step_progress(double fraction);
  void set_progress(int step, double fraction);
  // The figures a render reports as it goes (see work_progress.h): the
  // share of its work done, which replaces the step-based progress; what is
  // being made ("scene 2 / 3"); and the seconds left once known, as of now.
  void set_work(int step, double fraction, std::string doing, std::optional<double> remaining);
  // Counts one scene taken from an earlier render instead of made again.
  void add_reused();
  int reused() const;

  // What a reel's record tells beside its progress: how many scenes came
  // from an earlier render, which clips were left out (set before the job
  // starts), and the master file's chapters (set when it is done).
  void set_reused(int scenes);
  void set_left_out(std::vector<LeftOutClip> clips);
  void set_chapters(std::vector<Chapter> chapters);

  // The identity (output_file_identity) of the output file as the job left it, so
  // a front end serving the output can tell it from a later file of that
  // name; empty until set.
  void set_output_identity(std::string identity);
  std::string output_identity() const;

  // Ending the job: the first call wins, later ones are ignored; each sets
  // `finished` last.
  void finish_done(const std::string& output_path);
  void finish_error(const std::string& error);
  void finish_cancelled();

  // Every ffmpeg the job starts is registered so that cancel() reaches it.
  // A process registered after cancel() is terminated at once.
  void register_proc(const ProcessPtr& proc);
  // The registry callback the media operations take.
  std::function<void(const ProcessPtr&)> registry();

  // Sets cancel_requested and terminates every registered process (outside
  // the lock; failures are ignored). The worker reports "cancelled".
  void cancel();

  // The job record, built from one consistent read: the figures both
  // front ends show. After the keys every front end knows come "reused"
  // (scenes), "left_out" ([{"file", "reason"}]), "chapters" ([{"start"
  // seconds, "title", "time" as the chapter list beside the master writes
  // it}]), "doing" (what is being made, "" when the job says nothing) and
  // "remaining" (seconds left, counted down between reports; null until an
  // estimate means something and once the job has ended).
  nlohmann::ordered_json to_dict() const;

 private:
  void finish(const std::string& status, std::optional<std::string> error,
              std::optional<std::string> output_path);

  const std::string id_;
  const std::string kind_;
  const std::string label_;
  const int total_steps_;
  const double created_;

  mutable std::mutex mutex_;  // guards everything below
  int step_ = 0;
  double step_progress_ = 0.0;
  std::optional<double> work_fraction_;
  std::string doing_;
  std::optional<double> remaining_;
  double remaining_at_ = 0.0;
  std::string status_ = "running";
  std::optional<std::string> error_;
  std::optional<std::string> output_path_;
  std::optional<double> finished_;
  bool cancel_requested_ = false;
  int reused_ = 0;
  std::vector<LeftOutClip> left_out_;
  std::vector<Chapter> chapters_;
  std::string output_identity_;
  std::vector<ProcessPtr> procs_;
};

using JobPtr = std::shared_ptr<JobState>;

// "<device>:<inode>:<size>:<modification time ns>" of an existing file
// (links followed); empty when it cannot be read.
std::string output_file_identity(const std::filesystem::path& path);

// The process-wide registry: jobs in registration order, never removed.
// JOBS_LOCK guards JOBS; hold it only for lookups and insertions.
extern std::mutex JOBS_LOCK;
extern std::vector<JobPtr> JOBS;

// The job with this id, or null.
JobPtr find_job(const std::string& id);

// The first running job in registration order, or null.
JobPtr _active_render_job();

// The render-start rule both front ends follow: under one hold of
// JOBS_LOCK, either hand back the running job (started = false) or register
// `job` and start a background thread running `work(job)`. `work` must end
// the job; an exception escaping it ends the job "error" (or "cancelled"
// when a cancel was requested) instead of leaving the thread. When no
// thread can be created the job is registered ended "error".
struct StartResult {
  JobPtr job;
  bool started = false;
};
StartResult start_render_job(const JobPtr& job, std::function<void(const JobPtr&)> work);

// Waits until every render thread started so far has ended. A front end
// calls it before it exits, after cancelling what it will not wait for.
void join_render_threads();

// Seconds since the Unix epoch, as a float.
double wall_clock_now();

}  // namespace skarvel
