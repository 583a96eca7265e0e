#pragma once
// Reads one HTTP/1.1 request off the wire (Beast's parser does the
// framing) into the pieces a Request is made of, with the limits that keep
// a request head costing about what it weighs: each header field is copied
// once, and a head with more fields than any browser sends is refused
// while it is read.
#include <cstddef>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "http_message.h"

namespace skarvel {

// Header fields a request may carry; one more is refused with 431.
inline constexpr std::size_t MAX_HEADER_FIELDS = 100;
// Members a request's query may have; one more is refused with 400.
inline constexpr std::size_t MAX_QUERY_MEMBERS = 64;

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  std::string method;
  std::string target;
  int version = 11;  // 10 or 11
  Headers headers;   // in arrival order among equal names
  std::string body;

 private:
  void on_request_impl(boost::beast::http::verb, string_view method_text, string_view target_text,
                       int version_number, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) override;
  std::size_t on_body_impl(string_view data, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override;
  void on_finish_impl(error_code&) override {}
};

}  // namespace skarvel
