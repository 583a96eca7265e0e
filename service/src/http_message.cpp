/*
 * Splits a request target into a path and parameters, and holds the accessors of requests and
 * responses. set_target() cuts the target at the first '?' and decodes the path; the query is read
 * at once or left for a later read_query(). A response carries either a body or an open file, so
 * set_content() and set_file() each drop the other. Bad escapes stay as literal text and
 * unsendable headers are dropped silently, without an error to the caller.
 */
#include "http_message.h"

#include <algorithm>
#include <cctype>

namespace skarvel {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// "Content-Type" and "content-type" compare as equivalent, so an ordered container using this
// treats them as one key. The characters are taken as unsigned because std::tolower is undefined
// for negative values.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](unsigned char x, unsigned char y) {
                                        return std::tolower(x) < std::tolower(y);
                                      });
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Needs two characters after the '%', so "%4" at the end stays as it is, as does "%zz". A
    // decoded "%2B" gives a real '+', never a space, because it skips the plus rule below.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

// Members are split before decoding, so an escaped '&' or '=' stays part of its key or value.
// "a=1&&b=x=y" gives a as "1" and b as "x=y"; a member without '=' gets an empty value.
Params parse_query(std::string_view query) {
  Params params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view member = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (member.empty()) continue;
    const std::size_t eq = member.find('=');
    const std::string_view key = member.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : member.substr(eq + 1);
    params.emplace(percent_decode(key, true), percent_decode(value, true));
  }
  return params;
}

// Counts the members parse_query() would read, without decoding or storing them: "/p?a=1&&b" gives
// 2.
std::size_t query_members(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return 0;
  std::size_t count = 0;
  bool in_member = false;
  for (const char c : target.substr(q + 1)) {
    if (c == '&') {
      in_member = false;
    } else if (!in_member) {
      in_member = true;
      ++count;
    }
  }
  return count;
}

std::string Request::get_header_value(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::get_param_value(const std::string& name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

void Request::set_target(std::string method_text, std::string target_text, bool with_query) {
  method = std::move(method_text);
  target = std::move(target_text);
  // Cut before decoding, so "%3F" becomes a '?' inside the path and does not start a query. A '+'
  // in the path stays a plus.
  path = percent_decode(std::string_view(target).substr(0, target.find('?')), false);
  params.clear();
  if (with_query) read_query();
}

void Request::read_query() {
  const std::size_t q = target.find('?');
  params = q == std::string::npos ? Params() : parse_query(std::string_view(target).substr(q + 1));
}

OpenFile::~OpenFile() {
  file_.reset();  // closed before the clean-up, which may delete it
  if (on_close_) on_close_();
}

std::string Response::get_header_value(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void Response::set_header(const std::string& name, const std::string& value) {
  // Line breaks would split the head: such a value is not sent.
  if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
    return;
  }
  headers.emplace(name, value);
}

void Response::set_content(std::string content, const std::string& media_type) {
  body = std::move(content);
  file.reset();
  // set_header() does not overwrite an existing entry, so the old type has to go first.
  headers.erase("Content-Type");
  set_header("Content-Type", media_type);
}

void Response::set_file(std::shared_ptr<OpenFile> open, std::uint64_t offset, std::uint64_t length,
                        const std::string& media_type) {
  body.clear();
  file = std::move(open);
  file_offset = offset;
  file_length = length;
  headers.erase("Content-Type");
  set_header("Content-Type", media_type);
}

}  // namespace skarvel
