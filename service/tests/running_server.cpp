/*
 * Gives tests a live server on a background thread, and a raw TCP socket for traffic that an HTTP
 * client would not produce. The server is bound in the constructor and stopped and joined in the
 * destructor, so its lifetime is that of the object. Socket reads and writes poll against one
 * deadline per call. Small helpers read the process's memory use and raise its open-file limit.
 */
#include "running_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace skarvel::test {

RunningServer::RunningServer(std::shared_ptr<App> app, ServerOptions options)
    : server_(std::make_unique<HttpServer>(std::move(app), options)) {
  // Listening once bound: clients may connect before run() begins.
  port_ = server_->bind("127.0.0.1", 0);
  // Started last, once server_ and port_ are set, because the thread uses this object.
  thread_ = std::thread([this] { server_->run(); });
}

RunningServer::~RunningServer() {
  // run() has to return before the join can finish, and destroying a thread that is still joinable
  // would terminate the process.
  server_->stop();
  thread_.join();
}

httplib::Client RunningServer::client() const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(30);
  cli.set_write_timeout(30);
  return cli;
}

namespace {
class OkApp : public App {
 public:
  void handle(const Request&, Response& res) override {
    res.status = 200;
    res.set_content("ok", "text/plain");
  }
};
}  // namespace

std::shared_ptr<App> ok_app() { return std::make_shared<OkApp>(); }

RawSocket::RawSocket(int port, const char* source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  // The source port stays 0, so the kernel picks one. A failed socket() skips this step and is
  // reported by the check below.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("cannot bind to ") + source);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
}

RawSocket::~RawSocket() { ::close(fd_); }

namespace {
using Clock = std::chrono::steady_clock;
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Never negative, since poll() would take that as waiting without limit.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
}  // namespace

bool RawSocket::send(std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    pollfd pfd{fd_, POLLOUT, 0};
    if (::poll(&pfd, 1, ms_left(deadline)) <= 0) return false;
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and MSG_DONTWAIT keeps a
    // full buffer from blocking past the deadline.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      closed_ = true;
      return false;
    }
    // The kernel may take only part of the data; the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawSocket::read_some(std::chrono::milliseconds limit) { return read(limit, false); }

std::string RawSocket::read_until_closed(std::chrono::milliseconds limit) { return read(limit, true); }

std::string RawSocket::read(std::chrono::milliseconds limit, bool until_closed) {
  const auto deadline = Clock::now() + limit;
  std::string got;
  char buf[65536];
  // Without until_closed the loop ends after the first bytes; otherwise it runs until close or
  // timeout. Either way, what has arrived is returned.
  while (until_closed || got.empty()) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, ms_left(deadline)) <= 0) return got;
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      closed_ = true;
      return got;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

namespace {
long status_kib(const std::string& wanted) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    // The label includes its colon, as in "VmRSS:", and the number follows it. Other lines are
    // skipped, and -1 means that the label was not found.
    if (key == wanted) {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

}  // namespace

long peak_rss_kib() { return status_kib("VmHWM:"); }
long rss_kib() { return status_kib("VmRSS:"); }

void raise_open_file_limit() {
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privileges.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace skarvel::test
