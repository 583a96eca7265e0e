// Pipes, reads and signals of a child on any POSIX system.
#include "process_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "process_impl.h"
#include "skarvel/errors.h"

namespace skarvel {

namespace detail {

// Resetting the caller's variable makes a second call harmless; otherwise it could close an
// unrelated file that had been given the same number.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);  // never retried on EINTR: the fd is gone either way
    fd = -1;
  }
}

// An exit code stays as it is and a signal becomes negative: exit(3) gives 3, SIGKILL gives -9.
int status_from_wait(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

bool make_pipe(int fds[2]) {
  // Every child goes through a launcher that closes what it does not pass
  // on, so a pipe made here before its ends are marked is never inherited.
#if defined(__linux__) && !defined(SKARVEL_PORTABLE_POSIX)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      // close() may overwrite errno, which Process::start reads for its error message.
      const int e = errno;
      close_fd(fds[0]);
      close_fd(fds[1]);
      errno = e;
      return false;
    }
  }
  return true;
#endif
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // Directories can carry execute permission too, so the file type is tested as well.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace detail

namespace {

int poll_ms(std::chrono::milliseconds timeout) {
  // poll() takes a negative timeout as "wait forever", so an expired one becomes 0.
  if (timeout.count() < 0) return 0;
  return static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
}

// Reads once from a ready descriptor. Returns false at the end of the stream.
bool read_ready(int fd, std::string& sink, bool& got_data) {
  char buffer[65536];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) {
    sink.append(buffer, static_cast<std::size_t>(got));
    got_data = true;
    return true;
  }
  // Nothing was read but the stream is still open; got_data stays false, and the callers report
  // Timeout.
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  return false;  // end of stream, or a broken pipe that ends it the same way
}

}  // namespace

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing the pipes first keeps a child from staying blocked on a full one. A running child then
// gets SIGTERM, up to kStopGrace to exit, and finally SIGKILL, so destruction can block for about
// two seconds.
Process::~Process() {
  close_pipes();
  if (impl_->pid <= 0) return;
  if (!poll()) {
    terminate();
    const auto deadline = std::chrono::steady_clock::now() + detail::kStopGrace;
    while (!poll() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!poll()) kill();
  }
  // Collects a child that was just killed, so no zombie stays; one already reaped returns at once.
  wait();
}

std::int64_t Process::pid() const { return impl_->pid; }
const std::string& Process::program() const { return impl_->program; }
bool Process::killed_by_us() const { return impl_->killed_by_us.load(); }

// Turns false once the stream has ended or been closed, not only when it was never piped.
bool Process::piped(Output which) const {
  return (which == Output::Out ? impl_->out_fd : impl_->err_fd) >= 0;
}

ReadStatus Process::read(Output which, std::string& sink, std::chrono::milliseconds timeout) {
  // A reference, so that closing at the end of the stream stores -1 in the Impl and later reads
  // return End.
  int& fd = which == Output::Out ? impl_->out_fd : impl_->err_fd;
  if (fd < 0) return ReadStatus::End;
  pollfd pfd{fd, POLLIN, 0};
  const int n = ::poll(&pfd, 1, poll_ms(timeout));
  if (n < 0 && errno != EINTR) {
    throw InternalError(std::string("poll failed: ") + std::strerror(errno));
  }
  // An interrupted poll() also counts as Timeout; callers are expected to loop.
  if (n <= 0) return ReadStatus::Timeout;
  bool got_data = false;
  if (!read_ready(fd, sink, got_data)) {
    detail::close_fd(fd);
    return ReadStatus::End;
  }
  return got_data ? ReadStatus::Data : ReadStatus::Timeout;
}

ReadStatus Process::read_any(std::string& out, std::string& err, std::chrono::milliseconds timeout) {
  int* fds[2] = {&impl_->out_fd, &impl_->err_fd};
  std::string* sinks[2] = {&out, &err};
  pollfd pfds[2];
  int which[2];
  nfds_t count = 0;
  for (int i = 0; i < 2; ++i) {
    if (*fds[i] < 0) continue;
    pfds[count] = {*fds[i], POLLIN, 0};
    // Closed streams are skipped, so which maps a slot back to its stream: with output closed, the
    // error pipe is in slot 0 and which[0] is 1.
    which[count++] = i;
  }
  if (count == 0) return ReadStatus::End;
  const int n = ::poll(pfds, count, poll_ms(timeout));
  if (n < 0 && errno != EINTR) {
    throw InternalError(std::string("poll failed: ") + std::strerror(errno));
  }
  if (n <= 0) return ReadStatus::Timeout;
  bool got_data = false;
  for (nfds_t i = 0; i < count; ++i) {
    // Any event counts, not just POLLIN: a closed write end may raise only POLLHUP, and the read
    // is what detects the end.
    if (pfds[i].revents == 0) continue;
    if (!read_ready(pfds[i].fd, *sinks[which[i]], got_data)) detail::close_fd(*fds[which[i]]);
  }
  // Data read in the round that closes the last pipe is reported first; the next call finds no
  // open pipe and returns End.
  if (impl_->out_fd < 0 && impl_->err_fd < 0 && !got_data) return ReadStatus::End;
  return got_data ? ReadStatus::Data : ReadStatus::Timeout;
}

void Process::close_pipes() {
  detail::close_fd(impl_->out_fd);
  detail::close_fd(impl_->err_fd);
}

void Process::terminate() {
  // Reaping takes the same mutex, so the pid cannot be released and reused between the check and
  // the signal.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->signal_locked(SIGTERM);
}

void Process::kill() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->signal_locked(SIGKILL);
}

}  // namespace skarvel
