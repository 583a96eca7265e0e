#pragma once
// What the GUI benchmarks share: a lag probe of the GUI thread's event loop,
// the thread's own CPU time, the machine's load, running the event loop
// until a condition holds, a private environment and test clips.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "skarvel/process.h"

namespace skarvel::bench {

// CPU time of the calling thread: the work a call did, whatever else the
// machine runs meanwhile.
inline double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Longest lateness of a 5 ms timer while it runs: how long the GUI thread
// was kept from its events.
class LagProbe {
 public:
  LagProbe() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      const double cpu = thread_cpu_ms();
      const qint64 late = now - last_ns_ - 5'000'000;
      if (late > 50'000'000) ++over_goal_;
      if (late > worst_ns_) {
        worst_ns_ = late;
        worst_at_ns_ = last_ns_;
        worst_cpu_ms_ = cpu - last_cpu_ms_;
      }
      last_ns_ = now;
      last_cpu_ms_ = cpu;
    });
  }
  void start() {
    worst_ns_ = 0;
    worst_at_ns_ = 0;
    over_goal_ = 0;
    last_cpu_ms_ = thread_cpu_ms();
    clock_.start();
    last_ns_ = 0;
    timer_.start();
  }
  double stop_ms() {
    timer_.stop();
    return static_cast<double>(worst_ns_) / 1e6;
  }
  // When the longest stall began, in seconds after start().
  double worst_at_s() const { return static_cast<double>(worst_at_ns_) / 1e9; }
  // CPU time the GUI thread spent within the longest stall: near its length
  // when the thread was busy, far below when it waited or was not scheduled.
  double worst_cpu_ms() const { return worst_cpu_ms_; }
  // Stalls longer than 50 ms.
  int over_goal() const { return over_goal_; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ns_ = 0;
  qint64 worst_ns_ = 0;
  qint64 worst_at_ns_ = 0;
  int over_goal_ = 0;
  double last_cpu_ms_ = 0.0;
  double worst_cpu_ms_ = 0.0;
};


inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one.empty() ? "?" : one + " " + five + " " + fifteen;
}

// Sleeps in the event loop between events: processEvents with a time limit
// never waits (it polls in a busy loop), which would take a core from the
// work being measured.
template <class Done>
inline bool run_until(Done done, int limit_ms) {
  QElapsedTimer clock;
  clock.start();
  QTimer wake;  // `done` is looked at least this often
  wake.start(10);
  while (!done() && clock.elapsed() < limit_ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return done();
}

inline void run_for(int ms) { run_until([] { return false; }, ms); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Nothing of the user's: settings, caches and runtime files live in `dir`;
// widgets run offscreen unless QT_QPA_PLATFORM says otherwise.
inline void use_private_environment(const std::filesystem::path& dir) {
  const std::filesystem::path runtime = dir / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

inline bool ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-y", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = skarvel::run(argv, {.merge_stderr = true});
  if (!r.ok()) std::fprintf(stderr, "ffmpeg failed: %s\n", r.out.c_str());
  return r.ok();
}

// A test-pattern H.264/AAC clip of `size` ("WxH") at 30 fps.
inline bool make_clip(const std::filesystem::path& out, const std::string& size, int seconds) {
  const std::string d = std::to_string(seconds);
  return ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30:duration=" + d, "-f", "lavfi", "-i",
                 "sine=frequency=440:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                 "yuv420p", "-c:a", "aac", "-shortest", out.string()});
}

}  // namespace skarvel::bench
