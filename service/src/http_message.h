#pragma once
// One HTTP request as the applications see it, and the answer they build.
// The server fills a Request from what it has read (the head first, the
// body once admitted) and sends the Response back; applications never see
// the connection.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "skarvel/platform/sending.h"

namespace skarvel {

// Header names compare without regard to case; equal names keep their
// arrival order.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string>;

// "%2F" and the like replaced by their bytes; a "%" not followed by two
// hexadecimal digits stays as it is. With `plus_is_space` (query text) a
// "+" becomes a space.
std::string percent_decode(std::string_view text, bool plus_is_space);

// The members of a query text "a=1&b=x+y", decoded; a member without "="
// has an empty value.
Params parse_query(std::string_view query);

// How many members the query of a request target ("/path?a=1&b") has,
// counted without copying anything.
std::size_t query_members(std::string_view target);

struct Request {
  std::string method;
  std::string target;  // as sent: path and query, undecoded
  std::string path;    // the target's path, percent-decoded
  std::string version;  // "HTTP/1.1"
  Headers headers;
  Params params;  // the target's query, decoded
  std::string body;
  std::string remote_addr;
  int remote_port = -1;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  // The first value of the header `name`, or empty.
  std::string get_header_value(const std::string& name) const;
  bool has_param(const std::string& name) const { return params.count(name) > 0; }
  // The first value of the query member `name`, or empty.
  std::string get_param_value(const std::string& name) const;

  // Sets method, target, path and (unless `with_query` is false) params
  // from a method and a request target.
  void set_target(std::string method_text, std::string target_text, bool with_query = true);
  // Sets params from the target's query.
  void read_query();
};

// An open regular file that an answer sends bytes of. `on_close` runs once,
// when the last answer holding the file has been sent or abandoned.
class OpenFile {
 public:
  OpenFile(std::unique_ptr<ReadOnlyFile> file, std::function<void()> on_close = {})
      : file_(std::move(file)), on_close_(std::move(on_close)) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  const ReadOnlyFile& file() const { return *file_; }
  std::uint64_t size() const { return file_->size(); }

 private:
  std::unique_ptr<ReadOnlyFile> file_;
  std::function<void()> on_close_;
};

struct Response {
  int status = -1;  // -1: no application answered
  Headers headers;
  std::string body;
  // When set, the body is `file_length` bytes of `file` from `file_offset`
  // (and `body` is unused).
  std::shared_ptr<OpenFile> file;
  std::uint64_t file_offset = 0;
  std::uint64_t file_length = 0;
  // Close the connection without sending anything (a WebSocket handshake
  // the service does not serve).
  bool drop = false;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string get_header_value(const std::string& name) const;
  void set_header(const std::string& name, const std::string& value);
  // Answers `content` with Content-Type `media_type`.
  void set_content(std::string content, const std::string& media_type);
  // Answers `length` bytes of `open` from `offset` with `media_type`.
  void set_file(std::shared_ptr<OpenFile> open, std::uint64_t offset, std::uint64_t length,
                const std::string& media_type);
  std::uint64_t content_length() const { return file ? file_length : body.size(); }
};

}  // namespace skarvel
