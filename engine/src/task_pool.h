#pragma once
// A graph of tasks run on a fixed number of threads, for renders made of
// many ffmpeg runs: the ready task of the lowest order starts first (so a
// reel starts its scenes in reel order), at most `encode_limit` encoding
// tasks run at once (a GPU encoder takes only a few sessions), and a task
// starts only once the tasks it follows have succeeded.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace skarvel {

class TaskPool {
 public:
  using Id = std::size_t;

  // `run` returns false (or throws) when the task failed; tasks that follow
  // a failed or skipped task are skipped.
  Id add(std::size_t order, bool encodes, std::vector<Id> after, std::function<bool()> run) {
    tasks_.push_back({order, encodes, std::move(after), std::move(run), State::Waiting});
    return tasks_.size() - 1;
  }

  bool empty() const { return tasks_.empty(); }

  // Runs every task to its end on up to `workers` threads (this thread when
  // none can be started). Once `stop` returns true, tasks not started yet
  // are skipped; running ones run to their end.
  void run(int workers, int encode_limit, const std::function<bool()>& stop) {
    encode_limit_ = std::max(1, encode_limit);
    stop_ = &stop;
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(1, workers)), tasks_.size());
    std::vector<std::thread> threads;
    try {
      for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this] { work(); });
    } catch (...) {
      if (threads.empty()) work();
    }
    for (auto& t : threads) t.join();
  }

 private:
  enum class State { Waiting, Running, Done, Failed };
  struct Task {
    std::size_t order;
    bool encodes;
    std::vector<Id> after;
    std::function<bool()> run;
    State state;
  };
  static constexpr Id kNone = std::numeric_limits<Id>::max();

  // Under the lock: skips what can no longer run and returns the task to
  // start next (kNone when none can start now).
  Id pick(bool& all_ended) {
    const bool stopping = (*stop_)();
    bool changed = true;
    while (changed) {  // a skip may make followers skippable
      changed = false;
      for (auto& t : tasks_) {
        if (t.state != State::Waiting) continue;
        const bool blocked = std::any_of(t.after.begin(), t.after.end(),
                                         [&](Id a) { return tasks_[a].state == State::Failed; });
        if (stopping || blocked) {
          t.state = State::Failed;
          changed = true;
        }
      }
    }
    all_ended = true;
    Id best = kNone;
    for (Id i = 0; i < tasks_.size(); ++i) {
      const Task& t = tasks_[i];
      if (t.state == State::Running || t.state == State::Waiting) all_ended = false;
      if (t.state != State::Waiting) continue;
      if (t.encodes && encoding_ >= encode_limit_) continue;
      const bool ready = std::all_of(t.after.begin(), t.after.end(),
                                     [&](Id a) { return tasks_[a].state == State::Done; });
      if (ready && (best == kNone || t.order < tasks_[best].order)) best = i;
    }
    return best;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      bool all_ended = false;
      const Id next = pick(all_ended);
      if (all_ended) break;
      if (next == kNone) {
        changed_.wait(lock);
        continue;
      }
      Task& task = tasks_[next];
      task.state = State::Running;
      if (task.encodes) ++encoding_;
      lock.unlock();
      bool ok = false;
      try {
        ok = task.run();
      } catch (...) {
        ok = false;
      }
      lock.lock();
      task.state = ok ? State::Done : State::Failed;
      if (task.encodes) --encoding_;
      changed_.notify_all();
    }
    changed_.notify_all();
  }

  std::vector<Task> tasks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int encoding_ = 0;
  int encode_limit_ = 1;
  const std::function<bool()>* stop_ = nullptr;
};

}  // namespace skarvel
