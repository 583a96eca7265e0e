/*
 * Checks the record kept for a background job and the rule that one render runs at a time.
 * JobState collects progress, results and cancel requests, and to_dict turns them into ordered
 * JSON. start_render_job runs a worker on such a state, hands back the active job when one is
 * already running, and turns an escaping exception into the job's error. The active job is shared
 * beyond a single call, so the registry test waits for each job to end before it starts the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "skarvel/jobs.h"
#include "test_support.h"

namespace {

using skarvel::JobPtr;
using skarvel::JobState;

// Waits (bounded) until the job is no longer running.
bool wait_finished(const JobPtr& job) {
  // 500 rounds of 10 ms allow about 5 s, so a stuck worker is reported as a failed wait.
  for (int i = 0; i < 500 && job->running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !job->running();
}

TEST(JobState, RecordHasTheKeysInOrderAndAFreshId) {
  JobState job("reel", 4, "Building reel (3 scenes)");
  const auto record = job.to_dict();
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"id", "kind", "label", "status", "progress", "step",
                                             "total_steps", "error", "output_path", "created",
                                             "elapsed", "cancel_requested", "reused",
                                             "left_out", "chapters", "doing", "remaining"};
  // The sequence is compared, not just the set of names: ordered_json keeps insertion order, so
  // adding or moving a key in the record means changing this list too.
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(record["id"].get<std::string>().size(), 12u);
  EXPECT_EQ(record["id"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(JobState("scene").id(), job.id());
  EXPECT_EQ(record["status"], "running");
  EXPECT_TRUE(record["error"].is_null());
  EXPECT_TRUE(record["output_path"].is_null());
  EXPECT_EQ(record["reused"], 0);
  EXPECT_EQ(record["left_out"], nlohmann::ordered_json::array());
  EXPECT_EQ(record["chapters"], nlohmann::ordered_json::array());
}

TEST(JobState, RecordNamesWhatWasLeftOutAndTheChapters) {
  JobState job("reel", 3);
  job.set_reused(1);
  job.set_left_out({{"rally_07.mp4", "file missing"}});
  // Each chapter is given as start, end and title, but the end is not written to the record.
  // 1805.5 s is 30 minutes and 5.5 seconds and appears as 0:30:05, without the half second.
  job.set_chapters({{0.0, 1805.5, "Rally 1"}, {1805.5, 3600.0, "Rally 2"}});
  const auto record = job.to_dict();
  EXPECT_EQ(record["reused"], 1);
  EXPECT_EQ(record["left_out"].dump(), R"([{"file":"rally_07.mp4","reason":"file missing"}])");
  // Times as the chapter list writes them: this reel is an hour long.
  EXPECT_EQ(record["chapters"].dump(),
            R"([{"start":0.0,"title":"Rally 1","time":"0:00:00"},)"
            R"({"start":1805.5,"title":"Rally 2","time":"0:30:05"}])");
}

TEST(JobState, ProgressIsBoundedAndZeroStepsCountAsOne) {
  JobState zero("scene", 0);
  // Counting zero steps as one avoids a division by zero and makes half a step half of the job.
  zero.set_step_progress(0.5);
  EXPECT_DOUBLE_EQ(zero.to_dict()["progress"].get<double>(), 0.5);
  JobState reel("reel", 4);
  // Two finished steps and half of the third: 2.5 / 4 = 0.625.
  reel.set_progress(2, 0.5);
  EXPECT_DOUBLE_EQ(reel.to_dict()["progress"].get<double>(), 2.5 / 4);
  // Too much progress is capped: (4 + 3.0) / 4 would be 1.75.
  reel.set_progress(4, 3.0);
  EXPECT_DOUBLE_EQ(reel.to_dict()["progress"].get<double>(), 1.0);
}

TEST(JobState, EndsExactlyOnceAndElapsedStopsThen) {
  JobState job("scene");
  job.finish_done(".cache/scenes/a_scene01.mp4");
  // The first ending wins. Later ones are ignored without an error and must leave both the status
  // and the output path alone.
  job.finish_error("too late");
  job.finish_cancelled();
  const auto first = job.to_dict();
  EXPECT_EQ(first["status"], "done");
  EXPECT_TRUE(first["error"].is_null());
  EXPECT_EQ(first["output_path"], ".cache/scenes/a_scene01.mp4");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // If the clock still ran, the second reading would be at least 20 ms higher.
  EXPECT_DOUBLE_EQ(job.to_dict()["elapsed"].get<double>(), first["elapsed"].get<double>());
}

TEST(JobState, CancelTerminatesRegisteredProcesses) {
  SKARVEL_NEEDS_SHELL();
  auto job = std::make_shared<JobState>("scene");
  auto proc = skarvel::Process::start({"sleep", "30"}, {skarvel::Stream::Null, skarvel::Stream::Null});
  // registry() returns a callable that records the process with the job; cancel() can reach only
  // processes handed over this way.
  job->registry()(proc);
  job->cancel();
  EXPECT_TRUE(job->cancel_requested());
  // A process ended by a signal reports the negated signal number, and 15 is SIGTERM. The sleep of
  // 30 s would otherwise end with 0.
  EXPECT_EQ(proc->wait(), -15);
  EXPECT_EQ(job->status(), "running");  // the worker decides how the job ends
  job->cancel();                        // a second cancel of an ended process is harmless
}

TEST(JobRegistry, OneRenderAtATimeAndEscapingErrorsEndTheJob) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto first = std::make_shared<JobState>("scene");
  // The worker blocks until the test sets release, so the first job is sure to be running when the
  // second is tried.
  auto started = skarvel::start_render_job(first, [&](const JobPtr& job) {
    {
      std::unique_lock lock(m);
      // The predicate handles both a spurious wake-up and a release that was set before the wait
      // began.
      cv.wait(lock, [&] { return release; });
    }
    // Nothing of this test's frame is touched once the job has ended.
    job->finish_done("x.mp4");
  });
  ASSERT_TRUE(started.started);
  EXPECT_EQ(skarvel::_active_render_job(), first);
  EXPECT_EQ(skarvel::find_job(first->id()), first);

  auto second = std::make_shared<JobState>("reel", 2);
  auto refused = skarvel::start_render_job(second, [](const JobPtr&) {});
  EXPECT_FALSE(refused.started);
  // The refused caller gets the running job back, and its own job is never registered, so its id
  // finds nothing.
  EXPECT_EQ(refused.job, first);
  EXPECT_EQ(skarvel::find_job(second->id()), nullptr);

  {
    // Setting the flag under the mutex keeps the notification from falling between the worker's
    // check and its wait.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_finished(first));
  EXPECT_EQ(first->status(), "done");
  // The ended job must have given up the active place, or the next start would be refused.
  EXPECT_EQ(skarvel::_active_render_job(), nullptr);

  auto failing = std::make_shared<JobState>("scene");
  ASSERT_TRUE(skarvel::start_render_job(failing, [](const JobPtr&) {
                throw std::runtime_error("boom");
              }).started);
  ASSERT_TRUE(wait_finished(failing));
  EXPECT_EQ(failing->to_dict()["error"], "boom");
  EXPECT_TRUE(failing->finished().has_value());
}

}  // namespace
