#pragma once
// A plain HTTP/1.1 client for tests that talk to a server of their own on
// loopback: one connection per request, every wait bounded.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace skarvel::test {

struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;

struct HttpReply {
  int status = 0;
  std::string body;
  Headers headers;
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::size_t get_header_value_count(const std::string& name) const { return headers.count(name); }
  // The first value of the header; empty when there is none.
  std::string get_header_value(const std::string& name) const;
};
// Absent when no answer came (refused, cut off, timed out).
using HttpResult = std::optional<HttpReply>;

class HttpClient {
 public:
  explicit HttpClient(int port, std::string host = "127.0.0.1",
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  HttpResult get(const std::string& target, const Headers& headers = {}) const;
  HttpResult post(const std::string& target, const std::string& body, const std::string& content_type) const;
  HttpResult patch(const std::string& target, const std::string& body, const std::string& content_type) const;
  HttpResult patch(const std::string& target, const Headers& headers, const std::string& body,
                   const std::string& content_type) const;
  // Any method; a non-empty body goes with its content type.
  HttpResult send(const std::string& method, const std::string& target, const Headers& headers,
                  const std::string& body = "", const std::string& content_type = "") const;

 private:
  int port_;
  std::string host_;
  std::chrono::milliseconds timeout_;
};

// GET of an "http://HOST:PORT/..." address.
HttpResult http_get(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace skarvel::test
