/*
 * Guards a wrapped application with one password sent as HTTP Basic credentials. screen() works
 * from the request head: it hands the guess budget a callback that decodes and compares the
 * password, then turns the verdict into admission, a delayed 401, a dropped handshake or a 429.
 * Each verdict with a ticket keeps that ticket until its hold has passed, so the Screening must
 * carry both the ticket and the wait. handle() runs the same screening and serves the hold itself.
 */
#include "basic_auth.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

#include "http_util.h"
#include "skarvel/crypto.h"

namespace skarvel {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, so that text must outlive it.
std::string_view strip(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           // The unsigned char parameters matter: std::tolower is undefined for negative values,
           // which a plain char above 0x7F may be.
           return std::tolower(x) == std::tolower(y);
         });
}

// Compares in time that depends only on the lengths, never on where the
// two differ.
bool constant_time_equal(std::string_view given, std::string_view stored) {
  return crypto::equal_constant_time(given, stored);
}

}  // namespace

bool decode_base64_strict(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  // The length is a non-zero multiple of 4 here, so size() - 2 is a valid index.
  if (!text.empty() && text.back() == '=') padding = (text[text.size() - 2] == '=') ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;
  std::uint32_t bits = 0;
  int nbits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return false;  // outside the alphabet, or "=" before the end
    // Bits already written out may run off the top of the 32-bit word; at most 12 low bits are
    // still wanted. For "TWFu", T is 19 and W is 22: after both, nbits is 12, the byte 77 ("M")
    // goes out and 4 bits stay for the next one.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out += static_cast<char>((bits >> nbits) & 0xFF);
    }
  }
  // The last quantum: 2 data characters with "==" or 3 with "=".
  if (padding > 0 && (data_chars % 4) != 4 - padding) return false;
  return true;
}

Presented _presented(const Headers& headers, std::string_view password) {
  Presented result;
  // Equal names keep their arrival order; lower_bound is the first of them.
  const auto it = headers.lower_bound("Authorization");
  // lower_bound may stop at a later name, so the second test makes sure the key is equal.
  if (it == headers.end() || headers.key_comp()("Authorization", it->first)) return result;
  result.sent = true;
  const std::string_view value = it->second;
  const std::size_t space = value.find(' ');
  const std::string_view scheme = value.substr(0, space);
  // The npos case needs its own branch: npos + 1 wraps to 0 and would take the scheme for the
  // credentials.
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
  if (!equals_ignoring_case(scheme, "basic")) return result;
  std::string decoded;
  if (!decode_base64_strict(strip(rest), decoded)) return result;
  const std::size_t colon = decoded.find(':');
  // The first colon splits, so "user:pw:1" gives the password "pw:1".
  const std::string_view given =
      colon == std::string::npos ? std::string_view() : std::string_view(decoded).substr(colon + 1);
  result.right = constant_time_equal(given, password);
  return result;
}

BasicAuth::BasicAuth(std::shared_ptr<App> app, std::string password, std::string realm)
    : app_(std::move(app)),
      password_(std::move(password)),
      challenge_("Basic realm=\"" + realm + "\", charset=\"UTF-8\"") {
  if (password_.empty()) {
    throw std::invalid_argument("an empty password would let everyone in; leave the middleware off instead");
  }
}

Screening BasicAuth::screen(const Request& head, Response& res) {
  Presented presented;
  GuessBudget::Verdict verdict;
  if (head.has_header("Authorization")) {
    presented.sent = true;
    verdict = budget_->decide(
        client_key(head.remote_addr), [&] { return _presented(head.headers, password_).right; }, delay,
        GuessBudget::Clock::now());
    presented.right = verdict.right;
  }
  if (verdict.refused) {
    Screening refused;
    refused.trusted = false;
    refused.kind = Screening::Kind::Answer;
    res.set_header("Retry-After", "2");
    send_error(res, 429, "Too many password attempts from this address at once; try again shortly");
    return refused;
  }
  std::chrono::milliseconds wait{0};
  if (verdict.ticket) {
    // Rounded up, because rounding down would end the hold before verdict.at: 1.2 ms becomes 2 ms.
    wait = std::chrono::ceil<std::chrono::milliseconds>(verdict.at - GuessBudget::Clock::now());
    wait = std::max(wait, std::chrono::milliseconds(1));  // the ticket is delivered by the hold
  }
  if (presented.right) {
    Screening admitted = app_->screen(head, res);
    // The longer delay wins, so the wrapped application's own delay is kept without cutting the
    // hold short.
    admitted.delay = std::max(admitted.delay, wait);
    admitted.ticket = std::move(verdict.ticket);
    return admitted;
  }
  Screening refused;
  refused.trusted = false;
  refused.delay = wait;
  refused.ticket = std::move(verdict.ticket);
  if (is_websocket_request(head)) {
    refused.kind = Screening::Kind::Drop;
    return refused;
  }
  refused.kind = Screening::Kind::Answer;
  res.status = 401;
  res.set_header("WWW-Authenticate", challenge_);
  res.set_content("Password required", "text/plain; charset=utf-8");
  return refused;
}

void BasicAuth::handle(const Request& req, Response& res) {
  const Screening screening = screen(req, res);
  std::this_thread::sleep_for(screening.delay);
  // Delivered after the sleep; for an Answer, screen() has already filled `res`, so nothing more
  // is done below.
  if (screening.ticket) screening.ticket->deliver();
  if (screening.kind == Screening::Kind::Admit) {
    app_->handle(req, res);
    return;
  }
  if (screening.kind == Screening::Kind::Drop) res.drop = true;
}

}  // namespace skarvel
