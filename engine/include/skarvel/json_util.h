#pragma once
// Lenient reading of JSON files that come from the phone or a sync
// (game.json, .sync.json, .sync_status.json, a phone's clips.json): such a
// file is a hint, never a reason to fail, so every read problem yields an
// empty object. Objects keep their members in file order.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace skarvel {

using OrderedJson = nlohmann::ordered_json;

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Deeper than any file of this system is nested (clips.json: 4 levels).
// Deeper text is refused before it is parsed: copying or writing a document
// recurses once per level, and a crafted file nested 100,000 levels deep
// would exhaust the stack.
inline constexpr std::size_t MAX_JSON_NESTING = 64;

// True when arrays and objects in `text` nest more than `levels` deep
// (brackets inside strings do not count). Needs no valid JSON.
bool nested_deeper_than(std::string_view text, std::size_t levels);

// Parses `text` as a JSON object. Bytes that are not UTF-8, text that is not
// JSON, text nested deeper than MAX_JSON_NESTING, or a top level that is not
// an object give an empty object.
OrderedJson parse_json_object_lenient(std::string_view text);

// Reads a whole file and parses it as above; a missing or unreadable file
// (or a folder) gives an empty object. Never throws.
OrderedJson read_json_object_lenient(const std::filesystem::path& path);

// The member `key` of `object` when `object` is an object and the member is
// an object itself; otherwise a shared empty object.
template <class Json>
const Json& object_member(const Json& object, std::string_view key) {
  static const Json empty = Json::object();
  if (!object.is_object()) return empty;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return empty;
  return *it;
}

// The member `key` of `object`, or null when absent or when `object` is not
// an object.
template <class Json>
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json null_value = nullptr;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Truth value of a JSON value: null, false, 0, 0.0, "", [] and {} are false,
// everything else is true. Used where a missing or empty value falls through
// to a fallback.
template <class Json>
bool json_truthy(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return false;
    case nlohmann::json::value_t::boolean:
      return value.template get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.template get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return value.template get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return value.template get<double>() != 0.0;
    case nlohmann::json::value_t::string:
      return !value.template get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::binary:
      return !value.empty();
  }
  return false;
}

// Text of a value for display: a string as it stands, anything else as its
// compact JSON text (7, 1.5, true).
template <class Json>
std::string json_display_text(const Json& value) {
  if (value.is_string()) return value.template get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace skarvel
