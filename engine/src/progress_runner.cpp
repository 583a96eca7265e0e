#include "skarvel/progress_runner.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include "skarvel/errors.h"

namespace skarvel {

namespace {

using Clock = std::chrono::steady_clock;

// Once the child has exited, output still in the pipes is read; a pipe that
// stays open longer than this (held by a grandchild) is given up on.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);
constexpr int kPollMs = 200;

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Reads one stream of the child line by line (each line keeps its "\n";
// the last may lack it) until the end of the stream, or until the child has
// been gone for kDrainAfterExit without the stream ending.
template <class OnLine>
void pump_lines(Process& proc, Output which, OnLine on_line) {
  std::string buffer;
  std::optional<Clock::time_point> give_up_at;
  for (;;) {
    if (!give_up_at && proc.poll()) give_up_at = Clock::now() + kDrainAfterExit;
    auto timeout = std::chrono::milliseconds(kPollMs);
    if (give_up_at) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*give_up_at - Clock::now());
      if (left.count() <= 0) break;
      timeout = std::min(left, timeout);
    }
    const std::size_t before = buffer.size();
    const ReadStatus status = proc.read(which, buffer, timeout);
    if (status == ReadStatus::End) break;
    if (status == ReadStatus::Timeout) continue;
    std::size_t start = 0;
    for (auto nl = buffer.find('\n', before); nl != std::string::npos; nl = buffer.find('\n', start)) {
      on_line(std::string_view(buffer).substr(start, nl + 1 - start));
      start = nl + 1;
    }
    buffer.erase(0, start);
  }
  if (!buffer.empty()) on_line(std::string_view(buffer));
}

// Runs argv to its end, handing each standard-output line to
// `on_progress_line` (see _run_with_progress).
void run_reading_progress(const std::vector<std::string>& argv, const ProcessRegistry& registry,
                          const std::function<void(std::string_view)>& on_progress_line) {
  LaunchOptions launch;
  launch.out = Stream::Pipe;
  launch.err = Stream::Pipe;
  const ProcessPtr proc = Process::start(argv, launch);

  // Any failure from here on stops the child first, so neither this thread
  // nor the reader waits on a process nobody will read from any more.
  auto stop_child = [&proc] {
    proc->kill();
    proc->wait();
  };

  if (registry) {
    try {
      registry(proc);
    } catch (...) {
      stop_child();
      throw;
    }
  }

  // The tail is written only by the reader thread until it is joined.
  std::deque<std::string> tail;
  std::thread reader([&tail, &proc] {
    pump_lines(*proc, Output::Err, [&tail](std::string_view line) {
      tail.emplace_back(line);
      if (tail.size() > STDERR_TAIL_LINES) tail.pop_front();
    });
  });

  int rc = 0;
  try {
    pump_lines(*proc, Output::Out, on_progress_line);
    rc = proc->wait();
  } catch (...) {
    stop_child();
    reader.join();
    throw;
  }
  reader.join();
  proc->close_pipes();

  if (rc != 0) {
    std::string message = "ffmpeg failed (rc=" + std::to_string(rc) + "):\n";
    for (const auto& line : tail) message += line;
    throw ToolError(message);
  }
}

}  // namespace

std::optional<double> _progress_fraction(std::string_view line, double expected_seconds) {
  // A line is "key=value" with one of the keys out_time_us, progress or
  // out_time_ms and a non-empty value.
  const std::string_view text = trim(line);
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq + 1 == text.size()) return std::nullopt;
  const std::string_view key = text.substr(0, eq);
  const std::string_view value = text.substr(eq + 1);
  if (key != "out_time_us" && key != "progress" && key != "out_time_ms") return std::nullopt;
  if (key == "out_time_us") {
    long long us = 0;
    const char* first = value.data();
    const char* last = value.data() + value.size();
    if (first != last && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, us);
    if (ec != std::errc{} || end != last) return std::nullopt;  // "N/A"
    const double expected = expected_seconds > 0 ? expected_seconds : 1.0;
    return std::min(1.0, (static_cast<double>(us) / 1'000'000.0) / expected);
  }
  if (key == "progress" && value == "end") return 1.0;
  return std::nullopt;
}

std::optional<double> _frame_fraction(std::string_view line, int frames) {
  if (frames <= 0) return std::nullopt;
  const std::string_view text = trim(line);
  if (text.substr(0, 6) != "frame=") return std::nullopt;
  const std::string_view value = trim(text.substr(6));
  long long count = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return std::clamp(static_cast<double>(count) / frames, 0.0, 1.0);
}

void _run_with_progress(const std::vector<std::string>& argv, const ProgressTarget& target,
                        const ProgressCallback& progress, const ProcessRegistry& registry) {
  if (!progress) {
    _run_with_progress(argv, target.seconds, progress, registry);
    return;
  }
  double best = 0.0;
  run_reading_progress(argv, registry, [&](std::string_view line) {
    auto fraction = _progress_fraction(line, target.seconds);
    if (!fraction) fraction = _frame_fraction(line, target.frames);
    if (fraction && *fraction > best) {
      best = *fraction;
      progress(best);
    }
  });
}

void _run_with_progress(const std::vector<std::string>& argv, double expected_seconds,
                        const ProgressCallback& progress, const ProcessRegistry& registry) {
  run_reading_progress(argv, registry, [&](std::string_view line) {
    if (!progress) return;
    if (const auto fraction = _progress_fraction(line, expected_seconds)) progress(*fraction);
  });
}

}  // namespace skarvel
