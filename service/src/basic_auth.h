#pragma once
// The service's optional password: HTTP Basic authentication in front of a
// whole application. Any user name is accepted; only the password counts.
// The service speaks plain HTTP, so this suits a home network only.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app.h"
#include "guess_budget.h"

namespace skarvel {

inline constexpr double FAILED_GUESS_DELAY_S = 1.0;

// Strict Base64 (standard alphabet, padding required, no white space
// inside): the decoded bytes, or false when `text` is not such Base64.
bool decode_base64_strict(std::string_view text, std::string& out);

struct Presented {
  bool sent = false;   // an Authorization header was present
  bool right = false;  // it carried the right password
};

// Reads the first Authorization header: scheme "Basic" (any case), strict
// Base64 of "user:password" (no ":" means an empty password); the password
// is compared with `password` in constant time.
Presented _presented(const Headers& headers, std::string_view password);

class BasicAuth : public App {
 public:
  // Throws std::invalid_argument for an empty password.
  BasicAuth(std::shared_ptr<App> app, std::string password, std::string realm = "skarvel_video");

  // Decides on the head: right credentials go on to the wrapped
  // application (its own screening included). Otherwise 401 with the body
  // "Password required" and the challenge, at once when no credentials were
  // sent and after FAILED_GUESS_DELAY_S when wrong ones were; the server
  // holds that delay without a thread and without reading the body. A
  // WebSocket handshake that is not admitted is closed without an answer
  // (after the same delay). An address that used up its GuessBudget gets
  // every verdict, the right password's too, only when the budget allows;
  // a guess past the budget's waiting places is refused with 429 without
  // the password being looked at.
  Screening screen(const Request& head, Response& res) override;

  // For a request that screen() admitted: the wrapped application answers.
  // Called without screening (outside a server), it refuses as screen()
  // does and waits out the delay itself.
  void handle(const Request& req, Response& res) override;

  const std::string& challenge() const { return challenge_; }

  // The delay of a wrong guess (tests shorten it).
  std::chrono::milliseconds delay{static_cast<long>(FAILED_GUESS_DELAY_S * 1000)};

 private:
  std::shared_ptr<App> app_;
  std::string password_;
  std::string challenge_;
  std::shared_ptr<GuessBudget> budget_ = GuessBudget::create();
};

}  // namespace skarvel
