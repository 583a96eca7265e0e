/*
 * Checks Router::match against a table of patterns and paths, including the parameters it
 * captures.
 */
#include "app.h"

#include <gtest/gtest.h>

namespace skarvel {
namespace {

TEST(Router, MatchesSegmentsAndRest) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
    std::vector<std::string> params;
  };
  // "{}" takes exactly one non-empty segment, while "{...}" takes the whole non-empty rest,
  // slashes included: "/static/css/a.css" yields "css/a.css".
  const Case cases[] = {
      {"/api/clip/{}", "/api/clip/a.mp4", true, {"a.mp4"}},
      {"/api/clip/{}", "/api/clip/", false, {}},
      {"/api/clip/{}", "/api/clip/a/b", false, {}},
      {"/api/clip/{}", "/api/clips", false, {}},
      {"/api/job/{}/cancel", "/api/job/abc/cancel", true, {"abc"}},
      {"/api/job/{}", "/api/job/abc/cancel", false, {}},
      {"/static/{...}", "/static/css/a.css", true, {"css/a.css"}},
      {"/static/{...}", "/static/", false, {}},
      {"/", "/", true, {}},
      {"/", "//", false, {}},
  };
  for (const auto& c : cases) {
    Router::Params params;
    EXPECT_EQ(Router::match(c.pattern, c.path, params), c.matches) << c.pattern << " " << c.path;
    // After a failed match the contents of params are left unchecked.
    if (c.matches) {
      EXPECT_EQ(params, c.params) << c.pattern << " " << c.path;
    }
  }
}

}  // namespace
}  // namespace skarvel
