#include "http_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <unordered_map>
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

#include "guess_budget.h"
#include "http_util.h"
#include "range.h"
#include "request_parser.h"
#include "skarvel/errors.h"
#include "skarvel/platform/places.h"
#include "skarvel/platform/sending.h"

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
// Every event loop holds descriptors of its own (on Linux its epoll set and
// its wake-up and timer descriptors). Under a low open-file limit the loops
// counted by processor are cut to one per this many descriptors, so that
// the bulk of the limit is left to clients.
constexpr long DESCRIPTORS_PER_LOOP = 32;
// How often freed memory may be handed back to the system, and after how
// many closed connections.
constexpr auto TRIM_INTERVAL = std::chrono::seconds(2);
constexpr std::size_t TRIM_AFTER_CLOSED = 32;

// Sent with every answer: no other site may frame the service's pages or
// have its answers read as another type than they declare.
#define SKARVEL_SAFETY_HEADERS                                               \
  "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n" \
  "X-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin\r\n"
constexpr std::string_view SAFETY_HEADERS = SKARVEL_SAFETY_HEADERS;

const char* const TOO_MANY_CONNECTIONS =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n" SKARVEL_SAFETY_HEADERS
    "Content-Length: 33\r\nConnection: close\r\n\r\n{\"detail\":\"Too many connections\"}";

// What a connection that waits for a verdict reads and throws away, at
// most, while it watches for the client leaving.
constexpr std::size_t WATCH_DISCARD_BYTES = 64u << 10;

// The client address a proxy's header names: the last entry of a
// comma-separated list (the one the proxy itself added), when it is an IP
// address; empty otherwise.
std::string forwarded_address(std::string_view value) {
  const std::size_t comma = value.rfind(',');
  if (comma != std::string_view::npos) value.remove_prefix(comma + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() > 2 && value.front() == '[' && value.back() == ']') value = value.substr(1, value.size() - 2);
  return normalized_address(std::string(value));
}

bool is_head_limit(const error_code& ec) {
  return ec == http::error::header_limit || ec == http::error::buffer_overflow;
}

}  // namespace

class HttpServer::Impl {
 public:
  Impl(std::shared_ptr<App> app, ServerOptions options)
      : app_(std::move(app)),
        options_(std::move(options)),
        proxy_address_(normalized_address(options_.trusted_proxy)),
        workers_(std::max<std::size_t>(options_.workers, 1)) {
    std::size_t loops = options_.io_threads;
    if (loops == 0) {
      loops = static_cast<std::size_t>(usable_cores());
      if (const long limit = open_file_limit(); limit > 0) {
        loops = std::min(loops, static_cast<std::size_t>(std::max(1L, limit / DESCRIPTORS_PER_LOOP)));
      }
    }
    // One event loop per thread: a connection lives on one loop, so its
    // steps never wait on another thread's lock.
    for (std::size_t i = 0; i < loops; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      keep_running_.push_back(asio::make_work_guard(*loops_.back()));
      // The loop's socket machinery and its descriptors are made now, while
      // a failure is a failure to start: made with the loop's first client,
      // they would be made just as descriptors run out, and the failure
      // would be thrown out of the event loop.
      tcp::socket warm_up(*loops_.back());
    }
    acceptor_.emplace(*loops_.front());
    accept_timer_.emplace(*loops_.front());
    trim_timer_.emplace(*loops_.front());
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
    trim_memory_now_and_then();
    return acceptor_->local_endpoint().port();
  }

