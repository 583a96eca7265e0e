#pragma once
// How fast clients may learn whether a password is right.
//
// Per address: every wrong guess waits out the gate's delay; an address
// that made too many wrong guesses lately gets every verdict (right or
// wrong) after the delay and one at a time. Across all addresses: wrong
// verdicts are spread out to about GLOBAL_VERDICTS_PER_S, however many
// addresses guess. Guesses waiting for their verdict are bounded per
// address and, for addresses that guess wrong, in all; past those bounds a
// guess is refused without the password being looked at. A right password
// from an address that made no wrong guess lately is never held up.
//
// A waiting verdict is a VerdictTicket: once the verdict is given it is
// delivered; a ticket dropped before that (its connection went away)
// gives its time back, so abandoned guesses hold up nobody.
//
// The table of addresses is bounded and ordered by when each was last
// seen: a new address takes the place of the one seen longest ago, so
// every step costs the same however many addresses come, and a new
// address always starts with a budget of its own.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace skarvel {

// The client a budget is kept for: the IPv4 address, or the /64 network of
// an IPv6 address (one machine may hold a whole /64). An IPv4 address
// written as IPv6 counts as the IPv4 address.
std::string client_key(const std::string& address);

// An IP address in its usual text (an IPv4 address written as IPv6 as the
// IPv4 address), or empty when `text` is no IP address.
std::string normalized_address(const std::string& text);

class GuessBudget;

class VerdictTicket {
 public:
  ~VerdictTicket();
  VerdictTicket(const VerdictTicket&) = delete;
  VerdictTicket& operator=(const VerdictTicket&) = delete;
  // The verdict was given at its time.
  void deliver();

 private:
  friend class GuessBudget;
  VerdictTicket() = default;
  std::shared_ptr<GuessBudget> budget_;
  std::string client_;
  std::uint64_t generation_ = 0;  // of the client's table entry
  std::chrono::steady_clock::time_point slot_{};
  bool paced_ = false;
  bool global_ = false;
  bool right_ = false;
  bool settled_ = false;
};

class GuessBudget : public std::enable_shared_from_this<GuessBudget> {
 public:
  using Clock = std::chrono::steady_clock;

  // Wrong guesses an address may make within WINDOW before its verdicts
  // are paced.
  static constexpr std::size_t FREE_GUESSES = 10;
  static constexpr std::chrono::seconds WINDOW{60};
  // Addresses remembered at once; a new one replaces the one seen longest
  // ago.
  static constexpr std::size_t MAX_CLIENTS = 65536;
  // Guesses one address may have waiting for their verdict.
  static constexpr std::size_t MAX_WAITING_PER_CLIENT = 2;
  // Guesses from addresses that guess wrong waiting in all.
  static constexpr std::size_t MAX_WAITING = 100;
  // Wrong verdicts given per second, across all addresses.
  static constexpr std::chrono::milliseconds GLOBAL_INTERVAL{100};

  struct Verdict {
    // Too many guesses wait already: refused, the password unread.
    bool refused = false;
    bool right = false;
    // When the verdict may be given.
    Clock::time_point at{};
    // Set when the verdict waits: deliver() it at `at`, or drop it.
    std::shared_ptr<VerdictTicket> ticket;
  };

  static std::shared_ptr<GuessBudget> create() { return std::shared_ptr<GuessBudget>(new GuessBudget()); }

  // Decides on a request carrying credentials from `client` at `now`;
  // `judge` tells whether the password is right and is called only when
  // the guess is not refused. Within the address's budget a right
  // password is answered at `now` and a wrong one after `delay`; beyond it
  // every verdict comes no sooner than `delay` after the address's
  // previous one. A right verdict, once given, gives the address its full
  // budget back.
  Verdict decide(const std::string& client, const std::function<bool()>& judge, std::chrono::milliseconds delay,
                 Clock::time_point now);

  // Addresses in the table (tests and benchmarks).
  std::size_t size() const;

 private:
  friend class VerdictTicket;
  GuessBudget() = default;

  struct Client {
    std::string key;
    std::uint64_t generation = 0;
    // The newest wrong guesses (at most FREE_GUESSES), oldest first.
    std::array<Clock::time_point, FREE_GUESSES> failures{};
    std::size_t failure_count = 0;
    std::size_t waiting = 0;
    // Paced verdicts waiting (at most MAX_WAITING_PER_CLIENT), and the
    // time of the last one given.
    std::array<Clock::time_point, MAX_WAITING_PER_CLIENT> slots{};
    std::size_t slot_count = 0;
    Clock::time_point last_given{};
  };
  using Order = std::list<Client>;  // most recently seen first

  Client& entry_for(const std::string& client, Clock::time_point now);
  void settle(VerdictTicket& ticket, bool delivered);
  static void forget_old_failures(Client& c, Clock::time_point now);
  static bool idle(const Client& c, Clock::time_point now);

  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> index_;
  std::uint64_t next_generation_ = 1;
  std::size_t global_waiting_ = 0;  // wrong verdicts waiting, all addresses
};

}  // namespace skarvel
