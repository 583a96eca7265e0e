#pragma once
// A registered render job that stays "running" until the object goes away,
// for tests of the one-render rule that must not run ffmpeg.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "skarvel/jobs.h"

namespace skarvel::test {

// Waits (polling) until `job` has ended; false after `limit`.
inline bool wait_until_ended(const JobPtr& job, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (job->running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class HeldJob {
 public:
  explicit HeldJob(const std::string& label, const std::string& kind = "reel")
      : job(std::make_shared<JobState>(kind, 1, label)) {
    auto released = release_.get_future().share();
    const StartResult r = start_render_job(job, [released](const JobPtr& j) {
      released.wait();
      j->finish_done("held.mp4");
    });
    if (!r.started) throw std::runtime_error("another job is running");
  }
  ~HeldJob() {
    release_.set_value();
    wait_until_ended(job);
  }
  HeldJob(const HeldJob&) = delete;
  HeldJob& operator=(const HeldJob&) = delete;

  JobPtr job;

 private:
  std::promise<void> release_;
};

}  // namespace skarvel::test