  void run() {
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < loops_.size(); ++i) others.emplace_back([this, i] { serve(*loops_[i]); });
    serve(*loops_.front());
    for (auto& t : others) t.join();
  }

  // Runs one loop until the server stops. A step that fails is one
  // connection's failure: it is reported and the loop goes on serving the
  // others, rather than ending the process.
  static void serve(asio::io_context& loop) {
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        std::cerr << "skarvel_video: a connection's step failed: " << e.what() << "\n";
      } catch (...) {
        std::cerr << "skarvel_video: a connection's step failed\n";
      }
    }
  }

  void stop() {
    for (auto& loop : loops_) loop->stop();
    workers_.stop();
  }

  class Connection;

  // Connections that have not presented what the service asks (see
  // Screening::trusted), oldest first, in all and per client.
  using Listing = std::list<std::weak_ptr<Connection>>;
  struct Unproven {
    std::mutex mutex;
    Listing oldest_first;
    std::unordered_map<std::string, Listing> per_client;
  };
  // Lists a new connection as unproven. When its client holds its share
  // already, that client's oldest one not waiting for a verdict is closed
  // to make room; at the cap of connections the oldest unproven one is.
  // False when there is none to close.
  bool admit_unproven(const std::shared_ptr<Connection>& connection);
  // Takes a connection off the lists (proven, or closed).
  void forget_unproven(Connection& connection);
  void unlist_locked(Connection& connection);

  // Body allowances: `n` bytes for `client`; false when they do not fit.
  bool reserve_body(const std::string& client, std::uint64_t n);
  void release_body(const std::string& client, std::uint64_t n);

  std::shared_ptr<App> app_;
  const ServerOptions options_;
  const std::string proxy_address_;  // normalized, or empty
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> closed_since_trim_{0};
  Unproven unproven_;
  std::mutex bodies_mutex_;
  std::uint64_t bodies_bytes_ = 0;
  std::unordered_map<std::string, std::uint64_t> client_bodies_;
  // Declared after everything their pending handlers use: destroying them
  // destroys the connections still open. The workers go first, since what
  // they hold lives on the loops.
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::optional<tcp::acceptor> acceptor_;
  asio::thread_pool workers_;

 private:
  void accept();
  void accept_later();
  void trim_memory_now_and_then();
  std::size_t next_loop_ = 0;  // used on the first loop only
  std::chrono::milliseconds accept_pause_{0};  // after running out of descriptors
  std::optional<asio::steady_timer> accept_timer_;
  std::optional<asio::steady_timer> trim_timer_;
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
      remote_addr_ = normalized_address(peer.address().to_string());
      remote_port_ = peer.port();
    }
    client_ = client_key(remote_addr_);
    via_proxy_ = !server.proxy_address_.empty() && remote_addr_ == server.proxy_address_;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    // Sends and the watch of a held connection never block.
    stream_.socket().non_blocking(true, ec);
  }

  ~Connection() {
    release_body_allowance();
    server_.forget_unproven(*this);
    ++server_.closed_since_trim_;
    --server_.connections_;
  }

  void start() { wait_for_request(); }

  // Closes the connection from any thread (to make room for another).
  void evict() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

  const std::string& client() const { return client_; }
  // Connections of a trusted proxy carry many clients: not capped per client.
  bool via_proxy() const { return via_proxy_; }
  // Waiting for a verdict (such a connection is not closed for another of
  // its client).
  bool held() const { return held_.load(); }
  // A clear refusal, best effort: the socket is new and its buffer empty.
  void refuse(std::string_view answer) {
    error_code ec;
    stream_.socket().send(asio::buffer(answer.data(), answer.size()), 0, ec);
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  // Guarded by the server's Unproven::mutex.
  bool listed_ = false;
  Listing::iterator listing_;
  Listing::iterator client_listing_;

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
    logged_request_.clear();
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

    req_ = Request();
    // The query is decoded only for a request the gate admits.
    req_.set_target(std::move(parser_->method), std::move(parser_->target), false);
    req_.version = parser_->version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    if (options_.log_requests) {
      logged_request_ = (req_.method + " " + req_.path + " " + req_.version).substr(0, LOG_REQUEST_CHARS + 1);
    }
    if (query_members(req_.target) > MAX_QUERY_MEMBERS) return refuse(400, "Too many query members", true);
    req_.headers = std::move(parser_->headers);
    req_.remote_addr = remote_addr_;
    req_.remote_port = remote_port_;
    if (via_proxy_) {
      // Budgets are kept for the client the proxy serves, not the proxy.
      const std::string forwarded = forwarded_address(req_.get_header_value(options_.client_header));
      if (!forwarded.empty()) {
        req_.remote_addr = forwarded;
        req_.remote_port = -1;
      }
    }
    res_ = Response();
    head_only_ = req_.method == "HEAD";
    // A refusal sent before the body is read ends the connection when a
    // body follows: its bytes would be taken for the next request.
    const bool body_follows = !parser_->is_done();

    if (const auto refusal = check_head(req_, options_.site)) {
      return refuse(refusal->status, refusal->detail, true);
    }
    Screening screening;
    try {
      screening = server_.app_->screen(req_, res_);
    } catch (const std::exception& e) {
      std::cerr << "skarvel_video: screening " << req_.method << " " << req_.path << " failed: " << e.what() << "\n";
      return refuse(500, "", true);
    }
    quick_ = screening.quick;
    close_after_refusal_ = body_follows;
    if (screening.delay.count() > 0) return hold(screening);
    after_verdict(screening);
  }

  // Waits out a verdict's delay without a thread, then goes on: an
  // admitted request reads its body, a refusal is answered (or dropped) and
  // the connection closed. Nothing that depends on the password ends a held
  // request early, so how long a verdict takes never tells a right password
  // from a wrong one.
  //
  // A client that leaves meanwhile ends the hold: its ticket is dropped,
  // which gives its time back to the guess budget.
  void hold(Screening screening) {
    ++server_.held_;
    held_ = true;
    ticket_ = std::move(screening.ticket);
    discarding_ = screening.kind != Screening::Kind::Admit;
    if (discarding_) {
      buffer_.clear();  // whatever follows the head is never read: the connection closes
      release_request();
    }
    timer_.expires_after(screening.delay);
    timer_.async_wait([self = shared_from_this(), screening](error_code ec) {
      --self->server_.held_;
      self->held_ = false;
      error_code ignored;
      self->stream_.socket().cancel(ignored);  // ends the watch
      if (ec) {
        self->ticket_.reset();
        return self->close_now();
      }
      if (self->ticket_) self->ticket_->deliver();
      self->ticket_.reset();
      self->after_verdict(screening);
    });
    watch_for_leaving();
  }

  // While a verdict waits: a client that closes its end (or whose
  // connection fails) is gone. Bytes a refused request sends meanwhile are
  // thrown away (up to WATCH_DISCARD_BYTES); an admitted request's are its
  // own, so its watch ends when they come.
  void watch_for_leaving() {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || !self->held_) return;
      char scrap[4096];
      error_code read_ec;
      const std::size_t n = self->stream_.socket().receive(
          asio::buffer(scrap), self->discarding_ ? 0 : tcp::socket::message_peek, read_ec);
      if (read_ec && read_ec != asio::error::would_block && read_ec != asio::error::try_again &&
          read_ec != asio::error::interrupted) {
        self->timer_.cancel();  // gone (or broken): the hold ends now
        return;
      }
      if (n > 0 && !self->discarding_) return;
      self->discarded_ += n;
      if (self->discarded_ <= WATCH_DISCARD_BYTES) self->watch_for_leaving();
    });
  }

  void after_verdict(const Screening& screening) {
    if (screening.trusted && !proven_) {
      proven_ = true;
      server_.forget_unproven(*this);
    }
    switch (screening.kind) {
      case Screening::Kind::Admit:
        req_.read_query();
        return read_body();
      case Screening::Kind::Drop:
        return close_now();
      case Screening::Kind::Answer:
        // A refusal of a connection that has not proven itself closes it.
        return send(!proven_ || screening.delay.count() > 0 || close_after_refusal_);
    }
  }

  void read_body() {
    if (parser_->is_done()) return respond();
    const auto length = parser_->content_length();
    if (!length || *length > options_.small_body_bytes) {
      body_client_ = client_key(req_.remote_addr);
      const std::uint64_t wanted = length ? *length : options_.max_body_bytes;
      if (!server_.reserve_body(body_client_, wanted)) {
        return refuse(503, "Too many requests with a body at once; try again", true);
      }
      reserved_ = wanted;
    }
    if (beast::iequals(req_.get_header_value("Expect"), "100-continue")) {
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
    body_started_ = std::chrono::steady_clock::now();
    body_received_ = 0;
    read_body_piece();
  }

  // Reads the body piece by piece; each piece must come in time for the
  // body to keep its minimum rate, and the whole body within its time.
  void read_body_piece() {
    using std::chrono::milliseconds;
    const auto now = std::chrono::steady_clock::now();
    const auto at_rate = body_started_ + options_.body_grace +
                         milliseconds(options_.min_body_rate == 0
                                          ? options_.body_timeout.count()
                                          : static_cast<long>((body_received_ + 1) * 1000 / options_.min_body_rate));
    const auto deadline =
        std::min({at_rate, now + options_.body_grace, body_started_ + options_.body_timeout});
    stream_.expires_at(deadline);
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t n) {
      self->stream_.expires_never();
      self->body_received_ += n;
      if (ec == http::error::body_limit) return self->refuse(413, "Request body too large", true);
      if (ec == beast::error::timeout) return self->refuse(408, "Request body too slow", true);
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        return self->close_now();
      }
      if (ec) return self->refuse(400, "Malformed request body", true);
      if (!self->parser_->is_done()) return self->read_body_piece();
      self->req_.body = std::move(self->parser_->body);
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
    close_after_ = close_after || !parser_ || !parser_->keep_alive() || !parser_->is_header_done();
    out_ = "HTTP/1.1 " + std::to_string(res_.status) + " " + reason_phrase(res_.status) + "\r\n";
    for (const auto& [name, value] : res_.headers) {
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
          beast::iequals(name, "Transfer-Encoding")) {
        continue;
      }
      out_ += name + ": " + value + "\r\n";
    }
    out_ += SAFETY_HEADERS;
    out_ += "Content-Length: " + std::to_string(res_.content_length()) + "\r\n";
    if (close_after_) {
      out_ += "Connection: close\r\n";
    } else if (parser_->version == 10) {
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

  // Sends what is left without blocking: the head and string body, then a
  // file in pieces (straight from the file where the system can); waits for
  // the socket to take more when it is full.
  void write_some() {
    const SocketHandle socket = stream_.socket().native_handle();
    while (out_pos_ < out_.size()) {
      const SendStep step = send_bytes(socket, out_.data() + out_pos_, out_.size() - out_pos_, file_left_ > 0);
      if (step.kind == SendStep::Kind::Full) return wait_writable();
      if (step.kind == SendStep::Kind::Failed) return close_now();
      out_pos_ += step.bytes;
    }
    for (int pieces = 0; file_left_ > 0; ++pieces) {
      if (pieces == PIECES_PER_TURN) {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->write_some(); });
        return;
      }
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, RANGE_CHUNK_BYTES));
      const SendStep step = send_file_piece(socket, res_.file->file(), file_pos_, piece);
      if (step.kind == SendStep::Kind::Full) return wait_writable();
      if (step.kind == SendStep::Kind::Failed) return close_now();
      if (step.bytes == 0) return close_now();  // the file is shorter than announced
      file_pos_ += step.bytes;
      file_left_ -= step.bytes;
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
      const std::string line = request_log_line(remote_addr_, remote_port_, logged_request_, res_.status);
      std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    res_ = Response();  // lets go of the file (and runs its clean-up)
    out_ = std::string();
    parser_.reset();
    release_request();
    if (close_after_) return linger_close();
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

  // Lets go of everything the request brought: its head, query and body,
  // and the read buffer when nothing further waits in it.
  void release_request() {
    req_ = Request();
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
  }

  void release_body_allowance() {
    if (reserved_ > 0) server_.release_body(body_client_, reserved_);
    reserved_ = 0;
  }

  Impl& server_;
  const ServerOptions& options_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  std::optional<RequestParser> parser_;
  Request req_;
  Response res_;
  std::string remote_addr_;
  int remote_port_ = -1;
  std::string client_;
  bool via_proxy_ = false;
  std::atomic<bool> held_{false};
  std::shared_ptr<VerdictTicket> ticket_;
  bool discarding_ = false;
  std::size_t discarded_ = 0;
  std::string body_client_;
  std::chrono::steady_clock::time_point body_started_{};
  std::uint64_t body_received_ = 0;
  bool head_only_ = false;
  bool quick_ = false;
  bool close_after_ = false;
  bool waiting_write_ = false;
  // An answer decided from the head alone leaves a body unread behind it.
  bool close_after_refusal_ = false;
  // A request on this connection presented what the service asks.
  bool proven_ = false;
  std::string interim_;
  std::string logged_request_;  // method, path and version, for the log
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
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      // Out of descriptors: the waiting client stays queued; try again
      // after a pause instead of spinning on the same failure.
      return self->accept_later();
    }
    self->accept_pause_ = std::chrono::milliseconds(0);
    if (!ec) {
      auto connection = std::make_shared<Connection>(*self, std::move(socket));
      ++self->connections_;
      if (self->admit_unproven(connection)) {
        connection->start();
      } else {
        connection->refuse(TOO_MANY_CONNECTIONS);
      }
    }
    self->accept();
  });
}

