#include "basic_auth.h"

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "running_server.h"

namespace skarvel {
namespace {

using Clock = std::chrono::steady_clock;

// An encoder of the test's own, so the decoder is not checked against itself. Three bytes become
// four letters and a shorter rest is padded: "abc" gives "YWJj", "ab" gives "YWI=" and "a" gives
// "YQ==".
std::string b64(const std::string& raw) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for an empty or one-byte string.
  for (; i + 2 < raw.size(); i += 3) {
    // The casts matter for bytes above 0x7F: as a signed char they would be negative and spill
    // ones over the higher bits.
    const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) |
                       (static_cast<unsigned char>(raw[i + 1]) << 8) | static_cast<unsigned char>(raw[i + 2]);
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
  }
  if (raw.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(raw[i]) << 16;
    out += {A[v >> 18], A[(v >> 12) & 63], '=', '='};
  } else if (raw.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8);
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], '='};
  }
  return out;
}

TEST(Base64Strict, AcceptsCanonicalAndRejectsEverythingElse) {
  std::string out;
  // The last input holds a zero byte, so its length is given; otherwise the literal would end at
  // that byte.
  for (const std::string& raw : std::vector<std::string>{"", "a", "ab", "abc", "abcd", "u:p", std::string("\0\xff:x", 4)}) {
    ASSERT_TRUE(decode_base64_strict(b64(raw), out)) << raw;
    EXPECT_EQ(out, raw);
  }
  // Each input breaks the strict form: padding that is short, misplaced or followed by more text,
  // white space, signs outside the alphabet including the URL-safe ones, or bytes beyond ASCII.
  for (const char* bad : {"YQ", "YQ=", "Y===", "YQ==YQ==", "Y Q==", "YQ=\n=", "YW!j", "YWJj\n",
                          "=YWJ", "YWJj-_==", "YWJjZA=", "Y\xc3\xa9=="}) {
    EXPECT_FALSE(decode_base64_strict(bad, out)) << bad;
  }
}

