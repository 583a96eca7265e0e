/*
 * Copies the pieces Beast's parser reports, in the order request line, header fields, body, into
 * the public members. Copies are needed because the views handed in point into a read buffer that
 * does not outlive the call. A callback that sets `ec` stops the parsing.
 */
#include "request_parser.h"

#include <boost/beast/http/error.hpp>

namespace skarvel {

namespace http = boost::beast::http;

void RequestParser::on_request_impl(http::verb, string_view method_text, string_view target_text,
                                    int version_number, error_code&) {
  method.assign(method_text.data(), method_text.size());
  target.assign(target_text.data(), target_text.size());
  version = version_number;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_method;  // a request parser never reads a response
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code& ec) {
  // Checked before adding, so field 100 is stored and field 101 ends the parsing.
  if (headers.size() >= MAX_HEADER_FIELDS) {
    ec = http::error::header_limit;
    return;
  }
  headers.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) {
  // The parser has checked the length against the body limit already.
  if (content_length) body.reserve(static_cast<std::size_t>(*content_length));
}

std::size_t RequestParser::on_body_impl(string_view data, error_code&) {
  body.append(data.data(), data.size());
  // Reports the whole piece as consumed; a smaller count would tell the parser that bytes were
  // left over.
  return data.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code&) {
  body.append(data.data(), data.size());
  return data.size();
}

}  // namespace skarvel
