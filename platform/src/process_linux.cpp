// The Linux launcher: fork and exec, with the child tied to its parent by
// PR_SET_PDEATHSIG and every inherited descriptor closed by close_range.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process_impl.h"
#include "process_posix.h"
#include "skarvel/errors.h"

extern char** environ;

namespace skarvel {

using detail::close_fd;
using detail::status_from_wait;

namespace {

[[noreturn]] void throw_cannot_start(const std::string& program, int err) {
  detail::throw_cannot_start(program, std::strerror(err), err == ENOENT);
}

// What the child of a fork needs to become the program.
struct ChildSetup {
  const char* program;  // resolved path
  char* const* argv;
  Stream out;
  Stream err;
  int out_write;        // write end of the output pipe, or -1
  int err_write;        // write end of the error pipe, or -1
  int report;           // where a failed exec writes its errno
  pid_t parent;         // the process the child must not outlive; 0: none
};

// Makes `fd` the descriptor `target`, open across exec. Async-signal-safe.
bool place_fd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  while (::dup2(fd, target) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool place_null(int target, int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  return fd >= 0 && place_fd(fd, target);
}

// Marks every descriptor above standard error close-on-exec, so the child
// inherits none of this process's files and sockets (a server's listening
// and client sockets included), whoever opened them and how. The exec
// report pipe stays usable until exec. Async-signal-safe.
void close_inherited_on_exec() {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Kernels before 5.11: one descriptor at a time, up to the limit.
  rlimit limit{};
  const long last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<long>(limit.rlim_cur)
                        : 65536;
  for (long fd = 3; fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// The forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void child_exec(const ChildSetup& setup) {
  const auto fail = [&setup](int err) {
    while (::write(setup.report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  // The child dies with its parent, also when the parent is killed and has
  // no chance to stop it. A parent that died before this call is caught by
  // the parent test after it (the child was re-parented by then).
  if (setup.parent != 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != setup.parent) ::_exit(127);
  }
  // Default signal handling and nothing blocked, even when this process
  // ignores SIGPIPE or a thread blocks signals.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (!place_null(0, O_RDONLY)) fail(errno);
  switch (setup.out) {
    case Stream::Pipe:
      if (!place_fd(setup.out_write, 1)) fail(errno);
      break;
    case Stream::Null:
      if (!place_null(1, O_WRONLY)) fail(errno);
      break;
    default:
      break;
  }
  switch (setup.err) {
    case Stream::Pipe:
      if (!place_fd(setup.err_write, 2)) fail(errno);
      break;
    case Stream::MergeIntoStdout:
      if (!place_fd(1, 2)) fail(errno);
      break;
    case Stream::Null:
      if (!place_null(2, O_WRONLY)) fail(errno);
      break;
    case Stream::Inherit:
      break;
  }
  close_inherited_on_exec();
  ::execve(setup.program, setup.argv, environ);
  fail(errno);
  ::_exit(127);  // not reached
}

}  // namespace

std::string_view launcher_kind() { return "linux"; }

std::shared_ptr<Process> Process::start(const std::vector<std::string>& argv,
                                        LaunchOptions options) {
  detail::begin_start(argv, options);

  auto impl = std::make_unique<Impl>();
  impl->program = argv[0];

  // Every descriptor made here is close-on-exec, so a child started
  // concurrently by another thread never inherits this child's pipes.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };
  if (options.out == Stream::Pipe && !detail::make_pipe(out_pipe)) {
    const int e = errno;
    close_all();
    throw_cannot_start(impl->program, e);
  }
  if (options.err == Stream::Pipe && !detail::make_pipe(err_pipe)) {
    const int e = errno;
    close_all();
    throw_cannot_start(impl->program, e);
  }

  // Everything the child needs is prepared here: between fork and exec the
  // child of a threaded process may only make async-signal-safe calls (no
  // allocation, no locks).
  const std::string program = argv[0].find('/') == std::string::npos
                                  ? find_on_path(argv[0])
                                  : argv[0];
  if (program.empty()) {
    close_all();
    throw_cannot_start(impl->program, ENOENT);
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child reports a failed exec through this pipe; it closes on a
  // successful exec, so an empty read means the program runs.
  int exec_pipe[2] = {-1, -1};
  if (!detail::make_pipe(exec_pipe)) {
    const int e = errno;
    close_all();
    throw_cannot_start(impl->program, e);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    child_exec(ChildSetup{program.c_str(), args.data(), options.out, options.err, out_pipe[1], err_pipe[1],
                          exec_pipe[1], options.die_with_parent ? parent : 0});
  }
  const int fork_errno = errno;
  close_fd(exec_pipe[1]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (pid < 0) {
    close_fd(exec_pipe[0]);
    close_all();
    throw_cannot_start(impl->program, fork_errno);
  }
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(exec_pipe[0]);
  if (got > 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    close_all();
    throw_cannot_start(impl->program, exec_errno);
  }
  impl->pid = pid;
  impl->out_fd = out_pipe[0];
  impl->err_fd = err_pipe[0];
  return std::shared_ptr<Process>(new Process(std::move(impl)));
}

void Process::Impl::signal_locked(int sig) {
  if (reaped || pid <= 0) return;
  // A child that has already exited (a zombie until reaped) is not counted
  // as stopped by us.
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid) {
    return;
  }
  // The pid is not reaped (reaping happens under mutex_), so it still names
  // our child and cannot have been reused by a stranger.
  if (::kill(pid, sig) == 0) killed_by_us.store(true);
}

int Process::wait() {
  std::lock_guard<std::mutex> waiter(impl_->wait_mutex);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->reaped || impl_->pid <= 0) return impl_->status;
  }
  // Wait for the exit without reaping, so terminate() from another thread
  // can still signal safely until the reap below, done under mutex_.
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT);
    if (rc == 0 || errno != EINTR) break;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->reaped) {
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(impl_->pid, &raw, 0);
    } while (r < 0 && errno == EINTR);
    impl_->status = r == impl_->pid ? status_from_wait(raw) : -1;
    impl_->reaped = true;
  }
  return impl_->status;
}

std::optional<int> Process::poll() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->pid <= 0) return impl_->status;
  if (impl_->reaped) return impl_->status;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(impl_->pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  impl_->status = r == impl_->pid ? status_from_wait(raw) : -1;
  impl_->reaped = true;
  return impl_->status;
}

}  // namespace skarvel
