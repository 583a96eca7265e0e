// The portable POSIX launcher (macOS, and Linux when built as its stand-in):
// posix_spawn with every descriptor closed unless passed on, default signal
// handling and an empty signal mask in the child. A system without
// PR_SET_PDEATHSIG cannot tie a child to its parent, so each child that must
// die with us leads its own process group, and one watcher process per
// editor kills the groups still registered once our end of its socket
// closes, which happens however this process ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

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

// The watcher reads "+GROUP" and "-GROUP" lines; at the end of its input it
// kills every group still listed. It ignores the signals a terminal or a
// session end sends to the editor, so it outlives it long enough to act.
constexpr const char* kWatcherScript =
    "trap '' HUP INT QUIT TERM PIPE\n"
    "groups=' '\n"
    "while IFS= read -r line; do\n"
    "  case $line in\n"
    "    +*) groups=\"$groups${line#+} \" ;;\n"
    "    -*) id=${line#-}\n"
    "        case $groups in *\" $id \"*) groups=\"${groups%% $id *} ${groups#* $id }\" ;; esac ;;\n"
    "  esac\n"
    "done\n"
    "for g in $groups; do kill -s KILL -- \"-$g\" 2>/dev/null; done\n";

class Watcher {
 public:
  // Registers a new child's group; false when no watcher could be started.
  bool add(pid_t group) {
    std::lock_guard lock(mutex_);
    if (!started_) start_locked();
    return send_locked('+', group);
  }
  void remove(pid_t group) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) send_locked('-', group);
  }

 private:
  void start_locked() {
    started_ = true;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
    ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(pair[1], F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(pair[0], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(&attr, flags);
    const char* argv[] = {"sh", "-c", kWatcherScript, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(pair[1]);
    if (rc != 0) {
      ::close(pair[0]);
      return;
    }
    fd_ = pair[0];
  }

  bool send_locked(char op, pid_t group) {
    if (fd_ < 0) return false;
    const std::string line = op + std::to_string(group) + "\n";
    int flags = 0;
#ifdef MSG_NOSIGNAL
    flags = MSG_NOSIGNAL;
#endif
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, flags);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close_fd(fd_);  // the watcher is gone: nothing more to tell it
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::mutex mutex_;
  bool started_ = false;
  int fd_ = -1;
};

Watcher& watcher() {
  static Watcher* instance = new Watcher();  // lives until the process ends
  return *instance;
}

// Reaps the child if it has exited; called under the Impl's mutex.
bool reap_if_done(Process::Impl& impl, bool block) {
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(impl.pid, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  impl.status = r == impl.pid ? status_from_wait(raw) : -1;
  impl.reaped = true;
  watcher().remove(impl.pid);
  return true;
}

}  // namespace

std::string_view launcher_kind() { return "posix-spawn"; }

std::shared_ptr<Process> Process::start(const std::vector<std::string>& argv,
                                        LaunchOptions options) {
  detail::begin_start(argv, options);
  auto impl = std::make_unique<Impl>();
  impl->program = argv[0];

  const std::string program = argv[0].find('/') == std::string::npos ? find_on_path(argv[0]) : argv[0];
  if (program.empty()) throw_cannot_start(impl->program, ENOENT);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };
  if ((options.out == Stream::Pipe && !detail::make_pipe(out_pipe)) ||
      (options.err == Stream::Pipe && !detail::make_pipe(err_pipe))) {
    const int e = errno;
    close_all();
    throw_cannot_start(impl->program, e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  switch (options.out) {
    case Stream::Pipe:
      ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
      break;
    case Stream::Null:
      ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      break;
    default:
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
      ::posix_spawn_file_actions_addinherit_np(&actions, 1);
#endif
      break;
  }
  switch (options.err) {
    case Stream::Pipe:
      ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
      break;
    case Stream::MergeIntoStdout:
      ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
      break;
    case Stream::Null:
      ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Stream::Inherit:
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
      ::posix_spawn_file_actions_addinherit_np(&actions, 2);
#endif
      break;
  }
  // Nothing of this process is inherited but the three standard streams
  // (a server's listening and client sockets included), and the child
  // starts with default signal handling and nothing blocked, even when this
  // process ignores SIGPIPE or a thread blocks signals.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  if (options.die_with_parent) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_all();
    throw_cannot_start(impl->program, rc);
  }
  impl->pid = pid;
  impl->out_fd = out_pipe[0];
  impl->err_fd = err_pipe[0];
  if (options.die_with_parent) watcher().add(pid);
  return std::shared_ptr<Process>(new Process(std::move(impl)));
}

void Process::Impl::signal_locked(int sig) {
  if (reaped || pid <= 0) return;
  // A child that has already exited is reaped here and not counted as
  // stopped by us; an unreaped pid still names our child, never a stranger.
  if (reap_if_done(*this, false)) return;
  if (::kill(pid, sig) == 0) killed_by_us.store(true);
}

int Process::wait() {
  std::lock_guard<std::mutex> waiter(impl_->wait_mutex);
  // Without a way to wait for the exit without reaping it, the waiter looks
  // under the lock in growing steps, so a concurrent terminate() never
  // signals a reaped pid.
  auto delay = std::chrono::microseconds(200);
  for (;;) {
    if (auto status = poll()) return *status;
    std::this_thread::sleep_for(delay);
    delay = std::min<std::chrono::microseconds>(delay * 2, std::chrono::milliseconds(20));
  }
}

std::optional<int> Process::poll() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->pid <= 0 || impl_->reaped) return impl_->status;
  if (!reap_if_done(*impl_, false)) return std::nullopt;
  return impl_->status;
}

}  // namespace skarvel
