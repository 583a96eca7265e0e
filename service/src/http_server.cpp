#include "http_server.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http_util.h"
#include "range.h"
#include "skarvel/errors.h"

namespace skarvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

namespace {

// After a closing answer the connection drains what the client still sends
// for this long (at most LINGER_BYTES), so that closing does not reset the
// connection before the client has read the answer.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 1u << 20;
// Pieces sent to one client in a row before others get their turn.
constexpr int PIECES_PER_TURN = 16;

const char* const TOO_MANY_CONNECTIONS =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
    "Content-Length: 33\r\nConnection: close\r\n\r\n{\"detail\":\"Too many connections\"}";

// Reserves `n` bytes of a shared allowance; false when they do not fit.
bool reserve(std::atomic<std::uint64_t>& used, std::uint64_t n, std::uint64_t limit) {
  std::uint64_t now = used.load();
  do {
    if (n > limit || now > limit - n) return false;
  } while (!used.compare_exchange_weak(now, now + n));
  return true;
}

bool is_head_limit(const error_code& ec) {
  return ec == http::error::header_limit || ec == http::error::buffer_overflow;
}

}  // namespace

class HttpServer::Impl {
 public:
  Impl(std::shared_ptr<App> app, ServerOptions options)
      : app_(std::move(app)), options_(std::move(options)), workers_(std::max<std::size_t>(options_.workers, 1)) {
    std::size_t loops = options_.io_threads;
    if (loops == 0) loops = std::max(1u, std::thread::hardware_concurrency());
    // One event loop per thread: a connection lives on one loop, so its
    // steps never wait on another thread's lock.
    for (std::size_t i = 0; i < loops; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      keep_running_.push_back(asio::make_work_guard(*loops_.back()));
    }
    acceptor_.emplace(*loops_.front());
  }

  ~Impl() {
    stop();
    workers_.join();  // a handler still running finishes first
  }

  int bind(const std::string& host, int port) {
    error_code ec;
    tcp::resolver resolver(*loops_.front());
    const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || found.empty()) {
      throw Error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                  (ec ? ec.message() : "no such address"));
    }
    const tcp::endpoint endpoint = found.begin()->endpoint();
    acceptor_->open(endpoint.protocol(), ec);
    if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw Error("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
    accept();
    return acceptor_->local_endpoint().port();
  }

  void run() {
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < loops_.size(); ++i) others.emplace_back([this, i] { loops_[i]->run(); });
    loops_.front()->run();
    for (auto& t : others) t.join();
  }

  void stop() {
    for (auto& loop : loops_) loop->stop();
    workers_.stop();
  }

  class Connection;

  std::shared_ptr<App> app_;
  const ServerOptions options_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> held_{0};
  std::atomic<std::uint64_t> bodies_bytes_{0};
  // Declared after everything their pending handlers use: destroying them
  // destroys the connections still open. The workers go first, since what
  // they hold lives on the loops.
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::optional<tcp::acceptor> acceptor_;
  asio::thread_pool workers_;

 private:
  void accept();
  std::size_t next_loop_ = 0;  // used on the first loop only
};

