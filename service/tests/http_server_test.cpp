// The server against hostile clients on loopback: every limit holds before
// the password gate and before any handler, and slow clients starve nobody.
#include "http_server.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "basic_auth.h"
#include "running_server.h"

namespace skarvel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Answers 200 "ok" and remembers how often it was reached and with what body.
class RecordingApp : public App {
 public:
  void handle(const Request& req, Response& res) override {
    std::lock_guard lock(mutex_);
    ++reached;
    last_body = req.body;
    res.status = 200;
    res.set_content("ok", "text/plain");
  }
  std::mutex mutex_;
  int reached = 0;
  std::string last_body;
};

const char* const PASSWORD = "pw";
const char* const AUTH = "Authorization: Basic eDpwdw==\r\n";  // x:pw

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string status_of(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? answer.substr(9, 3) : "";
}

TEST(HttpServer, HostileRequestsAreRefusedBeforeTheGateAndAnyHandler) {
  auto recorder = std::make_shared<RecordingApp>();
  ServerOptions options;
  options.head_timeout = 1s;
  // A gated service answers any Host; the open one only its own.
  test::RunningServer gated(std::make_shared<BasicAuth>(recorder, PASSWORD), options);
  test::RunningServer open(recorder, options);

  std::string chunked_body;  // 64 MiB in 1 MiB chunks, far over the 8 MiB cap
  const std::string mib(1u << 20, '0');
  for (int i = 0; i < 64; ++i) chunked_body += "100000\r\n" + mib + "\r\n";
  chunked_body += "0\r\n\r\n";
  const std::string long_line = "GET /" + std::string(1u << 20, 'a') + " HTTP/1.1\r\n\r\n";
  const std::string json_post = std::string("Content-Type: application/json\r\n") + AUTH;

  struct Row {
    const char* name;
    bool on_gated;
    std::string head;
    std::string body;
    const char* status;  // the expected status, or "" for a closed connection
    bool reaches_handler = false;
  };
  const Row rows[] = {
      {"gzip body", true,
       "POST /api/reorder HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 1000\r\n" + json_post,
       std::string(1000, 'z'), "415"},
      {"deflate body", true,
       "PATCH /api/defaults HTTP/1.1\r\nContent-Encoding: deflate\r\nContent-Length: 10\r\n" + json_post,
       std::string(10, 'z'), "415"},
      {"chunked body over the cap", true,
       "POST /api/reorder HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + json_post, chunked_body, "413"},
      {"declared length over the cap", true,
       "POST /api/reorder HTTP/1.1\r\nContent-Length: 9000000\r\n" + json_post, "", "413"},
      {"unknown transfer coding", true,
       "POST /api/reorder HTTP/1.1\r\nTransfer-Encoding: gzip\r\n" + json_post, "xx", "400"},
      {"length and chunked at once", true,
       "POST /api/reorder HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n" + json_post,
       "0\r\n\r\n", "400"},
      {"body without length taken as empty", true,
       std::string("POST /api/render/reel HTTP/1.1\r\n") + AUTH, "{\"order\": []}", "200", true},
      {"1 MiB head line", true, long_line, "", "431"},
      {"form post from another origin", true,
       std::string("POST /api/defaults HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nOrigin: http://evil.example\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n") + AUTH,
       "x2=99", "403"},
      {"plain text body", true,
       std::string("POST /api/defaults HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n") + AUTH,
       "{}", "415"},
      {"rebinding Host without a password", false,
       "GET /api/clips HTTP/1.1\r\nHost: evil.example:8000\r\n", "", "403"},
      {"rebinding Host changing something", false,
       "POST /api/reorder HTTP/1.1\r\nHost: rebind.evil.example\r\nOrigin: http://rebind.evil.example\r\n"
       "Content-Type: application/json\r\nContent-Length: 2\r\n",
       "{}", "403"},
  };

  const long peak_before = test::peak_rss_kib();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int reached_before = recorder->reached;
    test::RawSocket sock(row.on_gated ? gated.port() : open.port());
    const auto t0 = Clock::now();
    // The head ends the connection's requests: nothing after it is taken
    // for another one.
    sock.send(row.head + "Connection: close\r\n\r\n");
    if (!row.body.empty()) sock.send(row.body, 3s);
    const std::string answer = sock.read_until_closed(5s);
    EXPECT_LT(seconds_since(t0), 3.0);
    EXPECT_TRUE(sock.closed());
    const std::string status = status_of(answer);
    if (!status.empty() || std::string(row.status) != "413") {
      EXPECT_EQ(status, row.status) << answer.substr(0, 200);
    }
    EXPECT_EQ(recorder->reached - reached_before, row.reaches_handler ? 1 : 0);
    if (row.reaches_handler) {
      EXPECT_EQ(recorder->last_body, "");
    }
  }
  // No body was inflated or kept beyond the 8 MiB cap: the process grew by
  // far less than the 64 MiB sent.
  EXPECT_LT(test::peak_rss_kib() - peak_before, 40 * 1024);
}

