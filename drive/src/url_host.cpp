/*
 * Pulls the host out of an http or https address, or gives nothing when the address is in doubt.
 * The scheme is cut off first, then the text up to the first "/", "?" or "#" is checked character
 * by character and split into host and port. The port must be digits but is not returned.
 */
#include "url_host.h"

#include <algorithm>
#include <cctype>

namespace skarvel::drive {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // tolower() is undefined for a negative char, hence the casts.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Characters an authority may hold: unreserved, sub-delimiters, ":", "[",
// "]" and "%" (no "@": user information is refused as a whole).
bool authority_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> http_url_host(std::string_view url) {
  std::string_view rest;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (starts_with_nocase(url, scheme)) rest = url.substr(scheme.size());
  }
  // Still empty when neither scheme matched or nothing follows it.
  if (rest.empty()) return std::nullopt;
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (!std::all_of(authority.begin(), authority.end(), authority_char)) return std::nullopt;

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      // After "]" only a port may follow: "[::1]:80" gives "[::1]", "[::1]x" is refused.
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || !all_digits(port)) return std::nullopt;
  // A bracket elsewhere, as in "a[b]", is no IPv6 literal.
  if (host.front() != '[' && host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

}  // namespace skarvel::drive
