#include "running_server.h"

namespace skarvel::test {

RunningServer::RunningServer(std::shared_ptr<App> app, ServerOptions options)
    : server_(std::make_unique<HttpServer>(std::move(app), options)) {
  // Listening once bound: clients may connect before run() begins.
  port_ = server_->bind("127.0.0.1", 0);
  thread_ = std::thread([this] { server_->run(); });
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
  void handle(const Request&, Response& res) override {
    res.status = 200;
    res.set_content("ok", "text/plain");
  }
};
}  // namespace

std::shared_ptr<App> ok_app() { return std::make_shared<OkApp>(); }

}  // namespace skarvel::test
