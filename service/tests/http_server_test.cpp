// The server against hostile clients on loopback: every limit holds before
// the password gate and before any handler, and slow clients starve nobody.
#include "http_server.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "basic_auth.h"
#include "guess_budget.h"
#include "http_util.h"
#include "running_server.h"
#include "skarvel/process.h"
#include "test_support.h"

namespace skarvel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
// Every answer says that no other site may frame it or guess its type.
const std::string SAFETY =
    "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n"
    "X-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin\r\n";
const char* const AUTH = "Authorization: Basic eDpwdw==\r\n";  // x:pw

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string status_of(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? answer.substr(9, 3) : "";
}

// Waits until `done` holds or `limit` passes.
template <typename Done>
bool wait_for(Done done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A loopback address standing for another machine of the network.
std::string machine(int n) { return "127.0.0." + std::to_string(n); }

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
      {"rebinding Host with the password", true,
       std::string("GET / HTTP/1.1\r\nHost: rebind.evil.example:8000\r\n") + AUTH, "", "403"},
      {"another site's post without Origin", true,
       std::string("POST /api/render/reel HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n") + AUTH, "", "403"},
      {"a sibling site's post", true,
       std::string("POST /api/reorder HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nOrigin: http://127.0.0.1:8000\r\n"
                   "Sec-Fetch-Site: same-site\r\nContent-Type: application/json\r\nContent-Length: 2\r\n") + AUTH,
       "{}", "403"},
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
    // From eight machines: one alone may hold 64 such connections.
    slow.push_back(std::make_unique<test::RawSocket>(server.port(), machine(2 + static_cast<int>(i % 8)).c_str()));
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
  auto res = cli.get("/api/clips", {{"Authorization", "Basic eDpwdw=="}});
  const double took = seconds_since(t0);
  trickling = false;
  trickler.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(took, 1.0);
  // The trickling connections were all still open meanwhile.
  EXPECT_GE(server.server().connection_count(), SLOW);
}

TEST(HttpServer, AtTheCapTheOldestUnprovenConnectionMakesRoom) {
  ServerOptions options;
  options.max_connections = 4;
  test::RunningServer server(test::ok_app(), options);
  // Two connections that made a request (proven) and two idle ones.
  std::vector<std::unique_ptr<test::RawSocket>> socks;
  for (int i = 0; i < 4; ++i) {
    socks.push_back(std::make_unique<test::RawSocket>(server.port()));
    if (i < 2) {
      socks.back()->send("GET / HTTP/1.1\r\n\r\n");
      EXPECT_EQ(status_of(socks.back()->read_some()), "200");
    }
  }
  ASSERT_TRUE(wait_for([&] { return server.server().connection_count() == 4; }));

  // Each newcomer closes the oldest idle one, never a proven one.
  for (int idle : {2, 3}) {
    socks.push_back(std::make_unique<test::RawSocket>(server.port()));
    EXPECT_EQ(socks[idle]->read_until_closed(3s), "");
    EXPECT_TRUE(socks[idle]->closed());
  }
  for (int proven : {0, 1}) {
    socks[proven]->send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(socks[proven]->read_some()), "200");
  }
  // With every slot proven, one more is refused clearly.
  for (int i = 4; i < 6; ++i) {
    socks[i]->send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(socks[i]->read_some()), "200");
  }
  test::RawSocket extra(server.port());
  const std::string answer = extra.read_until_closed(3s);
  EXPECT_TRUE(extra.closed());
  EXPECT_EQ(status_of(answer), "503");
  EXPECT_NE(answer.find("{\"detail\":\"Too many connections\"}"), std::string::npos);
}

