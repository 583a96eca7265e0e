#pragma once
// Runs an application on a free loopback port for the length of a test.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app.h"
#include "http_client.h"
#include "http_server.h"

namespace skarvel::test {

class RunningServer {
 public:
  explicit RunningServer(std::shared_ptr<App> app, ServerOptions options = {});
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  int port() const { return port_; }
  // A client for this server (one connection per request, generous
  // time-outs).
  HttpClient client() const { return HttpClient(port_); }
  HttpServer& server() { return *server_; }

 private:
  std::unique_ptr<HttpServer> server_;
  int port_ = -1;
  std::thread thread_;
};

// An application answering every request with 200 and the body "ok".
std::shared_ptr<App> ok_app();

// A plain TCP connection to a loopback port, for requests no HTTP client
// would send. Never blocks longer than the limits given. One object is
// used by one thread at a time; several may be used at once.
class RawSocket {
 public:
  // Connects from `source` (another loopback address such as "127.0.0.2"
  // stands for another client machine). Throws when it cannot.
  explicit RawSocket(int port, const char* source = "127.0.0.1");
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // Sends `bytes` within `limit`; false when the server closed the
  // connection or did not take them in time.
  bool send(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // What the server sends until it closes the connection or `limit` passes.
  std::string read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // What the server has sent once its first bytes arrive (or `limit`
  // passes), without waiting for the connection to close. With no time at
  // all: what has arrived already.
  std::string read_some(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether the server closed the connection (seen by the last read).
  bool closed() const { return closed_; }

 private:
  struct Socket;
  std::string read(std::chrono::milliseconds limit, bool until_closed);
  std::unique_ptr<Socket> socket_;
  bool closed_ = false;
};

// The process's peak resident memory so far, and its resident memory now,
// in KiB (on Windows: its working set).
long peak_rss_kib();
long rss_kib();

// Raises this process's open-file limit to its hard limit (probes that
// open many connections hold both of their ends). Windows has no such
// limit on sockets.
void raise_open_file_limit();

}  // namespace skarvel::test
