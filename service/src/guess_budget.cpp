/*
 * Works out when a client may learn a password verdict from its recent wrong guesses. Under the
 * mutex, verdict_at finds or creates the entry, drops expired failures, records a new one and
 * returns a time without sleeping, so the waiting is left to the caller. forget_idle takes no lock
 * itself and relies on verdict_at holding it.
 */
#include "guess_budget.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace skarvel {

std::string client_key(const std::string& address) {
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;  // IPv4 or unknown
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return text;
  }
  // Clearing the last 8 of the 16 bytes makes 2001:db8:1:2::5 and 2001:db8:1:2::9 share the key
  // 2001:db8:1:2::/64.
  std::memset(&v6.s6_addr[8], 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

void GuessBudget::forget_idle(Clock::time_point now) {
  std::erase_if(clients_, [now](const auto& entry) {
    const Client& c = entry.second;
    return c.next_verdict <= now && (c.failures.empty() || c.failures.back() + WINDOW <= now);
  });
}

GuessBudget::Clock::time_point GuessBudget::verdict_at(const std::string& client, bool right,
                                                       std::chrono::milliseconds delay, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client);
  if (it == clients_.end()) {
    if (clients_.size() >= MAX_CLIENTS / 2) forget_idle(now);
    // A table still full makes every newcomer share one budget.
    const std::string key = clients_.size() >= MAX_CLIENTS ? std::string("*") : client;
    it = clients_.try_emplace(key).first;
  }
  Client& c = it->second;
  if (c.forgive_at <= now) {
    c.failures.clear();
    c.forgive_at = Clock::time_point::max();
  }
  while (!c.failures.empty() && c.failures.front() + WINDOW <= now) c.failures.pop_front();

  // Taken before this guess is recorded, so the tenth wrong guess is still unpaced and the
  // eleventh is paced.
  const bool paced = c.failures.size() >= FREE_GUESSES;
  if (!right) {
    c.failures.push_back(now);
    // Only the newest FREE_GUESSES matter for the count.
    if (c.failures.size() > FREE_GUESSES) c.failures.pop_front();
  }
  if (!paced) return right ? now : now + delay;
  const Clock::time_point at = std::max(now + delay, c.next_verdict);
  // With a delay of 1 s, two paced calls at 0 s get verdicts at 1 s and 2 s.
  c.next_verdict = at + delay;
  if (right) c.forgive_at = std::min(c.forgive_at, at);
  return at;
}

}  // namespace skarvel
