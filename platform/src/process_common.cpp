// The parts of the launcher that are the same on every system: running a
// child to its end, reading lines, the start recorder and program lookup.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "process_impl.h"
#include "skarvel/errors.h"
#include "skarvel/platform/process.h"

namespace skarvel {

namespace {

std::mutex g_record_mutex;  // guards g_recording and g_recorded
bool g_recording = false;
std::vector<std::vector<std::string>> g_recorded;

bool is_separator(char c, const LookupRules& rules) {
  return c == '/' || (rules.windows_paths && c == '\\');
}

bool names_a_path(std::string_view program, const LookupRules& rules) {
  if (std::any_of(program.begin(), program.end(), [&](char c) { return is_separator(c, rules); })) {
    return true;
  }
  return rules.windows_paths && program.size() >= 2 && program[1] == ':';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

namespace detail {

void begin_start(const std::vector<std::string>& argv, const LaunchOptions& options) {
  if (argv.empty() || argv[0].empty()) throw InternalError("Process::start: empty command");
  {
    std::lock_guard lock(g_record_mutex);
    if (g_recording) g_recorded.push_back(argv);
  }
  if (options.out == Stream::MergeIntoStdout) {
    throw InternalError("Process::start: standard output cannot be merged into itself");
  }
}

void throw_cannot_start(const std::string& program, const std::string& reason, bool not_found) {
  std::string message = "Cannot start " + program + ": " + reason;
  if (not_found && !names_a_path(program, lookup_rules())) message += " (is it installed and on PATH?)";
  throw ToolError(message);
}

}  // namespace detail

void _record_starts(bool on) {
  std::lock_guard lock(g_record_mutex);
  g_recording = on;
  g_recorded.clear();
}

std::vector<std::vector<std::string>> _recorded_starts() {
  std::lock_guard lock(g_record_mutex);
  return g_recorded;
}

LookupRules lookup_rules() {
  LookupRules rules;
#if defined(_WIN32)
  rules.list_separator = ';';
  rules.extensions = {".exe", ".com"};
  rules.windows_paths = true;
#elif defined(__APPLE__)
  rules.front_folders = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
#endif
  return rules;
}

std::vector<std::string> _lookup_candidates(std::string_view program, std::string_view search_path,
                                            const LookupRules& rules) {
  std::vector<std::string> out;
  if (program.empty()) return out;
  // With extensions, a name that already ends in one of them is tried as
  // it is and nothing else; any other name only with each extension added.
  std::vector<std::string> names;
  if (rules.extensions.empty()) {
    names.emplace_back(program);
  } else {
    const std::string low = lower(program);
    const bool has_ext = std::any_of(rules.extensions.begin(), rules.extensions.end(), [&](const std::string& e) {
      return low.size() > e.size() && low.ends_with(lower(e));
    });
    if (has_ext) {
      names.emplace_back(program);
    } else {
      for (const auto& e : rules.extensions) names.push_back(std::string(program) + e);
    }
  }
  if (names_a_path(program, rules)) return names;

  std::vector<std::string> folders = rules.front_folders;
  std::size_t begin = 0;
  while (begin <= search_path.size()) {
    std::size_t end = search_path.find(rules.list_separator, begin);
    if (end == std::string_view::npos) end = search_path.size();
    std::string dir(search_path.substr(begin, end - begin));
    if (rules.windows_paths && dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);  // Windows allows quoted folders
    }
    if (dir.empty()) dir = ".";
    if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(dir);
    begin = end + 1;
  }
  const char sep = rules.windows_paths ? '\\' : '/';
  for (const auto& dir : folders) {
    const bool ends_with_sep = !dir.empty() && is_separator(dir.back(), rules);
    for (const auto& name : names) out.push_back(ends_with_sep ? dir + name : dir + sep + name);
  }
  return out;
}

std::string find_on_path(const std::string& program) {
  const char* env = std::getenv("PATH");
#ifdef _WIN32
  const std::string path = env ? env : "";
#else
  const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
#endif
  for (const auto& candidate : _lookup_candidates(program, path, lookup_rules())) {
    if (detail::is_executable_file(candidate)) return candidate;
  }
  return {};
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  LaunchOptions launch;
  launch.out = Stream::Pipe;
  launch.err = options.merge_stderr ? Stream::MergeIntoStdout : Stream::Pipe;
  ProcessPtr proc = Process::start(argv, launch);
  if (options.registry && *options.registry) (*options.registry)(proc);

  RunResult result;
  std::optional<Clock::time_point> kill_at;    // set once the child was asked to stop
  std::optional<Clock::time_point> give_up_at;  // set once a stopped child is reaped
  for (;;) {
    if (options.cancel && options.cancel->load() && !kill_at) {
      result.cancelled = true;
      proc->terminate();
      kill_at = Clock::now() + detail::kStopGrace;
    }
    if (kill_at && Clock::now() >= *kill_at) proc->kill();
    if (kill_at && !give_up_at && proc->poll()) {
      // A grandchild may still hold the pipes; read what is there briefly,
      // then stop waiting for the end of stream.
      give_up_at = Clock::now() + milliseconds(500);
    }
    if (give_up_at && Clock::now() >= *give_up_at) break;
    // The cancel flag is looked at every 100 ms while the child is quiet.
    const milliseconds timeout = options.cancel ? milliseconds(100) : milliseconds(1000);
    if (proc->read_any(result.out, result.err, timeout) == ReadStatus::End) break;
  }
  proc->close_pipes();
  result.status = proc->wait();
  // A child that finished on its own before the stop request is a normal result.
  if (result.cancelled && !proc->killed_by_us()) result.cancelled = false;
  return result;
}

bool LineReader::next(std::string& line) {
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line.assign(buffer_, 0, nl + 1);
      buffer_.erase(0, nl + 1);
      return true;
    }
    if (eof_) {
      if (buffer_.empty()) return false;
      line.swap(buffer_);
      buffer_.clear();
      return true;
    }
    if (process_.read(which_, buffer_, std::chrono::milliseconds(1000)) == ReadStatus::End) eof_ = true;
  }
}

}  // namespace skarvel