// 1,100 idle sockets from one machine, then 1,200 from twenty more: every
// request of the owner from yet another machine gets its answer meanwhile.
TEST(HttpServer, NoClientLocksTheOwnerOutByConnectionCount) {
  test::raise_open_file_limit();
  auto recorder = std::make_shared<RecordingApp>();
  test::RunningServer server(std::make_shared<BasicAuth>(recorder, PASSWORD));
  const auto owner_gets_in = [&] {
    for (int i = 0; i < 3; ++i) {
      test::RawSocket owner(server.port(), "127.0.0.1");
      const auto t0 = Clock::now();
      owner.send(std::string("GET / HTTP/1.1\r\n") + AUTH + "Connection: close\r\n\r\n");
      EXPECT_EQ(status_of(owner.read_until_closed(5s)), "200");
      EXPECT_LT(seconds_since(t0), 2.0);
    }
  };
  std::vector<std::unique_ptr<test::RawSocket>> idle;
  for (int i = 0; i < 1100; ++i) idle.push_back(std::make_unique<test::RawSocket>(server.port(), "127.0.0.2"));
  ASSERT_TRUE(wait_for([&] { return server.server().connection_count() == 64; }));
  owner_gets_in();

  for (int m = 3; m < 23; ++m) {
    for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<test::RawSocket>(server.port(), machine(m).c_str()));
  }
  owner_gets_in();
  EXPECT_EQ(recorder->reached, 6);
}

// A thousand connections from many machines each send a 60 KiB head
// without credentials (a long query, or a hundred long fields): the
// process grows by about what those heads weigh, the owner gets in
// meanwhile, and the memory is handed back once they close.
TEST(HttpServer, HeadsCostWhatTheyWeigh) {
#ifdef _WIN32
  GTEST_SKIP() << "its memory bounds are those of the C library's allocator on Linux: under wine the "
                  "same heads grow it by 175 MiB (100 allowed) and 54 MiB stay once they are closed";
#endif
  test::raise_open_file_limit();
  auto recorder = std::make_shared<RecordingApp>();
  // Every event loop's thread keeps a few hundred KiB the allocator cannot
  // hand back (its arena's pinned pages); a fixed number of loops keeps
  // what is measured the heads' own memory on any number of processors.
  ServerOptions options;
  options.io_threads = 4;
  test::RunningServer server(std::make_shared<BasicAuth>(recorder, PASSWORD), options);
  const std::string many_members = [] {
    std::string head = "GET /api/clips?";
    while (head.size() < 60 * 1024) head += "a&";
    return head + " HTTP/1.1\r\n\r\n";
  }();
  const std::string many_fields = [] {
    std::string head = "GET /api/clips HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i) head += "X-" + std::to_string(i) + ": " + std::string(600, 'v') + "\r\n";
    return head + "\r\n";
  }();
  const std::string too_many_fields = [] {
    std::string head = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i) head += "a: b\r\n";
    return head + "\r\n";
  }();
  {
    test::RawSocket probe(server.port());
    probe.send(too_many_fields);
    EXPECT_EQ(status_of(probe.read_until_closed(3s)), "431");
  }
  {
    test::RawSocket probe(server.port());
    probe.send(many_members);
    EXPECT_EQ(status_of(probe.read_until_closed(3s)), "400");
  }
  const long idle_rss = test::rss_kib();

  constexpr int CONNECTIONS = 1000;
  std::vector<std::unique_ptr<test::RawSocket>> heavy;
  double owner_waited = -1;
  for (int i = 0; i < CONNECTIONS; ++i) {
    heavy.push_back(std::make_unique<test::RawSocket>(server.port(), machine(2 + i / 50).c_str()));
    heavy.back()->send(i % 2 ? many_fields : many_members);
    if (i == CONNECTIONS / 2) {
      const auto t0 = Clock::now();
      auto res = server.client().get("/", {{"Authorization", "Basic eDpwdw=="}});
      owner_waited = seconds_since(t0);
      EXPECT_TRUE(res && res->status == 200);
    }
  }
  for (auto& h : heavy) EXPECT_NE(status_of(h->read_some(5s)), "");
  const long grown_kib = test::peak_rss_kib() - idle_rss;
  heavy.clear();
  ASSERT_TRUE(wait_for([&] { return server.server().connection_count() == 0; }));
  const bool given_back = wait_for([&] { return test::rss_kib() < idle_rss * 6 / 5 + 4096; }, 10s);

  EXPECT_EQ(recorder->reached, 1);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own allocator keeps freed memory, and every step is
  // several times slower under it.
  (void)grown_kib;
  (void)given_back;
  EXPECT_LT(owner_waited, 3.0);
