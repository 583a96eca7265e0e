#pragma once
// The launcher: the only way this system starts a child process.
//
// Contract:
//  - argv[0] is a bare program name looked up on the search path (see
//    find_on_path), or a path containing a separator, used as given; no shell
//    is ever involved.
//  - standard input is always the null device.
//  - standard output / standard error are each piped, merged into the
//    output pipe, sent to the null device, or inherited from the parent.
//    Callers never see the pipes themselves: they read with a time-out.
//  - a program that cannot be started throws ToolError naming the program
//    ("Cannot start ffmpeg: No such file or directory (is it installed and on
//    PATH?)").
//  - exit status: the exit code, or minus the signal number when a signal
//    ended the process (POSIX); on Windows a forced stop reports -9 and a
//    requested one -15, so callers see the same numbers everywhere.
//  - terminate() may be called from any thread at any time, any number of
//    times, also after the process has ended; it never signals a process
//    id that has already been reaped (so never a stranger that reused it).
//  - a Process destroyed while its child still runs terminates and reaps it:
//    no zombie and no orphaned child is ever left behind.
//  - a child dies when the process that started it dies, even by a signal
//    that leaves it no chance to clean up, unless the launch opts out:
//    Linux ties the child to the starting thread (start children on a
//    thread that outlives them; every call here that waits for its child
//    does), the portable POSIX launcher hands the child's process group to a
//    watcher that kills it once this process is gone, and Windows puts
//    every child in a job object that ends with this process.
//  - Windows: a child inherits only its own pipes and never opens a console
//    window.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarvel {

enum class Stream { Pipe, MergeIntoStdout, Null, Inherit };

// The two streams a caller may read from a child.
enum class Output { Out, Err };

// What a read with a time-out found.
enum class ReadStatus {
  Data,     // bytes were appended
  Timeout,  // nothing arrived in time; the stream is still open
  End,      // the stream has ended (or was never piped); nothing more comes
};

struct LaunchOptions {
  Stream out = Stream::Pipe;   // standard output: Pipe, Null or Inherit
  Stream err = Stream::Pipe;   // standard error: any of the four
  // Killed when this process ends. Off only for a program meant to outlive
  // us, such as the browser a sign-in opens.
  bool die_with_parent = true;
};

// Which launcher this build uses: "linux", "posix-spawn" or "win32".
std::string_view launcher_kind();

class Process {
 public:
  struct Impl;

  // Starts argv. Throws ToolError when the program cannot be started.
  static std::shared_ptr<Process> start(const std::vector<std::string>& argv,
                                        LaunchOptions options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The operating system's id of the child (for messages and claim files).
  std::int64_t pid() const;
  const std::string& program() const;

  // True while `which` is a pipe that has not been closed.
  bool piped(Output which) const;
  // Appends what the child wrote to `which`, waiting up to `timeout` for the
  // first bytes. One thread per stream at a time; the two streams may be
  // read from two threads.
  ReadStatus read(Output which, std::string& sink, std::chrono::milliseconds timeout);
  // Reads whichever piped stream has data (standard output into `out`,
  // standard error into `err`), waiting up to `timeout`. End once every
  // piped stream has ended.
  ReadStatus read_any(std::string& out, std::string& err, std::chrono::milliseconds timeout);
  // Closes the read ends; the child then sees a broken pipe if it writes.
  void close_pipes();

  // Asks the child to stop (SIGTERM). Thread-safe and idempotent.
  void terminate();
  // Forces the child to stop (SIGKILL). Thread-safe and idempotent.
  void kill();
  // True once terminate() or kill() signalled a child that had not exited yet.
  bool killed_by_us() const;

  // Blocks until the child has exited and returns its status (exit code, or
  // -signal). Safe to call from several threads and repeatedly.
  int wait();
  // The status if the child has exited already, without blocking.
  std::optional<int> poll();

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using ProcessPtr = std::shared_ptr<Process>;

// A cancel token shared between the one who runs work and the one who may
// stop it. Checked by run() while it waits on the pipes.
using CancelFlag = std::atomic<bool>;

struct RunResult {
  int status = 0;        // exit code, or -signal
  std::string out;       // standard output (with standard error when merged)
  std::string err;       // standard error when piped separately
  bool cancelled = false;  // the child was stopped because `cancel` was set
  bool ok() const { return status == 0 && !cancelled; }
};

struct RunOptions {
  bool merge_stderr = false;          // capture 2>&1 into `out`
  const CancelFlag* cancel = nullptr; // polled while the child runs
  // Handed the process right after it started, before any output is read
  // (render jobs register it so that cancel() can terminate it).
  std::function<void(const ProcessPtr&)>* registry = nullptr;
};

// Runs argv to completion, capturing its output, watching the pipes and the
// cancel flag together. Once the flag is set the child is asked to stop
// (SIGTERM), killed after a short grace, drained and reaped; `cancelled` is
// then true unless the child had already finished on its own. Throws
// ToolError only when the program cannot be started; a non-zero status is
// reported in the result, not thrown.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Reads one stream of a child line by line. Lines keep their line end
// ("\n"); the last line may lack one. Returns false at end of stream.
class LineReader {
 public:
  LineReader(Process& process, Output which) : process_(process), which_(which) {}
  bool next(std::string& line);

 private:
  Process& process_;
  Output which_;
  std::string buffer_;
  bool eof_ = false;
};

// Test hook: while on, every argument vector Process::start is given is
// kept, in start order (whether or not the program could start). Lets tests
// count which ffmpeg runs a render made without timing anything.
void _record_starts(bool on);
std::vector<std::vector<std::string>> _recorded_starts();

// How a bare program name is looked up on this system.
struct LookupRules {
  char list_separator = ':';               // between folders of the search path
  std::vector<std::string> extensions;     // tried in order; empty: the name as is
  std::vector<std::string> front_folders;  // searched before the search path
  bool windows_paths = false;              // "\" and "C:" make a name a path
};

// The rules of the system this build runs on: ":" and no extensions on
// Linux; macOS also searches its package managers' folders first; Windows
// splits at ";" and tries only ".exe" and ".com" (never ".bat" or ".cmd",
// which would run through a shell).
LookupRules lookup_rules();

// The candidate files for `program` under `rules`, in the order they are
// tried (pure: touches no file). A name that is already a path is its only
// candidate; an empty folder in the list means the current folder.
std::vector<std::string> _lookup_candidates(std::string_view program, std::string_view search_path,
                                            const LookupRules& rules);

// Resolves a bare program name on the search path (or checks a path); empty
// when it is not found or is not an executable file.
std::string find_on_path(const std::string& program);

}  // namespace skarvel
