#pragma once
// How fast one client may learn whether a password is right. Every wrong
// guess waits out the gate's delay; a client address that made too many
// wrong guesses lately gets every verdict (right or wrong) after the delay
// and one at a time, however many connections it opens, so guessing stays
// slow whatever the load. A right password from any other address is not
// slowed by it.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace skarvel {

// The client a budget is kept for: the IPv4 address, or the /64 network of
// an IPv6 address (one machine may hold a whole /64). An IPv4 address
// written as IPv6 counts as the IPv4 address.
std::string client_key(const std::string& address);

class GuessBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Wrong guesses an address may make within WINDOW before its verdicts
  // are paced.
  static constexpr std::size_t FREE_GUESSES = 10;
  static constexpr std::chrono::seconds WINDOW{60};
  // Clients tracked at once; beyond that new clients share one paced budget
  // (a flood of addresses slows itself, never those already known).
  static constexpr std::size_t MAX_CLIENTS = 65536;

  // When the verdict on a request carrying credentials from `client`, made
  // at `now`, may be given. Within the budget: `now` for a right password,
  // `now + delay` for a wrong one. Beyond it: no sooner than `now + delay`
  // and no sooner than `delay` after the client's previous verdict, right
  // or wrong. A right password, once its verdict is given, gives the client
  // its full budget back.
  Clock::time_point verdict_at(const std::string& client, bool right, std::chrono::milliseconds delay,
                               Clock::time_point now);

 private:
  struct Client {
    std::deque<Clock::time_point> failures;  // within WINDOW, oldest first
    Clock::time_point next_verdict{};         // earliest paced verdict
    Clock::time_point forgive_at = Clock::time_point::max();  // a right verdict's time
  };
  // Drops clients with nothing left to remember.
  void forget_idle(Clock::time_point now);

  std::mutex mutex_;
  std::unordered_map<std::string, Client> clients_;
};

}  // namespace skarvel
