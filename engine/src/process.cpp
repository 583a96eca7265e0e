#include "skarvel/process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include "skarvel/errors.h"

extern char** environ;

namespace skarvel {

namespace {

// How long a child asked to stop (SIGTERM) may take before it is killed.
constexpr auto kStopGrace = std::chrono::milliseconds(2000);
// How often run() looks at the cancel flag while the child is quiet.
constexpr int kCancelPollMs = 100;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);  // never retried on EINTR: on Linux the fd is gone either way
    fd = -1;
  }
}

int status_from_wait(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

[[noreturn]] void throw_cannot_start(const std::string& program, int err) {
  std::string message = "Cannot start " + program + ": " + std::strerror(err);
  if (program.find('/') == std::string::npos && err == ENOENT) {
    message += " (is it installed and on PATH?)";
  }
  throw ToolError(message);
}

// What the child of a fork needs to become the program.
struct ChildSetup {
  const char* program;  // resolved path
  char* const* argv;
  LaunchOptions options;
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
#ifdef __linux__
  // The child dies with its parent, also when the parent is killed and has
  // no chance to stop it. A parent that died before this call is caught by
  // the parent test after it (the child was re-parented by then).
  if (setup.parent != 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != setup.parent) ::_exit(127);
  }
#endif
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
  switch (setup.options.out) {
    case Stream::Pipe:
      if (!place_fd(setup.out_write, 1)) fail(errno);
      break;
    case Stream::Null:
      if (!place_null(1, O_WRONLY)) fail(errno);
      break;
    default:
      break;
  }
  switch (setup.options.err) {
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

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::mutex g_record_mutex;  // guards g_recording and g_recorded
bool g_recording = false;
std::vector<std::vector<std::string>> g_recorded;

void record_start(const std::vector<std::string>& argv) {
  std::lock_guard lock(g_record_mutex);
  if (g_recording) g_recorded.push_back(argv);
}

}  // namespace

void _record_starts(bool on) {
  std::lock_guard lock(g_record_mutex);
  g_recording = on;
  g_recorded.clear();
}

std::vector<std::vector<std::string>> _recorded_starts() {
  std::lock_guard lock(g_record_mutex);
  return g_recorded;
}

std::string find_on_path(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) {
    return is_executable_file(program) ? program : std::string{};
  }
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(begin, end - begin);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    begin = end + 1;
  }
  return {};
}

std::shared_ptr<Process> Process::start(const std::vector<std::string>& argv,
                                        LaunchOptions options) {
  if (argv.empty() || argv[0].empty()) throw InternalError("Process::start: empty command");
  record_start(argv);
  if (options.out == Stream::MergeIntoStdout) {
    throw InternalError("Process::start: standard output cannot be merged into itself");
  }

  std::shared_ptr<Process> proc(new Process());
  proc->program_ = argv[0];

  // Every descriptor made here is close-on-exec, so a child started
  // concurrently by another thread never inherits this child's pipes.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };
  if (options.out == Stream::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    throw_cannot_start(proc->program_, e);
  }
  if (options.err == Stream::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    throw_cannot_start(proc->program_, e);
  }

  // Everything the child needs is prepared here: between fork and exec the
  // child of a threaded process may only make async-signal-safe calls (no
  // allocation, no locks).
  const std::string program = argv[0].find('/') == std::string::npos
                                  ? find_on_path(argv[0])
                                  : argv[0];
  if (program.empty()) {
    close_all();
    throw_cannot_start(proc->program_, ENOENT);
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child reports a failed exec through this pipe; it closes on a
  // successful exec, so an empty read means the program runs.
  int exec_pipe[2] = {-1, -1};
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    throw_cannot_start(proc->program_, e);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    child_exec(ChildSetup{program.c_str(), args.data(), options, out_pipe[1], err_pipe[1],
                          exec_pipe[1], options.die_with_parent ? parent : 0});
  }
  const int fork_errno = errno;
  close_fd(exec_pipe[1]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (pid < 0) {
    close_fd(exec_pipe[0]);
    close_all();
    throw_cannot_start(proc->program_, fork_errno);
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
    throw_cannot_start(proc->program_, exec_errno);
  }
  proc->pid_ = pid;
  proc->out_fd_ = out_pipe[0];
  proc->err_fd_ = err_pipe[0];
  return proc;
}

Process::~Process() {
  close_pipes();
  if (pid_ <= 0) return;
  if (!poll()) {
    terminate();
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (!poll() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!poll()) kill();
  }
  wait();
}

void Process::close_pipes() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void Process::signal_locked(int sig) {
  if (reaped_ || pid_ <= 0) return;
  // A child that has already exited (a zombie until reaped) is not counted
  // as stopped by us.
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid_) {
    return;
  }
  // The pid is not reaped (reaping happens under mutex_), so it still names
  // our child and cannot have been reused by a stranger.
  if (::kill(pid_, sig) == 0) killed_by_us_.store(true);
}

void Process::terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  signal_locked(SIGTERM);
}

void Process::kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  signal_locked(SIGKILL);
}

int Process::wait() {
  std::lock_guard<std::mutex> waiter(wait_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_ || pid_ <= 0) return status_;
  }
  // Wait for the exit without reaping, so terminate() from another thread
  // can still signal safely until the reap below, done under mutex_.
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    if (rc == 0 || errno != EINTR) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reaped_) {
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? status_from_wait(raw) : -1;
    reaped_ = true;
  }
  return status_;
}

std::optional<int> Process::poll() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ <= 0) return status_;
  if (reaped_) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  status_ = r == pid_ ? status_from_wait(raw) : -1;
  reaped_ = true;
  return status_;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  LaunchOptions launch;
  launch.out = Stream::Pipe;
  launch.err = options.merge_stderr ? Stream::MergeIntoStdout : Stream::Pipe;
  ProcessPtr proc = Process::start(argv, launch);
  if (options.registry && *options.registry) (*options.registry)(proc);

  RunResult result;
  struct Source {
    int fd;
    std::string* sink;
  };
  std::vector<Source> open;
  if (proc->stdout_fd() >= 0) open.push_back({proc->stdout_fd(), &result.out});
  if (proc->stderr_fd() >= 0) open.push_back({proc->stderr_fd(), &result.err});

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> kill_at;    // set once the child was asked to stop
  std::optional<Clock::time_point> give_up_at;  // set once a stopped child is reaped
  char buffer[65536];

  while (!open.empty()) {
    if (options.cancel && options.cancel->load() && !kill_at) {
      result.cancelled = true;
      proc->terminate();
      kill_at = Clock::now() + kStopGrace;
    }
    if (kill_at && Clock::now() >= *kill_at) proc->kill();
    if (kill_at && !give_up_at && proc->poll()) {
      // A grandchild may still hold the pipes; read what is there briefly,
      // then stop waiting for the end of stream.
      give_up_at = Clock::now() + std::chrono::milliseconds(500);
    }
    if (give_up_at && Clock::now() >= *give_up_at) break;

    std::vector<pollfd> fds;
    for (const auto& s : open) fds.push_back({s.fd, POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), options.cancel ? kCancelPollMs : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw InternalError(std::string("poll failed: ") + std::strerror(errno));
    }
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        open[i].sink->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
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
    char chunk[4096];
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      eof_ = true;
    } else if (errno != EINTR) {
      eof_ = true;  // a broken pipe ends the stream like a closed one
    }
  }
}

}  // namespace skarvel
