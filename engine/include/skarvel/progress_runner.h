#pragma once
// Runs an encoding ffmpeg and turns its machine-readable progress
// ("-progress pipe:1") into a fraction for the caller.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel/process.h"

namespace skarvel {

// Fraction of the work done; called on the thread that runs the encode.
using ProgressCallback = std::function<void(double)>;
// Handed each started process at once, so that a job can terminate it.
using ProcessRegistry = std::function<void(const ProcessPtr&)>;

// How many standard-error lines a failure message carries.
inline constexpr std::size_t STDERR_TAIL_LINES = 30;

// The fraction one progress line stands for, or nothing for a line that
// carries none. "out_time_us=N" gives min(1, N / 1e6 / expected_seconds)
// (no lower bound), "progress=end" gives 1.0; "out_time_us=N/A",
// "out_time_ms" and other lines give nothing. White space around the line
// is ignored.
std::optional<double> _progress_fraction(std::string_view line, double expected_seconds);

// What a run is expected to write: seconds of output and, when known,
// frames. Frames count from the first frame encoded, while the output time
// waits until every branch of a filter graph has produced something.
struct ProgressTarget {
  double seconds = 1.0;
  int frames = 0;  // 0: progress by output time only
};

// The fraction a "frame=N" progress line stands for against `frames`
// expected (min(1, N / frames)); nothing for other lines or without frames.
std::optional<double> _frame_fraction(std::string_view line, int frames);

// Runs argv (which ends in "-progress" "pipe:1" and the output) to its end.
// The registry, when given, gets the process before any output is read.
// A non-zero exit throws ToolError "ffmpeg failed (rc=N):\n" followed by the
// last STDERR_TAIL_LINES lines of standard error exactly as written. A
// program that cannot be started throws the launcher's ToolError.
// Whatever happens (also an exception from the callback), the child is
// reaped and the reader thread joined before this returns.
void _run_with_progress(const std::vector<std::string>& argv, double expected_seconds,
                        const ProgressCallback& progress = {},
                        const ProcessRegistry& registry = {});

// The same, reporting the larger of the time and frame fractions, never
// less than what it reported before.
void _run_with_progress(const std::vector<std::string>& argv, const ProgressTarget& target,
                        const ProgressCallback& progress = {},
                        const ProcessRegistry& registry = {});

}  // namespace skarvel