#else
  EXPECT_LT(owner_waited, 1.0);
  EXPECT_LT(grown_kib, 100 * 1024);
  EXPECT_TRUE(given_back) << test::rss_kib() << " KiB now, " << idle_rss << " KiB idle";
#endif
}

// Sends `head` (ending the connection's requests) from `from` and answers
// the status and whether the server closed the connection.
std::pair<std::string, bool> ask(int port, const char* from, const std::string& head,
                                 std::chrono::milliseconds limit = 5s) {
  test::RawSocket sock(port, from);
  sock.send(head + "\r\n");
  const std::string answer = sock.read_until_closed(limit);
  return {status_of(answer), sock.closed()};
}

// A user shares an address with an attacker (one home behind a router):
// idle connections, refused requests kept open and abandoned guesses from
// that address hold nothing against the user, who gets in within 3 s once
// the attack stops.
TEST(HttpServer, NobodyHoldsAUsersAddress) {
  auto recorder = std::make_shared<RecordingApp>();
  test::RunningServer server(std::make_shared<BasicAuth>(recorder, PASSWORD));  // the real delay
  const char* shared = "127.0.5.1";
  const std::string right = std::string("GET / HTTP/1.1\r\n") + AUTH;

  // More idle connections than the address's share: the oldest give way.
  std::vector<std::unique_ptr<test::RawSocket>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<test::RawSocket>(server.port(), shared));
  ASSERT_TRUE(wait_for([&] { return server.server().connection_count() == 64; }));
  auto t0 = Clock::now();
  EXPECT_EQ(ask(server.port(), shared, right + "Connection: close\r\n").first, "200");
  EXPECT_LT(seconds_since(t0), 1.0);
  EXPECT_EQ(idle.front()->read_until_closed(1s), "");
  EXPECT_TRUE(idle.front()->closed());
  idle.clear();

  // Refused requests close their connections, kept alive or not.
  const std::string refused[] = {"GET / HTTP/1.1\r\n",
                                 std::string("GET / HTTP/1.1\r\nHost: evil.example\r\n") + AUTH};
  for (const auto& head : refused) {
    const auto [status, closed] = ask(server.port(), shared, head, 3s);
    EXPECT_NE(status, "200");
    EXPECT_TRUE(closed) << head;
  }

  // Guessing from the shared address over eight connections for 6 s: at
  // most two guesses wait at a time, the rest are refused unread.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> unread{0};
  std::atomic<std::size_t> most_held{0};
  std::vector<std::unique_ptr<test::RawSocket>> open;
  std::mutex open_mutex;
  std::vector<std::thread> guessers;
  for (int i = 0; i < 8; ++i) {
    guessers.emplace_back([&] {
      while (!stop) {
        auto sock = std::make_unique<test::RawSocket>(server.port(), shared);
        sock->send("GET / HTTP/1.1\r\nAuthorization: Basic eDpndWVzcw==\r\n\r\n");  // x:guess
        std::string answer;
        while (!stop && !sock->closed()) answer += sock->read_until_closed(50ms);
        if (!sock->closed()) {  // abandoned with its verdict pending
          std::lock_guard lock(open_mutex);
          open.push_back(std::move(sock));
          return;
        }
        (status_of(answer) == "429" ? unread : answered)++;
        if (status_of(answer) == "429") std::this_thread::sleep_for(20ms);
      }
    });
  }
  while (seconds_since(t0) < 7.0) {
    most_held = std::max(most_held.load(), server.server().held_count());
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  for (auto& t : guessers) t.join();
  EXPECT_LE(most_held.load(), GuessBudget::MAX_WAITING_PER_CLIENT);
  EXPECT_GT(unread.load(), 0);
  EXPECT_LE(answered.load(), 14);  // ten free guesses, then one a second
  open.clear();  // the attack stops: its pending guesses are abandoned

  // The user from that address gets in within 3 s (retrying while the
  // attacker's guesses are being let go).
  t0 = Clock::now();
  std::string status;
  while (seconds_since(t0) < 3.0 && status != "200") {
    status = ask(server.port(), shared, right + "Connection: close\r\n", 3s).first;
    if (status != "200") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, "200");
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_TRUE(wait_for([&] { return server.server().held_count() == 0; }, 2s));
}

