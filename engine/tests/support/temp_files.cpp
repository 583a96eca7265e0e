// The temporary folders and whole-file helpers of the tests, apart from
// the media fixtures so that they build wherever the tests do.
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "skarvel/platform/process.h"
#include "test_support.h"

namespace skarvel::test {

std::optional<std::string> missing_shell() {
#ifdef _WIN32
  return "needs a POSIX shell: the fake tools are shell scripts";
#else
  return std::nullopt;
#endif
}

std::optional<std::string> missing_ffmpeg() {
  // Looked up once per process, on the first call; a later change of PATH does not alter the
  // answer. Both tools must be there.
  static const bool found = !find_on_path("ffmpeg").empty() && !find_on_path("ffprobe").empty();
  if (found) return std::nullopt;
  return "needs ffmpeg and ffprobe on the search path (none found)";
}

void set_env(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value ? value : "");  // an empty value removes it here
#else
  // An empty value keeps the variable set but empty here; only a null pointer removes it.
  if (value) ::setenv(name, value, 1); else ::unsetenv(name);
#endif
}

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto candidate = fs::temp_directory_path() /
                     ("skarvel-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // False when the name already exists, so a folder made by someone else is never adopted and
    // later deleted by the destructor; the loop then draws another number.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

void write_text(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  // An empty file sets failbit on s because nothing is inserted, but str() still returns an empty
  // string.
  s << in.rdbuf();
  return s.str();
}

}  // namespace skarvel::test
