#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "http_util.h"
#include "skarvel/errors.h"

namespace skarvel {

namespace {

using Clock = std::chrono::steady_clock;

// What the handlers of the request being processed on this thread asked of
// its connection.
struct ConnControl {
  bool routed = false;    // the request reached routing (not refused while parsing)
  bool deferred = false;  // the answer waits until release_at
  bool drop = false;      // no answer at all: the connection is closed
  Clock::time_point release_at;
  std::atomic<std::size_t>* deferred_count = nullptr;
  std::size_t max_deferred = 0;

  void reset() {
    routed = false;
    deferred = false;
    drop = false;
  }
};

thread_local ConnControl* t_conn = nullptr;

// One accepted connection. Reads are buffered (the request parser reads a
// byte at a time); writes go straight out unless the answer is held back.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(socket_t sock, const ConnControl& control, time_t read_timeout_s,
             time_t write_timeout_s)
      : sock_(sock),
        control_(control),
        read_timeout_ms_(static_cast<int>(read_timeout_s * 1000)),
        write_timeout_ms_(static_cast<int>(write_timeout_s * 1000)) {}

  bool is_readable() const override { return rpos_ < rlen_ || wait(POLLIN, read_timeout_ms_); }

  bool is_writable() const override {
    return control_.deferred || (!control_.drop && wait(POLLOUT, write_timeout_ms_));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (rpos_ >= rlen_) {
      if (!wait(POLLIN, read_timeout_ms_)) return -1;
      if (size >= sizeof(buffer_)) return receive(ptr, size);
      const ssize_t got = receive(buffer_, sizeof(buffer_));
      if (got <= 0) return got;
      rpos_ = 0;
      rlen_ = static_cast<std::size_t>(got);
    }
    const std::size_t n = std::min(size, rlen_ - rpos_);
    std::memcpy(ptr, buffer_ + rpos_, n);
    rpos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (control_.deferred) {
      if (!control_.drop) held_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (control_.drop) return -1;
    if (!wait(POLLOUT, write_timeout_ms_)) return -1;
    ssize_t sent;
    do {
      sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

  std::string take_held() { return std::move(held_); }

 private:
  bool wait(short events, int timeout_ms) const {
    pollfd pfd{sock_, events, 0};
    int rc;
    do {
      rc = ::poll(&pfd, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (pfd.revents & (events | POLLHUP | POLLERR)) != 0;
  }

  ssize_t receive(char* ptr, std::size_t size) {
    ssize_t got;
    do {
      got = ::recv(sock_, ptr, size, 0);
    } while (got < 0 && errno == EINTR);
    return got;
  }

  template <class Fn>
  void address(Fn fn, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    ip.clear();
    port = -1;
    if (fn(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  socket_t sock_;
  const ConnControl& control_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  char buffer_[4096];
  std::size_t rpos_ = 0;
  std::size_t rlen_ = 0;
  std::string held_;
};

void close_socket(socket_t sock) {
  // Read what the client may still have sent, so that closing does not
  // reset the connection before it has read the answer.
  char sink[1024];
  while (::recv(sock, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace

bool defer_answer(std::chrono::milliseconds delay) {
  ConnControl* conn = t_conn;
  if (conn == nullptr) return false;
  if (!conn->deferred) {
    auto& count = *conn->deferred_count;
    std::size_t now = count.load();
    do {
      if (now >= conn->max_deferred) return false;
    } while (!count.compare_exchange_weak(now, now + 1));
    conn->deferred = true;
  }
  conn->release_at = Clock::now() + delay;
  return true;
}

void close_without_answer() {
  if (t_conn != nullptr) t_conn->drop = true;
}

HttpServer::HttpServer(std::shared_ptr<App> app, ServerOptions options)
    : app_(std::move(app)), options_(options) {
  const std::size_t threads = options_.threads;
  new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  set_keep_alive_max_count(options_.keep_alive_max_count);
  set_keep_alive_timeout(options_.keep_alive_timeout_s);
  set_read_timeout(options_.read_timeout_s);
  set_write_timeout(options_.write_timeout_s);
  set_payload_max_length(options_.max_body_bytes);

  set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    if (t_conn != nullptr) t_conn->routed = true;
    return HandlerResponse::Unhandled;
  });
  const httplib::Server::Handler route = [this](const httplib::Request& req,
                                                httplib::Response& res) { dispatch(req, res); };
  Get(".*", route);
  Post(".*", route);
  Put(".*", route);
  Patch(".*", route);
  Delete(".*", route);
  Options(".*", route);

  // The library refuses a Range header it cannot read with 416 before any
  // route runs; the service answers such a request as if it had no Range.
  set_error_handler(HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
    if (res.status != 416 || t_conn == nullptr || t_conn->routed) return HandlerResponse::Unhandled;
    t_conn->routed = true;
    if (req.method == "GET" || req.method == "HEAD") {
      res.status = -1;
      dispatch(req, res);
    } else {
      // The body of such a request was never read: answer and close.
      send_error(res, 400, "Malformed Range header");
      res.set_header("Connection", "close");
      t_conn->drop = false;
    }
    return HandlerResponse::Handled;
  }));
  set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    send_error(res, 500);
  });
  if (options_.log_requests) {
    set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::cerr << "INFO: " << req.remote_addr << ":" << req.remote_port << " - \"" << req.method
                << " " << req.path << " " << req.version << "\" " << res.status << "\n";
    });
  }
  parker_ = std::thread([this] { parker_loop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(parked_mutex_);
    parker_stop_ = true;
  }
  parked_cv_.notify_all();
  parker_.join();
}

void HttpServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  // Ranges are answered by the routes themselves (the library's own range
  // handling has no bounds checks).
  const_cast<httplib::Request&>(req).ranges.clear();
  try {
    app_->handle(req, res);
    if (res.status == -1) send_error(res, 404);
  } catch (const std::exception& e) {
    std::cerr << "skarvel_video: " << req.method << " " << req.path << " failed: " << e.what()
              << "\n";
    res = httplib::Response();
    send_error(res, 500);
  }
}

bool HttpServer::wait_for_next_request(socket_t sock) const {
  const auto deadline = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
  while (svr_sock_ != INVALID_SOCKET) {
    pollfd pfd{sock, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, 100);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
  }
  return false;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  ConnControl control;
  control.deferred_count = &deferred_;
  control.max_deferred = options_.max_deferred;
  ConnStream stream(sock, control, read_timeout_sec_, write_timeout_sec_);
  t_conn = &control;
  bool ok = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && wait_for_next_request(sock); --left) {
    control.reset();
    bool connection_closed = false;
    ok = process_request(stream, left == 1, connection_closed, nullptr);
    if (control.deferred) {
      t_conn = nullptr;
      park(sock, control.drop ? std::string() : stream.take_held(), control.release_at);
      return ok;
    }
    if (!ok || connection_closed || control.drop) break;
  }
  t_conn = nullptr;
  close_socket(sock);
  return ok;
}

void HttpServer::park(socket_t sock, std::string bytes, Clock::time_point when) {
  {
    std::lock_guard lock(parked_mutex_);
    parked_.emplace(when, Parked{sock, std::move(bytes)});
  }
  parked_cv_.notify_all();
}

void HttpServer::parker_loop() {
  std::unique_lock lock(parked_mutex_);
  for (;;) {
    if (parker_stop_) {
      for (auto& [when, parked] : parked_) close_socket(parked.sock);
      deferred_ -= parked_.size();
      parked_.clear();
      return;
    }
    if (parked_.empty()) {
      parked_cv_.wait(lock);
      continue;
    }
    const auto due = parked_.begin()->first;
    if (Clock::now() < due) {
      parked_cv_.wait_until(lock, due);
      continue;
    }
    Parked parked = std::move(parked_.begin()->second);
    parked_.erase(parked_.begin());
    lock.unlock();
    // The held answer is small (an error page): it fits the socket buffer.
    std::size_t off = 0;
    while (off < parked.bytes.size()) {
      const ssize_t sent = ::send(parked.sock, parked.bytes.data() + off, parked.bytes.size() - off,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent <= 0) break;
      off += static_cast<std::size_t>(sent);
    }
    close_socket(parked.sock);
    --deferred_;
    lock.lock();
  }
}

}  // namespace skarvel
