/*
 * Judges a request by its head alone, keeping no state between calls. check_head applies its rules
 * in a fixed order and returns the first refusal as data, leaving the caller to answer;
 * refuse_other_site is a stricter test for single handlers and writes the answer itself. Host and
 * Origin values both pass through split_authority, so the two headers are taken apart and
 * lower-cased by the same rules before they are compared. Names in SiteRules are matched as they
 * stand, so they must already be lower case.
 */
#include "request_rules.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include <boost/asio/ip/address.hpp>

#include "http_util.h"
#include "skarvel/platform/files.h"

namespace skarvel {

namespace {

// std::tolower is undefined for negative values, so the lambda takes its character as unsigned
// char.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result is a view into `text` and must not outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Empty text is not a number, which makes has_body treat a blank Content-Length as a body.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Authority {
  std::string name;  // lower case; an IPv6 literal keeps its brackets
  std::string port;  // empty when none was given
};

// Splits "name", "name:port", "[v6]" or "[v6]:port". False for anything
// else (a path, user information, a port that is not a number).
bool split_authority(std::string_view text, Authority& out) {
  std::string_view name = text;
  std::string_view port;
  // An IPv6 literal contains colons itself, so its port is looked for after the closing bracket:
  // "[::1]:8080" gives "[::1]" and "8080".
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    name = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      name = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
    // The split was at the last colon, so "a:b:80" leaves "a:b" as the name and fails here.
    if (name.find_first_of(":/@?#[] \t") != std::string_view::npos) return false;
  }
  if (name.empty() || (!port.empty() && (!all_digits(port) || port.size() > 5))) return false;
  // "name:" leaves the port empty just as "name" does, so the colon itself has to be looked for.
  // back() is valid because empty text gave an empty name and returned above.
  if (text.back() == ':') return false;
  out.name = lower(name);
  out.port = std::string(port);
  return true;
}

// An IPv6 address counts only inside brackets; without them the name is tried as IPv4 and fails.
// The error_code overloads report a bad address without throwing.
bool is_ip_literal(const std::string& name) {
  boost::system::error_code ec;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    boost::asio::ip::make_address_v6(name.substr(1, name.size() - 2), ec);
  } else {
    boost::asio::ip::make_address_v4(name, ec);
  }
  return !ec;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string media_type(std::string_view value) {
  // Without a ";" find gives npos and substr keeps the whole value.
  return lower(trim(value.substr(0, value.find(';'))));
}

// Errs towards "has a body": chunked framing gives no length in advance, and a Content-Length that
// is not a number counts too. "0" and "000" mean no body.
bool has_body(const Request& head) {
  if (head.has_header("Transfer-Encoding")) return true;
  const auto length = head.headers.find("Content-Length");
  if (length == head.headers.end()) return false;
  const std::string_view value = trim(length->second);
  return !all_digits(value) || value.find_first_not_of('0') != std::string_view::npos;
}

// The header may be repeated and each value may be a comma list, so all codings are looked at:
// "identity, gzip" fails on its second item. Empty items are skipped.
bool identity_encoding(const Request& head) {
  const auto [first, last] = head.headers.equal_range("Content-Encoding");
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->second;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string coding = lower(trim(rest.substr(0, comma)));
      if (!coding.empty() && coding != "identity") return false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> this_machine_names() {
  std::string own = lower(host_name());
  // Without this an empty host name would put "" and ".local" on the list of allowed names.
  if (own.empty()) return {};
  // host_allowed drops a trailing dot before it compares, so a name stored with one would never
  // match.
  if (!own.empty() && own.back() == '.') own.pop_back();
  return {own, own + ".local"};
}

// Compared with regard to case, and unknown methods count as changing, so they get the stricter
// rules.
bool is_changing_method(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool host_allowed(std::string_view host, const SiteRules& rules) {
  Authority authority;
  if (!split_authority(trim(host), authority)) return false;
  std::string name = authority.name;
  // "localhost." is the fully qualified spelling of "localhost"; one final dot is dropped so both
  // compare equal.
  if (name.size() > 1 && name.back() == '.' && name.front() != '[') name.pop_back();
  if (name == "localhost" || is_ip_literal(name)) return true;
  return std::find(rules.own_names.begin(), rules.own_names.end(), name) != rules.own_names.end();
}

bool origin_matches_host(std::string_view origin, std::string_view host) {
  constexpr std::string_view SCHEME = "http://";
  origin = trim(origin);
  if (origin.size() <= SCHEME.size() || lower(origin.substr(0, SCHEME.size())) != SCHEME) return false;
  Authority from_origin;
  Authority from_host;
  if (!split_authority(origin.substr(SCHEME.size()), from_origin) ||
      !split_authority(trim(host), from_host)) {
    return false;
  }
  const auto port = [](const Authority& a) { return a.port.empty() ? std::string("80") : a.port; };
  return from_origin.name == from_host.name && port(from_origin) == port(from_host);
}

std::optional<Refusal> check_head(const Request& head, const SiteRules& rules) {
  const auto coding = head.headers.equal_range("Transfer-Encoding");
  // Two Transfer-Encoding fields fail the std::next test, and a list such as "gzip, chunked" fails
  // the comparison.
  if (coding.first != coding.second &&
      (std::next(coding.first) != coding.second || lower(trim(coding.first->second)) != "chunked" ||
       head.has_header("Content-Length"))) {
    return Refusal{400, "Only chunked transfer coding is accepted, and without Content-Length"};
  }
  if (!identity_encoding(head)) {
    return Refusal{415, "Compressed request bodies are not accepted"};
  }
  const auto host = head.headers.find("Host");
  // A head without Host passes this rule, but a changing request that carries an Origin is then
  // refused below, having nothing to match it against.
  if (host != head.headers.end() && !host_allowed(host->second, rules)) {
    return Refusal{403, "This service answers only to its own address"};
  }
  // The remaining rules cover changing methods only. A GET from another site passes here, so a
  // handler that must not serve one calls refuse_other_site.
  if (!is_changing_method(head.method)) return std::nullopt;
  const std::string fetch_site = lower(trim(head.get_header_value("Sec-Fetch-Site")));
  if (fetch_site == "cross-site" || fetch_site == "same-site") {
    return Refusal{403, "Requests from other sites are refused"};
  }
  const auto origin = head.headers.find("Origin");
  if (origin != head.headers.end() &&
      (host == head.headers.end() || !origin_matches_host(origin->second, host->second))) {
    return Refusal{403, "Requests from other sites are refused"};
  }
  if (has_body(head) && media_type(head.get_header_value("Content-Type")) != "application/json") {
    return Refusal{415, "Request bodies must be application/json"};
  }
  return std::nullopt;
}

// Works from a list of accepted values, so "same-site" and unknown values are refused, whatever
// the method. On true the answer is already written and the caller must stop.
bool refuse_other_site(const Request& head, Response& res) {
  const auto given = head.headers.find("Sec-Fetch-Site");
  if (given == head.headers.end()) return false;
  const std::string site = lower(trim(given->second));
  if (site == "same-origin" || site == "none") return false;
  send_error(res, 403, "Requests from other sites are refused");
  return true;
}

}  // namespace skarvel
