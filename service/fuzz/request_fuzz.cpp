// Any bytes a client may send, through the whole request reader of a real
// server on loopback (limits, framing, site rules, the password gate):
// never a crash or a hang; every answer starts with a status line; and a
// request that reaches the application obeys every rule checked on heads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "basic_auth.h"
#include "http_server.h"
#include "request_rules.h"

namespace {

using namespace std::chrono_literals;

class CheckingApp : public skarvel::App {
 public:
  void handle(const skarvel::Request& req, skarvel::Response& res) override {
    skarvel::SiteRules rules;  // the server's own
    if (skarvel::check_head(req, rules)) std::abort();  // a refused head got through
    if (req.body.size() > (8u << 20)) std::abort();
    res.status = 200;
    res.set_content(req.body, "application/octet-stream");
  }
};

struct Served {
  std::unique_ptr<skarvel::HttpServer> server;
  int port = 0;
  std::thread thread;
};

Served& served() {
  static Served* s = [] {
    auto* out = new Served;
    auto gate = std::make_shared<skarvel::BasicAuth>(std::make_shared<CheckingApp>(), "pw");
    gate->delay = 0ms;
    skarvel::ServerOptions options;
    options.io_threads = 1;
    options.workers = 1;
    options.head_timeout = 2s;
    options.idle_timeout = 2s;
    options.body_timeout = 2s;
    out->server = std::make_unique<skarvel::HttpServer>(gate, options);
    out->port = out->server->bind("127.0.0.1", 0);
    out->thread = std::thread([out] { out->server->run(); });
    return out;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Served& s = served();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(s.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed the connection early
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Whatever was sent, the server ends the connection soon after the
  // client stops sending.
  std::string answer;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 1000) < 0 && errno != EINTR) std::abort();
    if (std::chrono::steady_clock::now() > deadline) std::abort();  // a hang
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
