#pragma once
// Runs an application on a free loopback port for the length of a test.
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "app.h"
#include "http_server.h"

namespace skarvel::test {

class RunningServer {
 public:
  explicit RunningServer(std::shared_ptr<App> app, ServerOptions options = {});
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  int port() const { return port_; }
  // A fresh client for this server (generous timeouts).
  httplib::Client client() const;
  HttpServer& server() { return *server_; }

 private:
  std::unique_ptr<HttpServer> server_;
  int port_ = -1;
  std::thread thread_;
};

// An application answering every request with 200 and the body "ok".
std::shared_ptr<App> ok_app();

}  // namespace skarvel::test
