/*
 * Builds the messages of the Drive error types and sorts caught errors by cause. An OAuth code is
 * read from a single error by _oauth_error_code, and walk_chain applies such tests to an error and
 * those nested in it, so a cause wrapped by a more general error is still found. The exception_ptr
 * overloads unwrap the pointer and call the same tests. describe puts it together: a rejected
 * OAuth client gets advice on the client file, other errors give their own message.
 */
#include "skarvel/drive/errors.h"

#include <functional>
#include <vector>

#include "skarvel/drive/auth.h"

namespace skarvel::drive {

namespace {

constexpr int kMaxChainLinks = 10;

std::string token_message(const std::string& error, const std::string& description) {
  return description.empty() ? error : error + ": " + description;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Calls `visit` on the error and then on each error it carries, at most
// kMaxChainLinks links; stops when `visit` returns true.
bool walk_chain(const std::exception& error, const std::function<bool(const std::exception&)>& visit) {
  const std::exception* link = &error;
  std::exception_ptr holder;  // keeps the current link alive
  for (int i = 0; i < kMaxChainLinks && link != nullptr; ++i) {
    if (visit(*link)) return true;
    const auto* nested = dynamic_cast<const std::nested_exception*>(link);
    if (nested == nullptr || !nested->nested_ptr()) return false;
    // nested_ptr returns its own copy before the assignment releases the previous holder. That
    // release may destroy the error that link points to, so link is cleared and set again only
    // from the new holder.
    holder = nested->nested_ptr();
    link = nullptr;
    try {
      // Rethrowing is how the object behind an exception_ptr is reached. One that is not a
      // std::exception cannot be examined, so it ends the walk.
      std::rethrow_exception(holder);
    } catch (const std::exception& inner) {
      link = &inner;  // the object lives as long as `holder`
    } catch (...) {
      return false;
    }
  }
  return false;
}

// Calls fn on the error behind the pointer. A null pointer, or an exception not derived from
// std::exception, yields absent instead.
template <typename Fn>
auto with_exception(const std::exception_ptr& error, Fn fn, decltype(fn(std::declval<const std::exception&>())) absent) {
  if (!error) return absent;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fn(e);
  } catch (...) {
    return absent;
  }
}

}  // namespace

// The division drops part minutes: 300 seconds reads as 5 minutes, 90 seconds as 1.
LoginTimeout::LoginTimeout(int seconds)
    : DriveIoError("Google sign-in was not completed within " + std::to_string(seconds / 60) +
                   " minutes. Press Sync to try again."),
      seconds_(seconds) {}

// The base class is initialised first, so token_message reads both strings before they are moved
// into the members.
TokenError::TokenError(std::string error, std::string description, std::optional<int> status)
    : DriveIoError(token_message(error, description)),
      error_(std::move(error)),
      description_(std::move(description)),
      status_(status) {}

RefreshError::RefreshError(const std::string& message, nlohmann::ordered_json reply)
    : DriveIoError(message), reply_(std::move(reply)) {}

// The message is read for the base class before it is moved into message_. Status 404 with no
// message gives "HTTP 404"; with one, "HTTP 404: message".
DriveHttpError::DriveHttpError(int status, std::string message)
    : DriveIoError(message.empty() ? "HTTP " + std::to_string(status)
                                   : "HTTP " + std::to_string(status) + ": " + message),
      status_(status),
      message_(std::move(message)) {}

// For a RefreshError, a non-empty text "error" in the reply wins. Otherwise the code is the part
// of the message before the first colon, so "invalid_grant: Token revoked" gives "invalid_grant".
// A message without a colon is taken whole. Errors of other types have no code.
std::optional<std::string> _oauth_error_code(const std::exception& error) {
  if (const auto* token = dynamic_cast<const TokenError*>(&error)) return token->error();
  if (const auto* refresh = dynamic_cast<const RefreshError*>(&error)) {
    const auto& reply = refresh->reply();
    if (reply.is_object()) {
      const auto it = reply.find("error");
      if (it != reply.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    const std::string message = refresh->what();
    const std::string code = trim(message.substr(0, message.find(':')));
    if (code.empty()) return std::nullopt;
    return code;
  }
  return std::nullopt;
}

// Takes the first non-empty code from the outermost error inwards, and "invalid_client" if the
// chain holds none.
std::string _oauth_error_code_any(const std::exception& error) {
  std::string found;
  walk_chain(error, [&](const std::exception& link) {
    const auto code = _oauth_error_code(link);
    if (code && !code->empty()) {
      found = *code;
      return true;
    }
    return false;
  });
  return found.empty() ? "invalid_client" : found;
}

// True when the stored sign-in was refused: an invalid_grant code or an HTTP 401 on any link that
// walk_chain reaches.
bool is_auth_failure(const std::exception& error) {
  return walk_chain(error, [](const std::exception& link) {
    if (_oauth_error_code(link) == std::optional<std::string>("invalid_grant")) return true;
    const auto* http = dynamic_cast<const DriveHttpError*>(&link);
    return http != nullptr && http->status() == 401;
  });
}

// True when the app's OAuth client was refused, rather than the user's sign-in.
bool is_client_failure(const std::exception& error) {
  return walk_chain(error, [](const std::exception& link) {
    const auto code = _oauth_error_code(link);
    return code == std::optional<std::string>("invalid_client") ||
           code == std::optional<std::string>("unauthorized_client");
  });
}

bool is_auth_failure(const std::exception_ptr& error) {
  return with_exception(error, [](const std::exception& e) { return is_auth_failure(e); }, false);
}

bool is_client_failure(const std::exception_ptr& error) {
  return with_exception(error, [](const std::exception& e) { return is_client_failure(e); }, false);
}

// dynamic_cast also matches base classes, so a derived type must be tested before its base.
// LoginTimeout, TokenError, RefreshError and DriveHttpError derive from DriveIoError; placed after
// it, they would all be reported as "DriveIoError". A new type needs its line above that of its
// base.
std::string error_kind(const std::exception& error) {
  if (dynamic_cast<const SyncCancelled*>(&error)) return "SyncCancelled";
  if (dynamic_cast<const LoginTimeout*>(&error)) return "LoginTimeout";
  if (dynamic_cast<const NotConfigured*>(&error)) return "NotConfigured";
  if (dynamic_cast<const TokenError*>(&error)) return "TokenError";
  if (dynamic_cast<const RefreshError*>(&error)) return "RefreshError";
  if (dynamic_cast<const DriveHttpError*>(&error)) return "DriveHttpError";
  if (dynamic_cast<const TlsError*>(&error)) return "TlsError";
  if (dynamic_cast<const NetworkError*>(&error)) return "NetworkError";
  if (dynamic_cast<const DriveIoError*>(&error)) return "DriveIoError";
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&error)) return "FileSystemError";
  if (dynamic_cast<const CancelledError*>(&error)) return "CancelledError";
  if (dynamic_cast<const Error*>(&error)) return "Error";
  return "InternalError";
}

// The client test comes first because its advice is more useful than the raw message. Without a
// client_file, the path comes from credentials_file(). An error with an empty message is described
// by its kind.
std::string describe(const std::exception& error, const std::optional<std::filesystem::path>& client_file) {
  if (is_client_failure(error)) {
    const auto path = client_file ? *client_file : credentials_file();
    return "Google rejected this app's OAuth client (" + _oauth_error_code_any(error) + "). The client file at " +
           path.string() + " is wrong or its secret was rotated: replace it and press Sync again.";
  }
  const std::string message = error.what();
  return message.empty() ? error_kind(error) : message;
}

std::string describe(const std::exception_ptr& error, const std::optional<std::filesystem::path>& client_file) {
  return with_exception(
      error, [&](const std::exception& e) { return describe(e, client_file); }, std::string("Error"));
}

}  // namespace skarvel::drive
