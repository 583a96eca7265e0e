#pragma once
// Failure kinds of the Drive sync, how they are classified and how they are
// worded for the user.
//
//   skarvel::CancelledError
//   └── SyncCancelled     the cancel flag was seen; half-written files are gone
//   skarvel::Error
//   └── DriveIoError      input/output failures of the sync (network, files)
//       ├── LoginTimeout
//       ├── NotConfigured
//       ├── TokenError     the token endpoint refused a sign-in
//       ├── RefreshError   renewing an access token failed
//       ├── DriveHttpError an HTTP error status from Drive
//       └── NetworkError   the HTTP client could not complete a request
//
// An error may carry the error that was being handled when it arose
// (std::throw_with_nested); the classification walks that chain.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "skarvel/errors.h"

namespace skarvel::drive {

inline constexpr int LOGIN_TIMEOUT_S = 300;

class SyncCancelled : public CancelledError {
 public:
  SyncCancelled() : CancelledError("") {}
};

class DriveIoError : public Error {
 public:
  using Error::Error;
};

class LoginTimeout : public DriveIoError {
 public:
  explicit LoginTimeout(int seconds = LOGIN_TIMEOUT_S);
  int seconds() const { return seconds_; }

 private:
  int seconds_;
};

class NotConfigured : public DriveIoError {
 public:
  using DriveIoError::DriveIoError;
};

class TokenError : public DriveIoError {
 public:
  TokenError(std::string error, std::string description, std::optional<int> status = std::nullopt);
  const std::string& error() const { return error_; }
  const std::string& description() const { return description_; }
  std::optional<int> status() const { return status_; }

 private:
  std::string error_;
  std::string description_;
  std::optional<int> status_;
};

// Renewing an access token at the token endpoint failed; carries the
// endpoint's reply (an object, possibly empty).
class RefreshError : public DriveIoError {
 public:
  RefreshError(const std::string& message, nlohmann::ordered_json reply);
  const nlohmann::ordered_json& reply() const { return reply_; }

 private:
  nlohmann::ordered_json reply_;
};

class DriveHttpError : public DriveIoError {
 public:
  DriveHttpError(int status, std::string message);
  int status() const { return status_; }
  const std::string& message() const { return message_; }

 private:
  int status_;
  std::string message_;
};

class NetworkError : public DriveIoError {
 public:
  using DriveIoError::DriveIoError;
};

// The TLS handshake failed: the peer's certificate could not be verified
// against the certificate bundle, or the secure connection broke.
class TlsError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// OAuth error code of one error (TokenError, RefreshError), or absent.
std::optional<std::string> _oauth_error_code(const std::exception& error);
// The first non-empty code along the chain, or "invalid_client".
std::string _oauth_error_code_any(const std::exception& error);

// A new browser sign-in fixes these: "invalid_grant" or HTTP 401.
bool is_auth_failure(const std::exception& error);
bool is_auth_failure(const std::exception_ptr& error);
// The OAuth client itself was rejected ("invalid_client",
// "unauthorized_client"): a new sign-in cannot fix it.
bool is_client_failure(const std::exception& error);
bool is_client_failure(const std::exception_ptr& error);

// The text shown to the user. `client_file` names the OAuth client file in
// the client-rejection text (default: credentials_file()).
std::string describe(const std::exception& error,
                     const std::optional<std::filesystem::path>& client_file = std::nullopt);
std::string describe(const std::exception_ptr& error,
                     const std::optional<std::filesystem::path>& client_file = std::nullopt);

// Name of an error's kind ("SyncCancelled", "TokenError", ...).
std::string error_kind(const std::exception& error);

}  // namespace skarvel::drive
