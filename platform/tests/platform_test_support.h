/*
 * Gives the platform tests a temporary folder, whole-file reading and writing, polling with a time
 * limit, and temporary environment changes. TempDir and ScopedEnv do their work in the constructor
 * and undo it in the destructor, so a test that returns early on a failed assertion still cleans
 * up.
 */
#pragma once
// Small fixtures of the platform tests (no engine here).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "skarvel/platform/files.h"

namespace skarvel::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // The process id and a random number keep test programs running at the same time out of each
    // other's folders.
    path_ = fs::temp_directory_path() / ("skarvel-platform-" + std::to_string(current_process_id()) + "-" +
                                         std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing, which in a destructor would
    // end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time, while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& path, const std::string& text) {
  // Binary mode keeps "\n" as one byte on Windows. The temporary stream closes at the end of the
  // statement, so the text can be read straight afterwards.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as empty text.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Polls `done` every 10 ms for up to `limit`; true once it holds.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Checked after `done`, so the condition is tried at least once even with a limit of zero.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Sets an environment variable for the scope, restoring it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, because setting the variable may invalidate the pointer from
    // getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    set(name, value);
  }
  ~ScopedEnv() { set(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");  // an empty value removes it here
#else
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
#endif
  }

  // Only the pointer is kept, so the name must outlive this object, as a string literal does.
  const char* name_;
  // Empty optional means the variable did not exist, and the destructor then removes it.
  std::optional<std::string> old_;
};

}  // namespace skarvel::test
