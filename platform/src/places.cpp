/*
 * Answers where the user's folders and this program live and how many cores and open files it may
 * use, and makes a few requests of the system, with the platform chosen at compile time. The
 * folder functions build on each other: a usable environment variable wins, and otherwise a fixed
 * suffix is put on the home folder. A failed lookup yields an empty path, 0 or a cruder figure,
 * while opening a target throws instead. No result is cached, so a changed environment or limit
 * shows in the next call.
 */
#include "skarvel/platform/places.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "skarvel/errors.h"
#include "skarvel/platform/names.h"
#include "skarvel/platform/process.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#else
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__) && !defined(SKARVEL_PORTABLE_POSIX)
#include <sched.h>
#endif

namespace skarvel {

namespace fs = std::filesystem;

namespace {

// An unset and an empty variable both give an empty path, so callers need only one test.
fs::path env_path(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? path_from_utf8(value) : fs::path();
}

}  // namespace

fs::path home_dir() {
#ifdef _WIN32
  if (auto home = env_path("USERPROFILE"); !home.empty()) return home;
  const fs::path drive = env_path("HOMEDRIVE");
  const fs::path rest = env_path("HOMEPATH");
  // The native strings are joined as they stand: "C:" and "\Users\me" give "C:\Users\me".
  return drive.empty() || rest.empty() ? fs::path() : fs::path(drive.native() + rest.native());
#else
  if (auto home = env_path("HOME"); !home.empty()) return home;
  // The strings that pw points to live in this buffer, so it must last until the folder is copied
  // into the returned path.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry is no error: the call returns 0 and leaves found null, hence both
  // tests.
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
#endif
}

fs::path home_dir_of(const std::string& user) {
#ifdef _WIN32
  (void)user;
  return {};
#else
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
#endif
}

fs::path config_base_dir() {
#if defined(_WIN32)
  if (auto dir = env_path("APPDATA"); !dir.empty()) return dir;
  return home_dir() / "AppData" / "Roaming";
#elif defined(__APPLE__)
  return home_dir() / "Library" / "Application Support";
#else
  // One test covers three cases: an unset, empty or relative value is not absolute and falls
  // through to the home folder.
  if (auto dir = env_path("XDG_CONFIG_HOME"); dir.is_absolute()) return dir;
  return home_dir() / ".config";
#endif
}

fs::path cache_base_dir() {
#if defined(_WIN32)
  if (auto dir = env_path("LOCALAPPDATA"); !dir.empty()) return dir;
  return home_dir() / "AppData" / "Local";
#elif defined(__APPLE__)
  return home_dir() / "Library" / "Caches";
#else
  if (auto dir = env_path("XDG_CACHE_HOME"); dir.is_absolute()) return dir;
  return home_dir() / ".cache";
#endif
}

fs::path own_executable() {
#if defined(_WIN32)
  std::wstring buffer(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A path that does not fit is cut and n equals the buffer size, so that case fails rather than
  // returning a truncated path.
  if (n == 0 || n >= buffer.size()) return {};
  buffer.resize(n);
  return fs::path(buffer);
#elif defined(__APPLE__)
  // The first call is meant to fail: with size 0 it only stores the length needed, terminator
  // included.
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  std::error_code ec;
  // c_str() stops at the terminator; the whole buffer would carry its trailing null into the path.
  const fs::path resolved = fs::canonical(buffer.c_str(), ec);
  return ec ? fs::path(buffer.c_str()) : resolved;
#else
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
#endif
}

// Returns without waiting for the opener. On POSIX its exit status is dropped, so only a failure
// to start it is thrown.
void open_in_default_app(const std::string& target) {
#if defined(_WIN32)
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", path_from_utf8(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW signals success by a value above 32; the handle is not a real one.
  if (result <= 32) throw ToolError("Cannot open " + target);
#else
#if defined(__APPLE__)
  const std::vector<std::string> argv{"open", target};
#else
  const std::vector<std::string> argv{"xdg-open", target};
#endif
  LaunchOptions options;
  options.out = Stream::Null;
  options.err = Stream::Null;
  options.die_with_parent = false;  // the opener may hand over and leave
  // The opener is reaped on a thread of its own, so no zombie is left.
  auto opener = Process::start(argv, options);
  // The lambda's copy of the pointer keeps the Process alive. Without it the destructor would run
  // on return and terminate an opener still at work.
  std::thread([opener] { opener->wait(); }).detach();
#endif
}

// Names the calling thread, ignoring failure. Linux refuses names over 15 bytes, so they are cut:
// "skarvel-render-worker" becomes "skarvel-render-".
void set_thread_name(const std::string& name) {
#if defined(_WIN32)
  // Looked up at run time: older Windows 10 releases and some tool chains'
  // headers lack it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) set_description(::GetCurrentThread(), path_from_utf8(name).c_str());
#elif defined(__APPLE__)
  ::pthread_setname_np(name.substr(0, 63).c_str());
#elif defined(__GLIBC__) && !defined(SKARVEL_PORTABLE_POSIX)
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

// glibc may hold on to freed heap pages; this hands them back to the kernel. Elsewhere it does
// nothing.
void release_free_memory() {
#if defined(__GLIBC__) && !defined(SKARVEL_PORTABLE_POSIX)
  ::malloc_trim(0);
#endif
}

int usable_cores() {
  // hardware_concurrency() may return 0 when the count is unknown.
  const int machine = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
#if defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    int allowed = 0;
    // Each step clears the lowest set bit, so the loop runs once per allowed core: 1011 becomes
    // 1010, 1000, then 0, giving 3.
    for (DWORD_PTR bits = process; bits != 0; bits &= bits - 1) ++allowed;
    // A mask covers one processor group: past 64 cores it says too little.
    return std::max(1, machine > 64 ? machine : std::min(allowed, machine));
  }
#elif defined(__linux__) && !defined(SKARVEL_PORTABLE_POSIX)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Respects an affinity set from outside, such as by taskset; if the call fails, the machine's
  // count is used.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
#endif
  return machine;
}

#ifndef _WIN32
namespace {
// 0 stands for "no limit"; the callers also return 0 when the limit cannot be read.
long limit_in_force(const rlimit& limit) {
  return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<long>(limit.rlim_cur);
}
}  // namespace
#endif

long open_file_limit() {
#ifdef _WIN32
  return 0;
#else
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit_in_force(limit) : 0;
#endif
}

// Lifts the soft limit to the hard one, which needs no privilege, and returns the limit then in
// force: soft 1024 and hard 4096 give 4096.
long raise_open_file_limit() {
#ifdef _WIN32
  return 0;
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
#if defined(__APPLE__)
    // macOS refuses more than OPEN_MAX for a process.
    if (raised.rlim_cur > OPEN_MAX) raised.rlim_cur = OPEN_MAX;
#endif
    // limit changes only on success, so a refused raise reports the old value.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit_in_force(limit);
#endif
}

}  // namespace skarvel
