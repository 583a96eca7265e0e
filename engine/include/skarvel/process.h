#pragma once
// The launcher: the only way this system starts a child process.
//
// Contract:
//  - argv[0] is a bare program name looked up on PATH (or a path containing
//    '/', used as given); no shell is ever involved.
//  - standard input is always the null device.
//  - standard output / standard error are each piped, merged into the
//    output pipe, sent to the null device, or inherited from the parent.
//  - a program that cannot be started throws ToolError naming the program
//    ("Cannot start ffmpeg: No such file or directory (is it installed and on
//    PATH?)").
//  - exit status: the exit code, or minus the signal number when a signal
//    ended the process.
//  - terminate() may be called from any thread at any time, any number of
//    times, also after the process has ended; it never signals a process
//    id that has already been reaped (so never a stranger that reused it).
//  - a Process destroyed while its child still runs terminates and reaps it:
//    no zombie and no orphaned child is ever left behind.
//  - on Linux a child dies (SIGKILL) when the process that started it dies,
//    even by a signal that leaves it no chance to clean up, unless the
//    launch opts out. The kernel ties this to the thread that started the
//    child: start children on a thread that outlives them (every call here
//    that waits for its child does).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace skarvel {

enum class Stream { Pipe, MergeIntoStdout, Null, Inherit };

struct LaunchOptions {
  Stream out = Stream::Pipe;   // standard output: Pipe, Null or Inherit
  Stream err = Stream::Pipe;   // standard error: any of the four
  // Linux: killed when this process (the starting thread) ends. Off only
  // for a program meant to outlive us, such as the browser a sign-in opens.
  bool die_with_parent = true;
};

class Process {
 public:
  // Starts argv. Throws ToolError when the program cannot be started.
  static std::shared_ptr<Process> start(const std::vector<std::string>& argv,
                                        LaunchOptions options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& program() const { return program_; }

  // Read ends of the pipes (-1 when that stream is not piped). The caller
  // owns reading them; the fds are closed by close_pipes() or the destructor.
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  void close_pipes();

  // Asks the child to stop (SIGTERM). Thread-safe and idempotent.
  void terminate();
  // Forces the child to stop (SIGKILL). Thread-safe and idempotent.
  void kill();
  // True once terminate() or kill() signalled a child that had not exited yet.
  bool killed_by_us() const { return killed_by_us_.load(); }

  // Blocks until the child has exited and returns its status (exit code, or
  // -signal). Safe to call from several threads and repeatedly.
  int wait();
  // The status if the child has exited already, without blocking.
  std::optional<int> poll();

 private:
  Process() = default;
  void signal_locked(int sig);

  pid_t pid_ = -1;
  std::string program_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::mutex mutex_;           // guards reaped_ and status_
  std::mutex wait_mutex_;      // serialises blocking waiters
  bool reaped_ = false;
  int status_ = 0;
  std::atomic<bool> killed_by_us_{false};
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

// Reads a pipe line by line. Lines keep their line end ("\n"); the last line
// may lack one. Returns false at end of stream.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool next(std::string& line);

 private:
  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

// Test hook: while on, every argument vector Process::start is given is
// kept, in start order (whether or not the program could start). Lets tests
// count which ffmpeg runs a render made without timing anything.
void _record_starts(bool on);
std::vector<std::vector<std::string>> _recorded_starts();

// Resolves a bare program name on PATH; empty when it is not found.
std::string find_on_path(const std::string& program);

}  // namespace skarvel
