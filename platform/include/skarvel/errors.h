#pragma once
// Failure hierarchy of the whole system. Every failure is an exception that
// carries the user-facing message text as its what().
//
//   Error                 any failure the system reports
//   ├── InputError        bad input from outside: a malformed file, a bad
//   │   │                 request value, an unusable clip (the caller's fault
//   │   │                 or the data's, never a bug)
//   │   └── NotFoundError a named thing (clip, job, folder) does not exist
//   ├── ToolError         an external program could not be started or failed
//   ├── CancelledError    work stopped because somebody asked it to
//   └── InternalError     a broken invariant: a bug in this program
#include <stdexcept>
#include <string>

namespace skarvel {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

class InputError : public Error {
 public:
  using Error::Error;
};

class NotFoundError : public InputError {
 public:
  using InputError::InputError;
};

class ToolError : public Error {
 public:
  using Error::Error;
};

class CancelledError : public Error {
 public:
  explicit CancelledError(const std::string& message = "cancelled") : Error(message) {}
};

class InternalError : public Error {
 public:
  using Error::Error;
};

}  // namespace skarvel