// Behind a reverse proxy on this machine, each client the proxy names is
// budgeted by its own address; nobody else can name one.
TEST(HttpServer, ClientsBehindATrustedProxyHaveTheirOwnBudgets) {
  auto recorder = std::make_shared<RecordingApp>();
  ServerOptions options;
  options.trusted_proxy = "127.0.6.1";
  options.client_header = "X-Real-IP";
  test::RunningServer server(std::make_shared<BasicAuth>(recorder, PASSWORD), options);
  const char* proxy = "127.0.6.1";
  const std::string guess = "GET / HTTP/1.1\r\nAuthorization: Basic eDpndWVzcw==\r\n";
  // The attacker behind the proxy fills its waiting places.
  std::vector<std::unique_ptr<test::RawSocket>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<test::RawSocket>(server.port(), proxy));
    held.back()->send(guess + "X-Real-IP: 10.0.0.66\r\n\r\n");
  }
  ASSERT_TRUE(wait_for([&] { return server.server().held_count() == 2; }));
  auto t0 = Clock::now();
  EXPECT_EQ(ask(server.port(), proxy, guess + "X-Real-IP: 10.0.0.66\r\n").first, "429");
  EXPECT_LT(seconds_since(t0), 0.5);
  // Another client behind the same proxy is not held up by it.
  t0 = Clock::now();
  EXPECT_EQ(ask(server.port(), proxy,
                std::string("GET / HTTP/1.1\r\n") + AUTH + "X-Real-IP: 10.0.0.7\r\nConnection: close\r\n")
                .first,
            "200");
  EXPECT_LT(seconds_since(t0), 0.5);
  // A client that is not the proxy cannot pass for the attacker (or for
  // anyone): its guess is judged as its own.
  EXPECT_EQ(ask(server.port(), "127.0.6.2", guess + "X-Real-IP: 10.0.0.66\r\n").first, "401");
}

