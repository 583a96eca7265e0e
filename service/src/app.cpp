/*
 * Routes a request to its handler. Router keeps routes in the order they were added; dispatch()
 * tries them in turn and match() compares each pattern with the whole path, so of two routes that
 * fit, the one added first answers.
 */
#include "app.h"

#include <algorithm>
#include <cctype>

namespace skarvel {

namespace {

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, which a plain char may hold, hence the unsigned
  // char parameter.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

Screening App::screen(const Request&, Response&) { return {}; }

bool is_websocket_request(const Request& req) {
  return lower(req.get_header_value("Upgrade")) == "websocket";
}

void Router::add(const std::string& method, const std::string& pattern, Fn fn) {
  routes_.push_back(Route{method, pattern, std::move(fn)});
}

bool Router::match(const std::string& pattern, const std::string& path, Params& params) {
  params.clear();
  std::size_t pi = 0;  // position in pattern
  std::size_t si = 0;  // position in path
  while (pi < pattern.size()) {
    if (pattern.compare(pi, 5, "{...}") == 0) {
      if (si >= path.size()) return false;
      params.push_back(path.substr(si));
      return pi + 5 == pattern.size();
    }
    if (pattern.compare(pi, 2, "{}") == 0) {
      // Takes the text up to the next slash or the path's end: for "/api/job/{}/cancel" and
      // "/api/job/7/cancel" that is "7", and matching resumes at "/cancel".
      const std::size_t end = std::min(path.find('/', si), path.size());
      if (end == si) return false;
      params.push_back(path.substr(si, end - si));
      si = end;
      pi += 2;
      continue;
    }
    if (si >= path.size() || path[si] != pattern[pi]) return false;
    ++si;
    ++pi;
  }
  return si == path.size();
}

bool Router::dispatch(const Request& req, Response& res,
                      bool* path_known) const {
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  bool known = false;
  Params params;
  for (const auto& route : routes_) {
    if (!match(route.pattern, req.path, params)) continue;
    if (route.method != method) {
      // The search goes on, since a later route may have the same path with the right method.
      known = true;
      continue;
    }
    route.fn(req, res, params);
    return true;
  }
  if (path_known) *path_known = known;
  return false;
}

}  // namespace skarvel
