/*
 * Decides when a client learns whether its password was right. decide() finds or makes the
 * client's entry, refuses or judges the guess, picks a time and, if that lies ahead, hands out a
 * ticket. The ticket comes back through settle(), either from deliver() or from its destructor.
 * One mutex guards the table, its index and the count of wrong verdicts waiting across all
 * clients.
 */
#include "guess_budget.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace skarvel {

namespace ip = boost::asio::ip;

std::string client_key(const std::string& address) {
  boost::system::error_code ec;
  const ip::address_v6 v6 = ip::make_address_v6(address, ec);
  if (ec) return address;  // IPv4 or unknown
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

std::string normalized_address(const std::string& text) {
  boost::system::error_code ec;
  const ip::address_v4 v4 = ip::make_address_v4(text, ec);
  if (!ec) return v4.to_string();
  const ip::address_v6 v6 = ip::make_address_v6(text, ec);
  if (ec) return "";
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  return ip::address_v6(v6.to_bytes()).to_string();  // without a scope
}

// Does nothing after deliver(). Otherwise settle() takes the budget's mutex, so a ticket must not
// be dropped while that mutex is held.
VerdictTicket::~VerdictTicket() {
  if (!settled_ && budget_) budget_->settle(*this, false);
}

void VerdictTicket::deliver() {
  if (!settled_ && budget_) budget_->settle(*this, true);
}

void GuessBudget::forget_old_failures(Client& c, Clock::time_point now) {
  std::size_t old = 0;
  while (old < c.failure_count && c.failures[old] + WINDOW <= now) ++old;
  if (old == 0) return;
  std::copy(c.failures.begin() + static_cast<std::ptrdiff_t>(old),
            c.failures.begin() + static_cast<std::ptrdiff_t>(c.failure_count), c.failures.begin());
  c.failure_count -= old;
}

bool GuessBudget::idle(const Client& c, Clock::time_point now) {
  // A zero last_given means this entry was never given a paced verdict. Checking the newest
  // failure is enough, since the others are older.
  return c.waiting == 0 && (c.last_given == Clock::time_point{} || c.last_given + WINDOW <= now) &&
         (c.failure_count == 0 || c.failures[c.failure_count - 1] + WINDOW <= now);
}

GuessBudget::Client& GuessBudget::entry_for(const std::string& client, Clock::time_point now) {
  const auto found = index_.find(client);
  if (found != index_.end()) {
    order_.splice(order_.begin(), order_, found->second);  // seen now
    return order_.front();
  }
  // Those seen longest ago go first: when they have nothing left to
  // remember (a few at a time, so no step scans the table), and always
  // when the table is full.
  for (int i = 0; i < 2 && !order_.empty() && idle(order_.back(), now); ++i) {
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  if (order_.size() >= MAX_CLIENTS) {
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.emplace_front();
  Client& c = order_.front();
  c.key = client;
  // A fresh number tells this entry from an earlier one with the same key, so a ticket of an
  // evicted entry cannot change the counts here.
  c.generation = next_generation_++;
  index_.emplace(client, order_.begin());
  return c;
}

std::size_t GuessBudget::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

GuessBudget::Verdict GuessBudget::decide(const std::string& client, const std::function<bool()>& judge,
                                         std::chrono::milliseconds delay, Clock::time_point now) {
  Verdict verdict;
  std::lock_guard lock(mutex_);
  Client& c = entry_for(client, now);
  forget_old_failures(c, now);
  // Both flags are taken before this guess is counted: the tenth wrong guess within WINDOW is
  // still unpaced, the eleventh is paced.
  const bool guessing = c.failure_count > 0;
  const bool paced = c.failure_count >= FREE_GUESSES;
  if (c.waiting >= MAX_WAITING_PER_CLIENT || (guessing && global_waiting_ >= MAX_WAITING)) {
    verdict.refused = true;
    return verdict;
  }
  // Runs under mutex_, so judge must not call back into this budget, and a slow one holds up every
  // other client.
  verdict.right = judge();

  Clock::time_point at = verdict.right ? now : now + delay;
  if (paced) {
    // No sooner than `delay` after the last verdict given or any waiting.
    at = std::max(now + delay, c.last_given + delay);
    std::sort(c.slots.begin(), c.slots.begin() + static_cast<std::ptrdiff_t>(c.slot_count));
    // With a delay of 1 s and a verdict waiting at now + 0.4 s, `at` starts at now + 1 s, is less
    // than 1 s away from it and moves to now + 1.4 s. Ascending order makes one pass enough.
    for (std::size_t i = 0; i < c.slot_count; ++i) {
      if (at < c.slots[i] + delay && c.slots[i] < at + delay) at = c.slots[i] + delay;
    }
  }
  if (!verdict.right) {
    // Spread out across all addresses: each wrong verdict waiting pushes
    // the next one further.
    at = std::max(at, now + GLOBAL_INTERVAL * static_cast<long>(global_waiting_));
    // A full array drops its oldest time to make room. The failure counts from now on, and
    // dropping the ticket later does not take it back.
    if (c.failure_count == FREE_GUESSES) {
      std::copy(c.failures.begin() + 1, c.failures.end(), c.failures.begin());
      --c.failure_count;
    }
    c.failures[c.failure_count++] = now;
  }
  verdict.at = at;
  if (at <= now) {
    c.failure_count = 0;  // a right password given at once
    return verdict;
  }
  auto ticket = std::shared_ptr<VerdictTicket>(new VerdictTicket());
  ticket->budget_ = shared_from_this();
  ticket->client_ = client;
  ticket->generation_ = c.generation;
  ticket->slot_ = at;
  ticket->paced_ = paced;
  ticket->global_ = !verdict.right;
  ticket->right_ = verdict.right;
  ++c.waiting;
  if (paced) c.slots[c.slot_count++] = at;
  if (!verdict.right) ++global_waiting_;
  verdict.ticket = std::move(ticket);
  return verdict;
}

void GuessBudget::settle(VerdictTicket& ticket, bool delivered) {
  std::lock_guard lock(mutex_);
  ticket.settled_ = true;
  // Comes before the lookup because the global count must go down even when the client's entry has
  // been evicted.
  if (ticket.global_ && global_waiting_ > 0) --global_waiting_;
  const auto found = index_.find(ticket.client_);
  if (found == index_.end() || found->second->generation != ticket.generation_) return;  // forgotten since
  Client& c = *found->second;
  if (c.waiting > 0) --c.waiting;
  if (ticket.paced_) {
    for (std::size_t i = 0; i < c.slot_count; ++i) {
      if (c.slots[i] == ticket.slot_) {
        // The last slot fills the gap, which loses the order; decide() sorts again before reading
        // the slots.
        c.slots[i] = c.slots[--c.slot_count];
        break;
      }
    }
    // A dropped ticket leaves last_given alone, so the next guess need not keep its distance from
    // a verdict nobody received.
    if (delivered) c.last_given = std::max(c.last_given, ticket.slot_);
  }
  if (delivered && ticket.right_) c.failure_count = 0;
}

}  // namespace skarvel