// Uploads that announce big bodies and stall: one address cannot take more
// than its share of the allowance, stalled bodies are dropped, and an edit
// from anyone else is answered meanwhile.
TEST(HttpServer, SlowUploadsHoldUpNobodyElse) {
  auto recorder = std::make_shared<RecordingApp>();
  ServerOptions options;
  options.body_grace = 3s;
  test::RunningServer server(recorder, options);
  const std::string big =
      "POST /api/reorder HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 8388608\r\n\r\n";
  std::vector<std::unique_ptr<test::RawSocket>> stalled;
  for (const char* from : {"127.0.7.1", "127.0.7.1", "127.0.7.1", "127.0.7.2", "127.0.7.2",
                           "127.0.7.3", "127.0.7.3"}) {
    stalled.push_back(std::make_unique<test::RawSocket>(server.port(), from));
    stalled.back()->send(big + "[");
  }
  // Of three big bodies from one address, the one the server reads last is
  // past the address's share, and is refused at once.
  std::string refusal;
  for (const auto until = Clock::now() + 10s; refusal.empty() && Clock::now() < until;) {
    for (std::size_t i = 0; i < 3 && refusal.empty(); ++i) {
      refusal = stalled[i]->read_some(20ms);
      if (!refusal.empty()) stalled.erase(stalled.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  EXPECT_EQ(status_of(refusal), "503");
  ASSERT_EQ(stalled.size(), 6u);
  // An edit, and a bigger upload from yet another address, go through.
  for (const std::size_t size : {std::size_t{20}, std::size_t{1} << 20}) {
    test::RawSocket edit(server.port(), "127.0.7.9");
    const std::string body = "[" + std::string(size - 2, ' ') + "]";
    edit.send("POST /api/reorder HTTP/1.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(status_of(edit.read_until_closed(10s)), "200") << size;
  }
  // Answered while the stalled bodies were still waited for: nothing
  // waited for them to be dropped.
  for (auto& s : stalled) {
    EXPECT_EQ(s->read_some(0ms), "");
    EXPECT_FALSE(s->closed()) << "a stalled body was dropped before the edits were answered";
  }
  // The stalled bodies are dropped after the grace.
  for (auto& s : stalled) {
    const std::string answer = s->read_until_closed(10s);
    EXPECT_TRUE(s->closed());
    EXPECT_EQ(answer, "");
  }
  EXPECT_EQ(recorder->reached, 2);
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
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + SAFETY +
                "Content-Length: 2\r\n\r\nok"
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + SAFETY +
                "Content-Length: 2\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(recorder->reached, 2);
}

TEST(RequestLog, ARequestCanNeitherForgeNorFloodALine) {
  struct Case {
    std::string request;
    std::string line;
  };
  const Case cases[] = {
      {"GET /video/a.mp4 HTTP/1.1", "INFO: 10.0.0.2:5000 - \"GET /video/a.mp4 HTTP/1.1\" 200\n"},
      {"GET /x\r\nINFO: forged\x1b[2J HTTP/1.1",
       "INFO: 10.0.0.2:5000 - \"GET /x\\x0d\\x0aINFO: forged\\x1b[2J HTTP/1.1\" 200\n"},
      {"GET /\"quoted\"\\ HTTP/1.1", "INFO: 10.0.0.2:5000 - \"GET /\\x22quoted\\x22\\x5c HTTP/1.1\" 200\n"},
      {"GET /caf\xc3\xa9 HTTP/1.1", "INFO: 10.0.0.2:5000 - \"GET /caf\\xc3\\xa9 HTTP/1.1\" 200\n"},
      {"GET /" + std::string(5000, 'a'),
       "INFO: 10.0.0.2:5000 - \"GET /" + std::string(LOG_REQUEST_CHARS - 5, 'a') + "...\" 200\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_log_line("10.0.0.2", 5000, c.request, 200), c.line);
}

// A child started while the server has its listening socket and client
// connections open inherits none of them.
TEST(HttpServer, ChildrenInheritNoDescriptor) {
#ifdef _WIN32
  GTEST_SKIP() << "lists the child's descriptors in /proc, which only Linux has";
#endif
  test::RunningServer server(test::ok_app());
  test::RawSocket client(server.port());
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_of(client.read_some()), "200");
  const RunResult listed = run({"ls", "/proc/self/fd"});
  ASSERT_TRUE(listed.ok()) << listed.out;
  EXPECT_EQ(listed.out, "0\n1\n2\n3\n");  // 3: the folder ls reads
}

long cpu_ticks(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// The service run with few descriptors: while clients wait beyond what it
// can open, it does not spin, and it answers again once they leave.
TEST(HttpServer, RunningOutOfDescriptorsPausesAcceptingAndRecovers) {
#ifdef _WIN32
  GTEST_SKIP() << "limits the service's descriptors with sh and ulimit and reads its CPU time in /proc: "
                  "Linux only";
#endif
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "game");
  // The service picks its own port and says which: a port chosen here and
  // handed over could be taken by another test's connection meanwhile.
  LaunchOptions piped;
  piped.out = Stream::Null;
  piped.err = Stream::Pipe;
  const auto service = Process::start({"sh", "-c", "ulimit -n 64 && exec \"$0\" --no-proxy --port 0 \"$1\"",
                                       SKARVEL_VIDEO_EXE, (tmp.path() / "game").string()},
                                      piped);
  std::promise<int> bound;
  std::string printed;  // what it said before serving, shown if it never does
  std::thread drain([&] {
    LineReader err(*service, Output::Err);
    std::string line;
    bool told = false;
    const std::string marker = "INFO: serving on http://127.0.0.1:";
    while (err.next(line)) {
      if (told) continue;
      if (const auto at = line.find(marker); at != std::string::npos) {
        bound.set_value(std::atoi(line.c_str() + at + marker.size()));
        told = true;
      } else {
        printed += line + "\n";
      }
    }
    if (!told) bound.set_value(0);
  });
  const int port = bound.get_future().get();
  if (port == 0) {
    drain.join();
    FAIL() << "the service stopped before serving:\n" << printed;
  }
  struct Stop {  // also when an assertion below returns early
    Process& service;
    std::thread& drain;
    ~Stop() {
      service.terminate();
      service.wait();
      drain.join();
    }
  } stop{*service, drain};
  const auto answers = [port] {
    try {
      test::RawSocket sock(port);
      sock.send("GET /api/proxy HTTP/1.1\r\n\r\n");
      return !status_of(sock.read_some(1s)).empty();
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(wait_for(answers, 30s));

  std::vector<std::unique_ptr<test::RawSocket>> crowd;
  for (int i = 0; i < 100; ++i) crowd.push_back(std::make_unique<test::RawSocket>(port));
  std::this_thread::sleep_for(500ms);
  const long before = cpu_ticks(service->pid());
  std::this_thread::sleep_for(2s);
  const long spent = cpu_ticks(service->pid()) - before;
  EXPECT_LT(spent, 40) << "CPU ticks in 2 s while out of descriptors";

  crowd.clear();
  EXPECT_TRUE(wait_for(answers, 10s));
}

// Descriptors run out while clients wait on a server of many event loops:
// no loop needs one of its own by then, so the server neither fails nor
// stops accepting, and answers again once the clients leave.
TEST(HttpServer, EventLoopsAreReadyBeforeDescriptorsRunOut) {
#ifdef _WIN32
  GTEST_SKIP() << "open-file limits and descriptor numbers are POSIX's";
#else
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to check a call through a virtual
  // table it has not seen yet, and reports a false error when it cannot.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  test::raise_open_file_limit();
  ServerOptions options;
  options.io_threads = 8;
  test::RunningServer server(test::ok_app(), options);

  // The clients' own ends are made first, above the numbers a lowered
  // limit leaves free; the server's accepts then take those few.
  constexpr int FREE = 12;
  std::vector<int> free_numbers;
  for (int i = 0; i < FREE; ++i) free_numbers.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(*std::min_element(clients.begin(), clients.end()), 0);
  for (int fd : free_numbers) ::close(fd);
  struct Limit {  // back to what it was, also when an assertion returns early
    rlimit was{};
    explicit Limit(rlim_t lowered) {
      ::getrlimit(RLIMIT_NOFILE, &was);
      rlimit low = was;
      low.rlim_cur = lowered;
      ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~Limit() { ::setrlimit(RLIMIT_NOFILE, &was); }
  } limit(static_cast<rlim_t>(free_numbers.back() + 1));

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(wait_for([&] { return server.server().connection_count() >= FREE / 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(server.server().connection_count(), clients.size()) << "descriptors never ran out";

  for (int fd : clients) ::close(fd);
  const auto answers = [&] {
    try {
      test::RawSocket sock(server.port());
      sock.send("GET / HTTP/1.1\r\n\r\n");
      return status_of(sock.read_some(1s)) == "200";
    } catch (const std::exception&) {
      return false;
    }
  };
  EXPECT_TRUE(wait_for(answers, 10s));
#endif
}

}  // namespace
}  // namespace skarvel
