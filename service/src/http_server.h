#pragma once
// The HTTP server of the service: one root application behind cpp-httplib,
// with connection handling of its own so that an answer can be held back
// (the password gate's delay) without keeping a worker thread busy.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "app.h"

namespace skarvel {

struct ServerOptions {
  // Worker threads. A browser keeps about six connections per page open
  // (video ranges, polls, thumbnails); idle keep-alive connections each hold
  // a worker, so the pool is sized well above that.
  std::size_t threads = 64;
  std::size_t keep_alive_max_count = 1000;
  time_t keep_alive_timeout_s = 10;
  time_t read_timeout_s = 10;
  // A paused player stops reading; its connection is dropped after this.
  time_t write_timeout_s = 30;
  std::size_t max_body_bytes = 8u << 20;
  // Answers that may wait at once for their delay (see defer_answer).
  std::size_t max_deferred = 512;
  // Logs one line per answered request to standard error.
  bool log_requests = false;
};

// Called by a handler: send this request's answer (as the handler leaves it)
// only after `delay`, then close the connection. The worker thread goes back
// to other connections at once. Returns false, and changes nothing, when the
// request was not received by an HttpServer or too many answers are already
// waiting; the caller then has to wait by itself.
bool defer_answer(std::chrono::milliseconds delay);

// Called by a handler: close this request's connection without answering it
// (after the delay when the answer was deferred). Without an HttpServer
// connection nothing happens and the handler's answer is sent.
void close_without_answer();

class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(std::shared_ptr<App> app, ServerOptions options = {});
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Waiting deferred answers (tests and benchmarks).
  std::size_t deferred_count() const { return deferred_.load(); }

 private:
  // Replaces the library's connection loop (a virtual of httplib::Server).
  bool process_and_close_socket(socket_t sock) override;

  void dispatch(const httplib::Request& req, httplib::Response& res);
  bool wait_for_next_request(socket_t sock) const;

  struct Parked {
    socket_t sock;
    std::string bytes;
  };
  void park(socket_t sock, std::string bytes, std::chrono::steady_clock::time_point when);
  void parker_loop();

  std::shared_ptr<App> app_;
  ServerOptions options_;

  std::mutex parked_mutex_;  // guards parked_ and parker_stop_
  std::condition_variable parked_cv_;
  std::multimap<std::chrono::steady_clock::time_point, Parked> parked_;
  bool parker_stop_ = false;
  std::atomic<std::size_t> deferred_{0};
  std::thread parker_;
};

}  // namespace skarvel
