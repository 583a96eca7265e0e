#pragma once
// Rules every request head must pass before its body is read and before the
// password gate or any application sees it: what the service accepts as a
// body, and which sites may talk to it. Pure functions of the head, so the
// server, the tests and the fuzzers share them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_message.h"

namespace skarvel {

struct SiteRules {
  // The names the service answers to besides an IP address literal and
  // "localhost", lower case: this machine's names (this_machine_names())
  // and any the administrator adds. Any other Host is refused, with or
  // without a password, before the password is looked at: a page that
  // rebinds its own DNS name to this machine reaches nothing (and cannot
  // make its visitors' browsers guess the password). An address literal
  // cannot be rebound, so every one is answered.
  std::vector<std::string> own_names;
};

struct Refusal {
  int status;
  std::string detail;
};

// The names a browser may use for this machine: its host name and that
// name under ".local" (multicast DNS), lower case.
std::vector<std::string> this_machine_names();

// Whether a request of `method` can change something (anything but GET,
// HEAD and OPTIONS).
bool is_changing_method(std::string_view method);

// Whether the Host header's value (port included or not) is allowed.
bool host_allowed(std::string_view host, const SiteRules& rules);

// Whether an Origin header names the same service as the Host header:
// "http://" followed by the Host's name and port (port 80 may be left out
// on either side), compared without regard to case.
bool origin_matches_host(std::string_view origin, std::string_view host);

// The first rule `head` breaks, or nothing:
//  - a Transfer-Encoding other than a lone "chunked", or one beside a
//    Content-Length: 400 (framing that two readers could read apart);
//  - a Content-Encoding other than identity: 415 (a body is never inflated);
//  - a Host the site rules do not answer: 403;
//  - a changing request that the browser says comes from another site
//    (Sec-Fetch-Site "cross-site" or "same-site", whatever its Origin) or
//    with an Origin of another site: 403;
//  - a changing request with a body (a length above 0 or chunked framing)
//    whose media type is not application/json: 415 (forms and plain text
//    posted by other sites' pages are refused).
std::optional<Refusal> check_head(const Request& head, const SiteRules& rules);

// Answers 403 and returns true unless the request comes from the
// service's own pages, from the user (Sec-Fetch-Site "same-origin" or
// "none") or from a client that sends no Sec-Fetch-Site. For requests that
// make the service run a child process or read a whole file: another
// site's page, another port of the same host included, cannot start them.
bool refuse_other_site(const Request& head, Response& res);

}  // namespace skarvel
