#pragma once
// The HTTP server of the service: one root application behind an
// asynchronous HTTP/1.1 server (Boost.Beast on Asio). No thread waits on a
// client: reading a request, holding a refused guess and sending a file all
// wait in the event loop, so slow or hostile clients cost memory within the
// limits below, never a thread. Every limit holds before the password gate
// and before any handler sees the request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app.h"
#include "request_rules.h"

namespace skarvel {

struct ServerOptions {
  // Threads of the event loops (0: one per processor, fewer under a low
  // open-file limit). Reading, writing and handlers that screen() marks
  // quick run on them.
  std::size_t io_threads = 0;
  // Threads running every other handler; one that waits (a probe, a
  // thumbnail, a cut) holds one of them while it runs.
  std::size_t workers = 16;
  // Open connections. One more closes the oldest connection that has not
  // presented the password (or, without a password, made a request), or is
  // refused with 503 when there is none.
  std::size_t max_connections = 1024;
  // Such unproven connections one client (an IPv4 address or an IPv6 /64)
  // may hold at once; one more closes that client's oldest one that is not
  // waiting for a verdict, so nobody can hold an address's slots against
  // a user who shares it. No client can take every slot, and none can
  // close another's proven connections. A refused request (a wrong or
  // missing password, a refused head) closes its connection.
  std::size_t max_unproven_per_client = 64;
  // A request head (request line and header fields) and the time allowed
  // for all of it, from its first byte.
  std::size_t max_head_bytes = 64 * 1024;
  std::chrono::milliseconds head_timeout{10'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{10'000};
  // A request body, counted on the bytes received whatever its framing,
  // and the time allowed for all of it.
  std::uint64_t max_body_bytes = 8u << 20;
  std::chrono::milliseconds body_timeout{30'000};
  // A body must keep arriving at this rate (bytes a second, after the
  // first `body_grace`, and never pausing longer than that); one that
  // falls behind is dropped with 408.
  std::uint64_t min_body_rate = 64u << 10;
  std::chrono::milliseconds body_grace{2'000};
  // Bodies being received at once by one client and by all, counted on
  // their announced length (the most allowed when it is not announced);
  // one that does not fit is refused with 503. A body announced at no more
  // than `small_body_bytes` (an edit) counts for neither: it is bounded
  // like a head, so others' uploads never refuse it.
  std::uint64_t max_client_bodies_bytes = 16u << 20;
  std::uint64_t max_bodies_bytes = 64u << 20;
  std::uint64_t small_body_bytes = 64u << 10;
  // An answer that makes no progress this long is abandoned (a paused
  // player that stopped reading).
  std::chrono::milliseconds send_timeout{30'000};
  // A reverse proxy on this machine that the service sits behind: for its
  // connections the client is the address in `client_header` (the last
  // one when the header lists several), so every client has budgets of its
  // own; its connections are not capped per client. Off when empty.
  std::string trusted_proxy;
  std::string client_header = "X-Forwarded-For";
  // Which sites may talk to the service (see request_rules.h).
  SiteRules site;
  // Logs one line per answered request to standard error.
  bool log_requests = false;
};

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<App> app, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `host` and `port` (0: any free port) and returns the port.
  // Throws Error when the address cannot be used.
  int bind(const std::string& host, int port);
  // Serves until stop(); the calling thread is one of the server's threads.
  void run();
  // Ends run() (also when called before it). Connections still open are
  // closed when the server is destroyed.
  void stop();

  // Open connections and connections waiting out a delayed verdict (tests
  // and benchmarks).
  std::size_t connection_count() const;
  std::size_t held_count() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace skarvel
