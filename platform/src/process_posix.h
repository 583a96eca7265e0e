#pragma once
// The state of a child on a POSIX system, shared by the Linux launcher and
// the portable posix_spawn launcher.
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>

#include "skarvel/platform/process.h"

namespace skarvel {

struct Process::Impl {
  pid_t pid = -1;
  std::string program;
  int out_fd = -1;
  int err_fd = -1;
  std::mutex mutex;       // guards reaped and status
  std::mutex wait_mutex;  // serialises blocking waiters
  bool reaped = false;
  int status = 0;
  std::atomic<bool> killed_by_us{false};

  // Sends `sig` unless the child has exited already; called under `mutex`.
  void signal_locked(int sig);
};

namespace detail {

void close_fd(int& fd);
int status_from_wait(int raw);
// A pipe whose two ends are closed on exec.
bool make_pipe(int fds[2]);

}  // namespace detail
}  // namespace skarvel