void HttpServer::Impl::accept_later() {
  accept_pause_ = std::clamp(accept_pause_ * 2, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  accept_timer_->expires_after(accept_pause_);
  accept_timer_->async_wait([this](error_code ec) {
    if (!ec) accept();
  });
}

bool HttpServer::Impl::admit_unproven(const std::shared_ptr<Connection>& connection) {
  std::vector<std::shared_ptr<Connection>> victims;
  // Every connection looked at is let go only after the lock: letting go of
  // the last hold of one takes the lock again.
  std::vector<std::shared_ptr<Connection>> seen;
  {
    std::lock_guard lock(unproven_.mutex);
    Listing& mine = unproven_.per_client[connection->client()];
    if (!connection->via_proxy() && mine.size() >= options_.max_unproven_per_client) {
      // The client's own oldest gives way (one being destroyed takes itself
      // off the list; one waiting for a verdict keeps its place).
      std::shared_ptr<Connection> victim;
      for (auto it = mine.begin(); !victim && it != mine.end(); ++it) {
        seen.push_back(it->lock());
        if (seen.back() && !seen.back()->held()) victim = seen.back();
      }
      if (!victim) {
        if (mine.empty()) unproven_.per_client.erase(connection->client());
        return false;
      }
      unlist_locked(*victim);
      victims.push_back(std::move(victim));
    }
    if (connections_.load() > options_.max_connections + victims.size()) {
      std::shared_ptr<Connection> victim;
      for (auto it = unproven_.oldest_first.begin(); !victim && it != unproven_.oldest_first.end(); ++it) {
        seen.push_back(it->lock());
        victim = seen.back();
      }
      if (!victim) {
        const auto it = unproven_.per_client.find(connection->client());
        if (it != unproven_.per_client.end() && it->second.empty()) unproven_.per_client.erase(it);
        for (auto& v : victims) v->evict();
        return false;
      }
      unlist_locked(*victim);
      victims.push_back(std::move(victim));
    }
    Listing& listing = unproven_.per_client[connection->client()];
    connection->client_listing_ = listing.insert(listing.end(), connection);
    connection->listing_ = unproven_.oldest_first.insert(unproven_.oldest_first.end(), connection);
    connection->listed_ = true;
  }
  for (auto& v : victims) v->evict();
  return true;
}

void HttpServer::Impl::unlist_locked(Connection& connection) {
  if (!connection.listed_) return;
  connection.listed_ = false;
  unproven_.oldest_first.erase(connection.listing_);
  const auto it = unproven_.per_client.find(connection.client());
  if (it == unproven_.per_client.end()) return;
  it->second.erase(connection.client_listing_);
  if (it->second.empty()) unproven_.per_client.erase(it);
}

void HttpServer::Impl::forget_unproven(Connection& connection) {
  std::lock_guard lock(unproven_.mutex);
  unlist_locked(connection);
}

bool HttpServer::Impl::reserve_body(const std::string& client, std::uint64_t n) {
  std::lock_guard lock(bodies_mutex_);
  std::uint64_t& mine = client_bodies_[client];
  if (n > options_.max_bodies_bytes - std::min(bodies_bytes_, options_.max_bodies_bytes) ||
      n > options_.max_client_bodies_bytes - std::min(mine, options_.max_client_bodies_bytes)) {
    if (mine == 0) client_bodies_.erase(client);
    return false;
  }
  mine += n;
  bodies_bytes_ += n;
  return true;
}

void HttpServer::Impl::release_body(const std::string& client, std::uint64_t n) {
  std::lock_guard lock(bodies_mutex_);
  bodies_bytes_ -= std::min(bodies_bytes_, n);
  const auto it = client_bodies_.find(client);
  if (it == client_bodies_.end()) return;
  it->second -= std::min(it->second, n);
  if (it->second == 0) client_bodies_.erase(it);
}

// Memory freed after a burst of connections stays with the allocator;
// handing it back keeps the process's size near what it uses.
void HttpServer::Impl::trim_memory_now_and_then() {
  trim_timer_->expires_after(TRIM_INTERVAL);
  trim_timer_->async_wait([this](error_code ec) {
    if (ec) return;
    if (closed_since_trim_.load() >= TRIM_AFTER_CLOSED) {
      closed_since_trim_ = 0;
      asio::post(workers_, [] { release_free_memory(); });
    }
    trim_memory_now_and_then();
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