// One client connection. Every step waits asynchronously on the
// connection's event loop; while a worker runs its handler, nothing else
// touches it.
class HttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket)
      : server_(server),
        options_(server.options_),
        stream_(std::move(socket)),
        buffer_(options_.max_head_bytes + 8192),
        timer_(stream_.get_executor()) {
    error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_addr_ = peer.address().to_string();
      remote_port_ = peer.port();
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);
    stream_.socket().native_non_blocking(true, ec);
  }

  ~Connection() {
    release_body_allowance();
    --server_.connections_;
  }

  void start() { wait_for_request(); }

 private:
  // Waits for the first byte of the next request (keep-alive idle time),
  // then gives the whole head its own deadline.
  void wait_for_request() {
    if (buffer_.size() > 0) {
      read_head();
      return;
    }
    stream_.expires_after(options_.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->close_now();
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  void read_head() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.max_head_bytes));
    parser_->body_limit(options_.max_body_bytes);
    stream_.expires_after(options_.head_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(error_code ec) {
    stream_.expires_never();
    if (ec == http::error::body_limit) return refuse(413, "Request body too large", true);
    if (is_head_limit(ec)) return refuse(431, "Request head too large", true);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return close_now();
    }
    if (ec) return refuse(400, "Malformed request", true);

    const auto& head = parser_->get();
    req_ = Request();
    req_.set_target(std::string(head.method_string()), std::string(head.target()));
    req_.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : head) {
      req_.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    req_.remote_addr = remote_addr_;
    req_.remote_port = remote_port_;
    res_ = Response();
    head_only_ = req_.method == "HEAD";
    // A refusal sent before the body is read ends the connection when a
    // body follows: its bytes would be taken for the next request.
    const bool body_follows = !parser_->is_done();

    if (const auto refusal = check_head(req_, options_.site)) {
      return refuse(refusal->status, refusal->detail, body_follows);
    }
    Screening screening;
    try {
      screening = server_.app_->screen(req_, res_);
    } catch (const std::exception& e) {
      std::cerr << "skarvel_video: screening " << req_.method << " " << req_.path << " failed: " << e.what() << "\n";
      return refuse(500, "", true);
    }
    quick_ = screening.quick;
    if (screening.kind == Screening::Kind::Admit) return read_body();
    if (screening.delay.count() > 0) return hold(screening);
    if (screening.kind == Screening::Kind::Drop) return close_now();
    send(body_follows);
  }

  // Waits out a refusal's delay without a thread, then answers (or drops)
  // and closes. Beyond the cap of waiting refusals the connection is
  // closed at once.
  void hold(Screening screening) {
    std::size_t now = server_.held_.load();
    do {
      if (now >= options_.max_held) return close_now();
    } while (!server_.held_.compare_exchange_weak(now, now + 1));
    timer_.expires_after(screening.delay);
    timer_.async_wait([self = shared_from_this(), kind = screening.kind](error_code) {
      --self->server_.held_;
      if (kind == Screening::Kind::Drop) return self->close_now();
      self->send(true);
    });
  }

  void read_body() {
    if (parser_->is_done()) return respond();
    const auto length = parser_->content_length();
    reserved_ = length ? *length : options_.max_body_bytes;
    if (!reserve(server_.bodies_bytes_, reserved_, options_.max_bodies_bytes)) {
      reserved_ = 0;
      return refuse(503, "Too many requests with a body at once; try again", true);
    }
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(interim_),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (ec) return self->close_now();
                          self->read_rest();
                        });
      return;
    }
    read_rest();
  }

  void read_rest() {
    stream_.expires_after(options_.body_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->stream_.expires_never();
      if (ec == http::error::body_limit) return self->refuse(413, "Request body too large", true);
      if (ec == beast::error::timeout) return self->refuse(408, "", true);
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        return self->close_now();
      }
      if (ec) return self->refuse(400, "Malformed request body", true);
      self->req_.body = std::move(self->parser_->get().body());
      self->respond();
    });
  }

  // Runs the handler: on this loop when it is quick, otherwise on a worker,
  // whose answer is sent from this loop again.
  void respond() {
    if (quick_) {
      handle();
      return finish_handling();
    }
    asio::post(server_.workers_, [self = shared_from_this()] {
      self->handle();
      asio::post(self->stream_.get_executor(), [self] { self->finish_handling(); });
    });
  }

  void handle() {
    try {
      server_.app_->handle(req_, res_);
      if (res_.status == -1) send_error(res_, 404);
    } catch (const std::exception& e) {
      std::cerr << "skarvel_video: " << req_.method << " " << req_.path << " failed: " << e.what() << "\n";
      res_ = Response();
      send_error(res_, 500);
    } catch (...) {
      res_ = Response();
      send_error(res_, 500);
    }
    req_.body.clear();
    req_.body.shrink_to_fit();
  }

  void finish_handling() {
    release_body_allowance();
    if (res_.drop) return close_now();
    send(false);
  }

  void refuse(int status, const std::string& detail, bool close_after) {
    res_ = Response();
    send_error(res_, status, detail);
    send(close_after);
  }

  // Writes res_ (head, then the body or the file's bytes).
  void send(bool close_after) {
    close_after_ = close_after || !parser_ || !parser_->get().keep_alive() ||
                   !parser_->is_header_done();
    out_ = "HTTP/1.1 " + std::to_string(res_.status) + " " + reason_phrase(res_.status) + "\r\n";
    for (const auto& [name, value] : res_.headers) {
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
          beast::iequals(name, "Transfer-Encoding")) {
        continue;
      }
      out_ += name + ": " + value + "\r\n";
    }
    out_ += "Content-Length: " + std::to_string(res_.content_length()) + "\r\n";
    if (close_after_) {
      out_ += "Connection: close\r\n";
    } else if (parser_->get().version() == 10) {
      out_ += "Connection: keep-alive\r\n";  // an HTTP/1.0 client asked to keep it
    }
    out_ += "\r\n";
    file_left_ = 0;
    if (!head_only_) {
      if (res_.file) {
        file_pos_ = res_.file_offset;
        file_left_ = res_.file_length;
      } else {
        out_ += res_.body;
      }
    }
    res_.body.clear();
    out_pos_ = 0;
    write_some();
  }

  // Sends what is left without blocking: the head and string body with
  // send(), a file with sendfile() in pieces; waits for the socket to take
  // more when it is full.
  void write_some() {
    const int fd = stream_.socket().native_handle();
    while (out_pos_ < out_.size()) {
      const ssize_t n = ::send(fd, out_.data() + out_pos_, out_.size() - out_pos_,
                               MSG_NOSIGNAL | (file_left_ > 0 ? MSG_MORE : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_writable();
        return close_now();
      }
      out_pos_ += static_cast<std::size_t>(n);
    }
    for (int pieces = 0; file_left_ > 0; ++pieces) {
      if (pieces == PIECES_PER_TURN) {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->write_some(); });
        return;
      }
      off_t offset = static_cast<off_t>(file_pos_);
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, RANGE_CHUNK_BYTES));
      const ssize_t n = ::sendfile(fd, res_.file->fd(), &offset, piece);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_writable();
        return close_now();
      }
      if (n == 0) return close_now();  // the file is shorter than announced
      file_pos_ += static_cast<std::uint64_t>(n);
      file_left_ -= static_cast<std::uint64_t>(n);
    }
    on_sent();
  }

  void wait_writable() {
    waiting_write_ = true;
    timer_.expires_after(options_.send_timeout);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || !self->waiting_write_) return;
      error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
      self->waiting_write_ = false;
      self->timer_.cancel();
      if (ec) return self->close_now();
      self->write_some();
    });
  }

  void on_sent() {
    if (options_.log_requests) {
      // One write per line: lines of concurrent requests never interleave.
      const std::string line = "INFO: " + remote_addr_ + ":" + std::to_string(remote_port_) + " - \"" +
                               req_.method + " " + req_.path + " " + req_.version + "\" " +
                               std::to_string(res_.status) + "\n";
      std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    res_ = Response();  // lets go of the file (and runs its clean-up)
    out_.clear();
    if (close_after_) return linger_close();
    parser_.reset();
    wait_for_request();
  }

  void linger_close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(LINGER_TIME);
    drain();
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > LINGER_BYTES) return self->close_now();
      self->drain();
    });
  }

  void close_now() {
    error_code ec;
    timer_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  void release_body_allowance() {
    if (reserved_ > 0) server_.bodies_bytes_ -= reserved_;
    reserved_ = 0;
  }

  Impl& server_;
  const ServerOptions& options_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  Response res_;
  std::string remote_addr_;
  int remote_port_ = -1;
  bool head_only_ = false;
  bool quick_ = false;
  bool close_after_ = false;
  bool waiting_write_ = false;
  std::string interim_;
  std::string out_;
  std::size_t out_pos_ = 0;
  std::uint64_t file_pos_ = 0;
  std::uint64_t file_left_ = 0;
  std::uint64_t reserved_ = 0;
  std::size_t drained_ = 0;
};

void HttpServer::Impl::accept() {
  // The server outlives every handler of its event loops: `this` is safe.
  auto& loop = *loops_[next_loop_++ % loops_.size()];
  acceptor_->async_accept(loop, [self = this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor_->is_open()) return;
    if (!ec) {
      if (self->connections_.fetch_add(1) >= self->options_.max_connections) {
        --self->connections_;
        // A clear refusal, best effort: the socket is new and its buffer empty.
        const std::string_view refusal = TOO_MANY_CONNECTIONS;
        (void)::send(socket.native_handle(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
      } else {
        std::make_shared<Connection>(*self, std::move(socket))->start();
      }
    }
    self->accept();
  });
}

HttpServer::HttpServer(std::shared_ptr<App> app, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(app), std::move(options))) {}

HttpServer::~HttpServer() = default;

int HttpServer::bind(const std::string& host, int port) { return impl_->bind(host, port); }
void HttpServer::run() { impl_->run(); }
void HttpServer::stop() { impl_->stop(); }
std::size_t HttpServer::connection_count() const { return impl_->connections_.load(); }
std::size_t HttpServer::held_count() const { return impl_->held_.load(); }

}  // namespace skarvel