TEST(Presented, ReadsTheFirstAuthorizationHeader) {
  // The colons show that the user name ends at the first one. Splitting at the last would leave
  // "colons" as the password.
  const std::string pw = "s3cret:with:colons";
  struct Case {
    const char* name;
    std::vector<std::string> values;  // Authorization headers in order
    // Kept apart because the gate treats them differently: nothing sent is refused at once, while
    // something sent but not right has to wait. A header of another scheme counts as sent.
    bool sent, right;
  };
  const Case cases[] = {
      {"none", {}, false, false},
      {"right", {"Basic " + b64("user:" + pw)}, true, true},
      {"empty user", {"Basic " + b64(":" + pw)}, true, true},
      {"scheme upper", {"BASIC " + b64("x:" + pw)}, true, true},
      {"scheme lower", {"basic " + b64("x:" + pw)}, true, true},
      {"white space around", {"Basic   " + b64("x:" + pw) + "  "}, true, true},
      {"wrong", {"Basic " + b64("user:nope")}, true, false},
      {"no colon", {"Basic " + b64(pw)}, true, false},
      {"prefix only", {"Basic " + b64("x:s3cret")}, true, false},
      {"bearer", {"Bearer " + pw}, true, false},
      {"no scheme value", {"Basic"}, true, false},
      {"not base64", {"Basic %%%"}, true, false},
      {"first header wins", {"Basic " + b64("x:nope"), "Basic " + b64("x:" + pw)}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers;
    for (const auto& v : c.values) headers.emplace("authorization", v);
    const Presented p = _presented(headers, pw);
    EXPECT_EQ(p.sent, c.sent);
    EXPECT_EQ(p.right, c.right);
  }
}

TEST(BasicAuth, EmptyPasswordIsRefused) {
  try {
    BasicAuth gate(test::ok_app(), "");
    // FAIL records the failure and returns from the test, so a constructor that accepts the empty
    // password is caught here.
    FAIL() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "an empty password would let everyone in; leave the middleware off instead");
  }
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST(BasicAuth, MissingIsAnsweredAtOnceAndWrongAfterTheDelay) {
  auto gate = std::make_shared<BasicAuth>(test::ok_app(), "pw");
  test::RunningServer server(gate);
  auto cli = server.client();

  auto t0 = Clock::now();
  auto missing = cli.get("/static/app.js");
  ASSERT_TRUE(missing);
  EXPECT_LT(seconds_since(t0), 0.5);
  EXPECT_EQ(missing->status, 401);
  EXPECT_EQ(missing->body, "Password required");
  EXPECT_EQ(missing->get_header_value("WWW-Authenticate"),
            "Basic realm=\"skarvel_video\", charset=\"UTF-8\"");

  for (const std::string& auth : std::vector<std::string>{"Bearer abc", "Basic !!!!", "Basic " + b64("pw")}) {
    SCOPED_TRACE(auth);
    auto fresh = server.client();
    t0 = Clock::now();
    auto wrong = fresh.get("/", {{"Authorization", auth}});
    ASSERT_TRUE(wrong);
    EXPECT_GE(seconds_since(t0), 0.95);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(wrong->body, "Password required");
    EXPECT_TRUE(wrong->has_header("WWW-Authenticate"));
  }

  auto right = server.client().get("/", {{"Authorization", "Basic " + b64("anyone:pw")}});
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
  EXPECT_EQ(right->body, "ok");
}

// The empty line at the end completes the request head. Without it the server would go on waiting
// for more headers and would not judge the guess.
std::string guess_head(const std::string& password) {
  return "GET / HTTP/1.1\r\nAuthorization: Basic " + b64("x:" + password) + "\r\n\r\n";
}

TEST(BasicAuth, PendingWrongGuessesDoNotHoldUpTheRightPassword) {
  auto gate = std::make_shared<BasicAuth>(test::ok_app(), "pw");
  gate->delay = std::chrono::seconds(3);
  ServerOptions options;
  options.workers = 4;  // far fewer workers than waiting guesses
  options.io_threads = 1;
  test::RunningServer server(gate, options);

  // From twenty other machines, two guesses each (all the waiting places
  // one address has).
  constexpr int GUESSES = 40;
  std::vector<std::unique_ptr<test::RawSocket>> guesses;
  for (int i = 0; i < GUESSES; ++i) {
    const std::string from = "127.0.3." + std::to_string(1 + i / 2);
    guesses.push_back(std::make_unique<test::RawSocket>(server.port(), from.c_str()));
    guesses.back()->send(guess_head("guess" + std::to_string(i)));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (server.server().held_count() < GUESSES && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server.server().held_count(), static_cast<std::size_t>(GUESSES));

  auto right = server.client().get("/", {{"Authorization", "Basic " + b64("x:pw")}});
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
  // Answered while every wrong guess was still waiting for its verdict.
  EXPECT_EQ(server.server().held_count(), static_cast<std::size_t>(GUESSES));
  EXPECT_EQ(guesses.front()->read_until_closed(std::chrono::seconds(10)).substr(0, 12), "HTTP/1.1 401");
}

// Guessers over many connections from several addresses while the owner
// signs in from another: verdicts stay few whatever the concurrency (a
// guess past an address's waiting places is refused unread, which tells
// nothing), and the owner gets in at once.
TEST(BasicAuth, GuessingStaysSlowWhateverTheConcurrency) {
  auto gate = std::make_shared<BasicAuth>(test::ok_app(), "pw");  // the real one-second delay
  test::RunningServer server(gate);
  constexpr int ADDRESSES = 12;
  constexpr int CONNECTIONS = 4;  // per address
  const auto run_for = std::chrono::seconds(8);
  const auto t0 = Clock::now();
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<double> verdicts;  // seconds after t0
  int unread = 0;
  std::vector<std::thread> attackers;
  for (int i = 0; i < ADDRESSES * CONNECTIONS; ++i) {
    attackers.emplace_back([&, i] {
      const std::string from = "127.0.4." + std::to_string(1 + i % ADDRESSES);
      for (int n = 0; !stop; ++n) {
        test::RawSocket sock(server.port(), from.c_str());
        sock.send(guess_head("guess" + std::to_string(i) + "-" + std::to_string(n)));
        std::string answer;
        while (!stop && !sock.closed()) answer += sock.read_until_closed(std::chrono::milliseconds(100));
        if (!sock.closed()) break;
        std::lock_guard lock(mutex);
        if (answer.rfind("HTTP/1.1 429", 0) == 0) {
          ++unread;
        } else {
          verdicts.push_back(seconds_since(t0));  // an answer or a close: either tells something
        }
        if (answer.rfind("HTTP/1.1 429", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const auto asked = Clock::now();
  auto right = server.client().get("/", {{"Authorization", "Basic " + b64("owner:pw")}});
  const double owner_waited = seconds_since(asked);
  std::this_thread::sleep_until(t0 + run_for);
  stop = true;
  for (auto& t : attackers) t.join();

  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
  EXPECT_LT(owner_waited, 1.5);
  EXPECT_GT(unread, 0);
  // About ten wrong verdicts a second across all addresses, however many
  // guess (without the shared budget: 24 a second here).
  EXPECT_LE(verdicts.size(), 10u * 8 + 15) << unread << " refused unread";
}

// The table of addresses, driven in simulated time.
using Budget = GuessBudget;
const auto WRONG = [] { return false; };
const auto RIGHT = [] { return true; };
constexpr std::chrono::milliseconds DELAY{1000};

std::string address(int n) {
  return "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255);
}

// 200 addresses guessing as fast as they may for 20 s: wrong verdicts come
// at about ten a second in all; a newcomer's right password is let in at
// once all along; a guesser's own waiting places are bounded.
TEST(GuessBudget, WrongVerdictsAreSharedOutAcrossAllAddresses) {
  auto budget = Budget::create();
  const auto t0 = Clock::now();
  std::multimap<Clock::time_point, std::shared_ptr<VerdictTicket>> waiting;
  std::size_t given = 0;
  std::size_t refused = 0;
  constexpr auto STEP = std::chrono::milliseconds(50);
  constexpr int STEPS = 400;  // 20 s
  for (int step = 0; step < STEPS; ++step) {
    const auto now = t0 + STEP * step;
    while (!waiting.empty() && waiting.begin()->first <= now) {
      waiting.begin()->second->deliver();
      waiting.erase(waiting.begin());
      ++given;
    }
    for (int a = 0; a < 200; ++a) {
      const auto v = budget->decide(address(a), WRONG, DELAY, now);
      if (v.refused) {
        ++refused;
        continue;
      }
      EXPECT_FALSE(v.right);
      EXPECT_GE(v.at, now + DELAY);
      waiting.emplace(v.at, v.ticket);
    }
    if (step % 20 == 10) {
      const auto owner = budget->decide("192.168.1." + std::to_string(step / 20), RIGHT, DELAY, now);
      EXPECT_FALSE(owner.refused);
      EXPECT_EQ(owner.at, now);
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_LE(given, 10u * 20 + 20);
  EXPECT_GE(given, 10u * 15);
}

// Abandoned guesses give their time back; at its waiting places an
// address is refused without its password being read.
TEST(GuessBudget, AbandonedGuessesGiveTheirTimeBack) {
  auto budget = Budget::create();
  auto now = Clock::now();
  // Past the free guesses: paced.
  for (std::size_t i = 0; i < Budget::FREE_GUESSES; ++i) {
    const auto v = budget->decide("10.0.0.1", WRONG, DELAY, now);
    ASSERT_FALSE(v.refused);
    v.ticket->deliver();
    now += std::chrono::milliseconds(100);
  }
  std::vector<std::shared_ptr<VerdictTicket>> held;
  for (std::size_t i = 0; i < Budget::MAX_WAITING_PER_CLIENT; ++i) {
    held.push_back(budget->decide("10.0.0.1", WRONG, DELAY, now).ticket);
    ASSERT_TRUE(held.back());
  }
  bool read = false;
  const auto full = budget->decide("10.0.0.1", [&] { return read = true; }, DELAY, now);
  EXPECT_TRUE(full.refused);
  EXPECT_FALSE(read);
  // The guessers leave: the user at that address is answered after one
  // delay, not after theirs.
  held.clear();
  const auto user = budget->decide("10.0.0.1", RIGHT, DELAY, now);
  ASSERT_FALSE(user.refused);
  EXPECT_TRUE(user.right);
  EXPECT_LE(user.at, now + 2 * DELAY);
  user.ticket->deliver();
  // Once given, the right verdict gives the address its budget back.
  EXPECT_EQ(budget->decide("10.0.0.1", RIGHT, DELAY, user.at).at, user.at);
}

// Past the table's size every new address still gets a budget of its own,
// and the table stays at its size.
TEST(GuessBudget, ANewAddressNeverSharesABudget) {
  auto budget = Budget::create();
  const auto now = Clock::now();
  for (int n = 0; n < static_cast<int>(Budget::MAX_CLIENTS) + 5000; ++n) {
    (void)budget->decide(address(n), WRONG, DELAY, now);  // each abandoned at once
  }
  EXPECT_EQ(budget->size(), Budget::MAX_CLIENTS);
  const auto newcomer = budget->decide("192.168.7.7", RIGHT, DELAY, now);
  EXPECT_FALSE(newcomer.refused);
  EXPECT_EQ(newcomer.at, now);
  const auto wrong = budget->decide("192.168.7.8", WRONG, DELAY, now);
  EXPECT_FALSE(wrong.refused);
  EXPECT_EQ(wrong.at, now + DELAY);
}

TEST(BasicAuth, WebSocketHandshakeIsClosedWithoutAnswer) {
  auto gate = std::make_shared<BasicAuth>(test::ok_app(), "pw");
  test::RunningServer server(gate);
  const test::Headers ws = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                            {"Sec-WebSocket-Version", "13"}};
  auto t0 = Clock::now();
  auto none = server.client().get("/ws", ws);
  EXPECT_FALSE(none);
  EXPECT_LT(seconds_since(t0), 0.5);

  auto with_wrong = ws;
  with_wrong.emplace("Authorization", "Basic " + b64("x:nope"));
  t0 = Clock::now();
  auto wrong = server.client().get("/ws", with_wrong);
  EXPECT_FALSE(wrong);
  EXPECT_GE(seconds_since(t0), 0.95);
}

}  // namespace
}  // namespace skarvel
