#pragma once
// What the launcher's implementations share (not part of the public API).
#include <chrono>
#include <string>
#include <vector>

#include "skarvel/platform/process.h"

namespace skarvel::detail {

// How long a child asked to stop may take before it is killed.
constexpr auto kStopGrace = std::chrono::milliseconds(2000);

// The checks every launcher makes first: refuses an empty command and a
// standard output merged into itself (InternalError), and keeps argv for
// _recorded_starts() while recording is on.
void begin_start(const std::vector<std::string>& argv, const LaunchOptions& options);

// "Cannot start <program>: <reason>", with a hint about the search path when
// a bare name was not found.
[[noreturn]] void throw_cannot_start(const std::string& program, const std::string& reason,
                                     bool not_found);

// True for an existing regular file this process may execute.
bool is_executable_file(const std::string& path);

}  // namespace skarvel::detail
