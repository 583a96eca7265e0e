// The HTTP client against the sign-in listener, both on loopback: needs no
// fake Google, so it runs wherever the Drive library builds (Windows too).
#include <gtest/gtest.h>

#include <stdexcept>

#include "skarvel/drive/auth.h"
#include "skarvel/drive/http.h"

namespace skarvel::drive {
namespace {

HttpResponse get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return http_request(request);
}

TEST(Loopback, ClientAndListenerAgreeOnTheRedirect) {
  RedirectListener listener("st-1");
  const std::string base = listener.redirect_uri();
  ASSERT_EQ(base, "http://127.0.0.1:" + std::to_string(listener.port()) + "/");

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"favicon.ico", 404, ""},
      {"?state=wrong&code=stolen", 400, "State mismatch; close this tab and press Sync again."},
      {"?code=4%2F0A+b%C3%A9&state=st-1&scope=x", 200,
       "<html><body style='font-family:sans-serif'><h3>Signed in. You can close this tab and return to "
       "Skarvel Video Editor.</h3></body></html>"},
      // Only the first redirect counts; later ones are still answered.
      {"?code=second&state=st-1", 200,
       "<html><body style='font-family:sans-serif'><h3>Signed in. You can close this tab and return to "
       "Skarvel Video Editor.</h3></body></html>"},
  };
  for (const auto& c : cases) {
    const HttpResponse response = get(base + c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
  }
  const auto query = listener.wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(query);
  EXPECT_EQ(query->find("code")->second, "4/0A bé");
  EXPECT_EQ(query->count("scope"), 1u);

  // A streamed body arrives whole through the sink; a form post sends its
  // body (the listener answers anything but GET with 404).
  std::string streamed;
  HttpRequest request;
  request.url = base + "?state=st-1&error=access_denied";
  request.sink = [&](std::string_view part) { streamed += part; };
  EXPECT_EQ(http_request(request).status, 200);
  EXPECT_NE(streamed.find("Sign-in was not completed."), std::string::npos);
  HttpRequest post;
  post.method = "POST";
  post.url = base + "?code=c&state=st-1";
  post.headers = {"Content-Type: application/x-www-form-urlencoded"};
  post.body = "a=b+c";
  EXPECT_EQ(http_request(post).status, 404);

  // A failing sink ends the transfer with its own error.
  request.sink = [](std::string_view) { throw std::runtime_error("disk full"); };
  try {
    http_request(request);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }

  CancelFlag cancel{true};
  request.sink = {};
  request.cancel = &cancel;
  EXPECT_THROW(http_request(request), SyncCancelled);

  // Once closed, nobody answers on the port.
  listener.close();
  EXPECT_THROW(get(base + "?code=late&state=st-1"), NetworkError);
}

}  // namespace
}  // namespace skarvel::drive
