#include "app.h"

#include <algorithm>
#include <cctype>

namespace skarvel {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool is_websocket_request(const httplib::Request& req) {
  return lower(req.get_header_value("Upgrade")) == "websocket";
}

void Router::add(const std::string& method, const std::string& pattern, Fn fn) {
  routes_.push_back(Route{method, std::regex(pattern), std::move(fn)});
}

bool Router::dispatch(const httplib::Request& req, httplib::Response& res,
                      bool* path_known) const {
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  bool known = false;
  for (const auto& route : routes_) {
    std::smatch match;
    if (!std::regex_match(req.path, match, route.pattern)) continue;
    if (route.method != method) {
      known = true;
      continue;
    }
    route.fn(req, res, match);
    return true;
  }
  if (path_known) *path_known = known;
  return false;
}

}  // namespace skarvel