TEST(HttpServer, AHeadTrickledPastItsDeadlineIsClosed) {
  auto recorder = std::make_shared<RecordingApp>();
  ServerOptions options;
  options.head_timeout = 1s;
  test::RunningServer server(std::make_shared<BasicAuth>(recorder, PASSWORD), options);
  test::RawSocket sock(server.port());
  const auto t0 = Clock::now();
  sock.send("GET / HTTP/1.1\r\nX-Slow: ");
  bool refused = false;
  while (seconds_since(t0) < 4.0) {
    if (!sock.send("a")) {
      refused = true;
      break;
    }
    sock.read_until_closed(100ms);
    if (sock.closed()) {
      refused = true;
      break;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_EQ(recorder->reached, 0);
}

TEST(HttpServer, TricklingClientsDoNotHoldUpARightPassword) {
  auto recorder = std::make_shared<RecordingApp>();
  test::RunningServer server(std::make_shared<BasicAuth>(recorder, PASSWORD));
  constexpr std::size_t SLOW = 256;
  std::vector<std::unique_ptr<test::RawSocket>> slow;
  for (std::size_t i = 0; i < SLOW; ++i) {
    slow.push_back(std::make_unique<test::RawSocket>(server.port()));
    slow.back()->send("POST /api/reorder HTTP/1.1\r\nX-Trickle: ");
  }
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    while (trickling) {
      for (auto& s : slow) s->send("x", 10ms);
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto deadline = Clock::now() + 10s;
  while (server.server().connection_count() < SLOW && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(server.server().connection_count(), SLOW);

  auto cli = server.client();
  const auto t0 = Clock::now();
  auto res = cli.Get("/api/clips", {{"Authorization", "Basic eDpwdw=="}});
  const double took = seconds_since(t0);
  trickling = false;
  trickler.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(took, 1.0);
  // The trickling connections were all still open meanwhile.
  EXPECT_GE(server.server().connection_count(), SLOW);
}

TEST(HttpServer, ConnectionsBeyondTheCapAreRefusedClearly) {
  ServerOptions options;
  options.max_connections = 4;
  test::RunningServer server(test::ok_app(), options);
  std::vector<std::unique_ptr<test::RawSocket>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<test::RawSocket>(server.port()));
  const auto deadline = Clock::now() + 10s;
  while (server.server().connection_count() < 4 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);

  test::RawSocket extra(server.port());
  const std::string answer = extra.read_until_closed(3s);
  EXPECT_TRUE(extra.closed());
  EXPECT_EQ(status_of(answer), "503");
  EXPECT_NE(answer.find("{\"detail\":\"Too many connections\"}"), std::string::npos);

  idle.clear();  // the slots come free again
  const auto freed = Clock::now() + 10s;
  while (server.server().connection_count() > 0 && Clock::now() < freed) std::this_thread::sleep_for(5ms);
  auto res = server.client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(HttpServer, AnswersKeepTheirFormAcrossKeptAliveRequests) {
  auto recorder = std::make_shared<RecordingApp>();
  test::RunningServer server(recorder);
  test::RawSocket sock(server.port());
  // Two pipelined requests, the first with a body and a 100-continue wish,
  // then a HEAD: each answered in order on one connection.
  sock.send("POST /a HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  std::string got = sock.read_until_closed(500ms);
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  sock.send("{}HEAD /b HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  got = sock.read_until_closed(3s);
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(recorder->reached, 2);
}

}  // namespace
}  // namespace skarvel
