/*
 * Loads JSON objects without throwing on bad content: whatever cannot be used comes back as an
 * empty object. A path goes through the file reader, which hands the bytes to the text parser.
 * Before parsing, the text must pass a UTF-8 check and a scan of its bracket depth.
 */
#include "skarvel/json_util.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace skarvel {

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;           // no overlong forms
      if (c == 0xED) hi = 0x9F;           // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;           // no overlong forms
      if (c == 0xF4) hi = 0x8F;           // nothing above U+10FFFF
    } else {
      return false;
    }
    // `end - p` counts the lead byte too. A three-byte character has extra = 2, so with 2 bytes
    // left the test 2 <= 2 rejects it before p[2] is read past the end.
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= extra; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += extra + 1;
  }
  return true;
}

// Counts brackets outside strings and does not match their kinds, which is left to the parser.
// With levels = 2, "[[1]]" peaks at depth 2 and passes, while "[[[" returns true at the third
// bracket.
bool nested_deeper_than(std::string_view text, std::size_t levels) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > levels) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

OrderedJson parse_json_object_lenient(std::string_view text) {
  if (!is_valid_utf8(text) || nested_deeper_than(text, MAX_JSON_NESTING)) return OrderedJson::object();
  OrderedJson value = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  // A syntax error yields a discarded value, which is not an object either, so this one test
  // covers both broken text and valid JSON such as [1].
  if (!value.is_object()) return OrderedJson::object();
  return value;
}

OrderedJson read_json_object_lenient(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return OrderedJson::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) return OrderedJson::object();
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return OrderedJson::object();
  return parse_json_object_lenient(text.str());
}

}  // namespace skarvel
