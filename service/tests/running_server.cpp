#include "running_server.h"

#include <chrono>
#include <stdexcept>

namespace skarvel::test {

RunningServer::RunningServer(std::shared_ptr<App> app, ServerOptions options)
    : server_(std::make_unique<HttpServer>(std::move(app), options)) {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Wait until the server answers a connection (no fixed sleep).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (server_->is_running()) {
      httplib::Client probe("127.0.0.1", port_);
      probe.set_connection_timeout(1);
      if (probe.Options("*")) return;
    }
    std::this_thread::yield();
  }
  server_->stop();
  thread_.join();
  throw std::runtime_error("server did not start");
}

RunningServer::~RunningServer() {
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
  void handle(const httplib::Request&, httplib::Response& res) override {
    res.status = 200;
    res.set_content("ok", "text/plain");
  }
};
}  // namespace

std::shared_ptr<App> ok_app() { return std::make_shared<OkApp>(); }

}  // namespace skarvel::test
