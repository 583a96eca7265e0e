// The one-shot loopback listener of the browser sign-in, on Boost.Beast.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "skarvel/drive/auth.h"

namespace skarvel::drive {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Query = std::multimap<std::string, std::string>;

// A browser that opens the connection but sends nothing, or never reads the
// answer, is dropped after this.
constexpr auto kIoTimeout = std::chrono::seconds(2);
// The redirect is one short GET; anything larger is not it.
constexpr std::size_t kMaxRequest = 16 * 1024;

// Page shown in the browser after the redirect.
std::string redirect_page(bool signed_in) {
  const std::string message = signed_in ? "Signed in. You can close this tab and return to Skarvel Video Editor."
                                        : "Sign-in was not completed. You can close this tab.";
  return "<html><body style='font-family:sans-serif'><h3>" + message + "</h3></body></html>";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding: "+" is a space, %XX a byte; a malformed escape is
// kept as written.
std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Query parse_query(std::string_view target) {
  Query query;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    query.emplace(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
  }
  return query;
}

}  // namespace

struct RedirectListener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::string expected_state;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Query> result;  // guarded by mutex
  bool closed = false;
  // The connection being served (one at a time), for close() to end it.
  std::weak_ptr<beast::tcp_stream> current;

  struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::make_shared<beast::tcp_stream>(std::move(socket))) {}
    std::shared_ptr<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    http::response<http::string_body> response;
  };

  void accept() {
    acceptor.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
      if (!acceptor.is_open()) return;  // closing
      if (ec) return accept();
      serve(std::make_shared<Connection>(std::move(socket)));
    });
  }

  void serve(const std::shared_ptr<Connection>& c) {
    current = c->stream;
    c->parser.header_limit(kMaxRequest);
    c->parser.body_limit(kMaxRequest);
    c->stream->expires_after(kIoTimeout);
    http::async_read(*c->stream, c->buffer, c->parser, [this, c](const beast::error_code& ec, std::size_t) {
      if (ec) return finish(c);
      answer(c->parser.get(), c->response);
      c->stream->expires_after(kIoTimeout);
      http::async_write(*c->stream, c->response, [this, c](const beast::error_code&, std::size_t) { finish(c); });
    });
  }

  void finish(const std::shared_ptr<Connection>& c) {
    beast::error_code ignored;
    c->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    c->stream->close();
    current.reset();
    if (acceptor.is_open()) accept();
  }

  void answer(const http::request<http::string_body>& request, http::response<http::string_body>& response) {
    response.version(request.version());
    response.keep_alive(false);
    const auto target = request.target();
    const Query query = parse_query(std::string_view(target.data(), target.size()));
    const auto first = [&](const char* key) {
      const auto found = query.find(key);
      return found == query.end() ? std::string() : found->second;
    };
    const bool has_code = query.count("code") > 0;
    if (request.method() != http::verb::get || (!has_code && query.count("error") == 0)) {
      response.result(http::status::not_found);  // an icon request or the like: not the redirect
    } else if (first("state") != expected_state) {
      response.result(http::status::bad_request);
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.body() = "State mismatch; close this tab and press Sync again.";
    } else {
      {
        std::lock_guard lock(mutex);
        if (!result) result = query;
      }
      ready.notify_all();
      response.result(http::status::ok);
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.body() = redirect_page(has_code);
    }
    response.prepare_payload();
  }
};

RedirectListener::RedirectListener(std::string expected_state) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.expected_state = std::move(expected_state);
  try {
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen();
    impl.port = impl.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    throw DriveIoError(std::string("cannot open the sign-in listener on 127.0.0.1: ") + e.what());
  }
  // Connections that arrive before the thread runs wait in the backlog.
  impl.accept();
  impl.thread = std::thread([&impl] {
    try {
      impl.io.run();
    } catch (const std::exception&) {
      // The listener ends; the sign-in then times out or is cancelled.
    }
  });
}

RedirectListener::~RedirectListener() { close(); }

void RedirectListener::close() {
  Impl& impl = *impl_;
  if (impl.closed) return;
  impl.closed = true;
  // Closing on the listener's own thread aborts its pending operations,
  // after which it runs out of work and ends.
  asio::post(impl.io, [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    if (const auto stream = impl.current.lock()) stream->close();
  });
  if (impl.thread.joinable()) impl.thread.join();
  beast::error_code ignored;
  impl.acceptor.close(ignored);  // in case the thread had already ended
}

int RedirectListener::port() const { return impl_->port; }

std::string RedirectListener::redirect_uri() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }

std::optional<std::multimap<std::string, std::string>> RedirectListener::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->ready.wait_for(lock, timeout, [&] { return impl_->result.has_value(); });
  return impl_->result;
}

}  // namespace skarvel::drive
