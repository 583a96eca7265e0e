/*
 * Turns a project into indented JSON text and builds one back from such text. Writing appends to a
 * single string through one recursive function and escapes every non-ASCII character, so strings
 * come out as plain ASCII. Reading refuses bad UTF-8 and excessive nesting before parsing, then
 * fills the defaults and one ClipState per entry. A broken structure throws InputError naming the
 * source, while a single member of the wrong type falls back to a default, an empty list or no
 * override, so one bad value does not lose the project.
 */
#include "skarvel/clips_json.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "skarvel/errors.h"
#include "skarvel/numfmt.h"
#include "skarvel/source_clip.h"

namespace skarvel {

namespace {

using value_t = nlohmann::json::value_t;

// ---- writing -------------------------------------------------------------

void append_escape(std::string& out, std::uint32_t code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(code));
  out += buf;
}

// Decodes one UTF-8 sequence at text[i]; advances i. Invalid bytes decode
// as U+FFFD, one byte at a time.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  int extra = 0;
  std::uint32_t code = 0;
  std::uint32_t min = 0;
  // The lead byte gives the number of continuation bytes, its own payload bits and the smallest
  // code point that needs this length. For 0xC3 0xA9 that is one extra byte and payload 3, so the
  // loop computes (3 << 6) | 0x29 = 0xE9.
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    extra = 1, code = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, code = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, code = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // The last continuation byte sits at i + extra, so this must be below the size before the loop
  // may read it. A sequence cut off by the end of the text gives one replacement per remaining
  // byte.
  if (i + static_cast<std::size_t>(extra) >= text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= extra; ++k) {
    const unsigned char cc = byte(i + static_cast<std::size_t>(k));
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    code = (code << 6) | (cc & 0x3F);
  }
  // Overlong forms, values past the Unicode range and encoded surrogates are rejected. 0xC0 0x80
  // decodes to 0, which is below the two-byte minimum 0x80, so its lead byte becomes U+FFFD.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(extra) + 1;
  return code;
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint32_t code = next_code_point(text, i);
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // DEL (0x7F) is left out of the literal range, so it is escaped like the other control
        // characters.
        if (code >= 0x20 && code < 0x7F) {
          out += static_cast<char>(code);
        } else if (code < 0x10000) {
          append_escape(out, code);
        } else {
          const std::uint32_t v = code - 0x10000;
          append_escape(out, 0xD800 + (v >> 10));
          append_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
  }
  out += '"';
}

// `depth` is the level of the line the value starts on: members go one level deeper, and the
// closing bracket returns to `depth`. Recursion is as deep as the value is nested.
void append_value(std::string& out, const OrderedJson& value, int depth) {
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
    case value_t::binary:
      out += "null";
      return;
    case value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += format_int(value.get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case value_t::number_float: {
      // JSON has no NaN or infinity, and a file holding them could not be
      // read back: write null, which the reader turns into the default.
      const double d = value.get<double>();
      out += std::isfinite(d) ? format_float(d) : "null";
      return;
    }
    case value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        append_value(out, element, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        append_string(out, key);
        out += ": ";
        append_value(out, member, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

// ---- reading -------------------------------------------------------------

bool is_number(const OrderedJson& v) { return v.is_number(); }

// The other numeric readers build on this, so a non-finite number is treated like a wrong type and
// never reaches a field through them.
std::optional<double> to_float(const OrderedJson& v) {
  if (!is_number(v)) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<int> to_int(const OrderedJson& v) {
  // Unsigned must be tested first, because is_number_integer() is also true for unsigned values,
  // and one above the signed 64-bit range would turn negative in the branch below. 3000000000
  // becomes INT_MAX.
  if (v.is_number_unsigned()) {
    return static_cast<int>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT_MAX));
  }
  if (v.is_number_integer()) {
    return static_cast<int>(std::clamp<std::int64_t>(v.get<std::int64_t>(), INT_MIN, INT_MAX));
  }
  const auto d = to_float(v);
  if (!d) return std::nullopt;
  // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. Clamping comes before the cast
  // because converting an out-of-range double to int is undefined.
  return static_cast<int>(std::clamp(std::round(*d), double(INT_MIN), double(INT_MAX)));
}

// Accepts numbers as flags too: 0 is false, any other finite number is true. Text such as "true"
// is not converted.
std::optional<bool> to_bool(const OrderedJson& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (const auto d = to_float(v)) return *d != 0.0;
  return std::nullopt;
}

std::optional<std::string> to_text(const OrderedJson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (is_number(v)) return json_display_text(v);
  return std::nullopt;
}

// A lone number becomes a list of one, and unusable elements are dropped without affecting the
// rest: [1, "a", 2.5] gives 1 and 2.5. Anything else gives an empty list.
std::vector<double> to_float_list(const OrderedJson& v) {
  std::vector<double> out;
  if (v.is_array()) {
    for (const auto& element : v)
      if (const auto d = to_float(element)) out.push_back(*d);
  } else if (const auto d = to_float(v)) {
    out.push_back(*d);
  }
  return out;
}

// Keeps the field's current value when the conversion fails, which is how a default survives a bad
// entry.
template <class T, class Convert>
void set_if(T& field, const OrderedJson& v, Convert convert) {
  if (auto converted = convert(v)) field = std::move(*converted);
}

// Unlike set_if, this clears the field on null or on a failed conversion, since an empty optional
// means the clip has no override of its own.
template <class T, class Convert>
void set_override(std::optional<T>& field, const OrderedJson& v, Convert convert) {
  field = v.is_null() ? std::nullopt : convert(v);
}

// Starts from a default-constructed Defaults and changes only members that are present and
// convertible. Unknown keys are ignored.
Defaults defaults_from_json(const OrderedJson& object) {
  Defaults d;
  for (const auto& [key, v] : object.items()) {
    if (v.is_null()) continue;
    if (key == "x2") set_if(d.x2, v, to_float);
    else if (key == "y2") set_if(d.y2, v, to_float);
    else if (key == "x3") set_if(d.x3, v, to_float);
    else if (key == "y3") set_if(d.y3, v, to_float);
    else if (key == "slow_mo") set_if(d.slow_mo, v, to_bool);
    else if (key == "show_label") set_if(d.show_label, v, to_bool);
    else if (key == "audio_gain_db") set_if(d.audio_gain_db, v, to_float);
    else if (key == "label_template") set_if(d.label_template, v, to_text);
    else if (key == "output_fps") set_if(d.output_fps, v, to_int);
    else if (key == "game_name") set_if(d.game_name, v, to_text);
  }
  return d;
}

ClipState clip_from_json(const OrderedJson& entry, std::string filename) {
  ClipState c;
  c.filename = std::move(filename);
  // Records that the key was present, not that it held usable values: an empty or null "pois"
  // still counts, so the older "poi_seconds" cannot bring back points that were removed.
  bool has_pois = false;
  for (const auto& [key, v] : entry.items()) {
    if (key == "pois") {
      has_pois = true;
      c.pois = to_float_list(v);
    } else if (key == "clicks") {
      c.clicks = to_float_list(v);
    } else if (key == "order") {
      c.order = to_int(v).value_or(0);
    } else if (key == "enabled") {
      c.enabled = to_bool(v).value_or(true);
    } else if (key == "label_override") {
      set_override(c.label_override, v, to_text);
    } else if (key == "x2") {
      set_override(c.x2, v, to_float);
    } else if (key == "y2") {
      set_override(c.y2, v, to_float);
    } else if (key == "x3") {
      set_override(c.x3, v, to_float);
    } else if (key == "y3") {
      set_override(c.y3, v, to_float);
    } else if (key == "slow_mo") {
      set_override(c.slow_mo, v, to_bool);
    } else if (key == "show_label") {
      set_override(c.show_label, v, to_bool);
    } else if (key == "audio_gain_db") {
      set_override(c.audio_gain_db, v, to_float);
    }
  }
  if (!has_pois) {
    const auto legacy = entry.find("poi_seconds");
    if (legacy != entry.end() && is_number(*legacy)) c.pois = to_float_list(*legacy);
  }
  return c;
}

}  // namespace

std::string dump_json_ascii(const OrderedJson& value) {
  std::string out;
  append_value(out, value, 0);
  return out;
}

std::string write_clips_json(const Project& project) { return dump_json_ascii(project.to_json()); }

// Entries are checked in document order and the first malformed one aborts the whole load.
Project project_from_json(const OrderedJson& document, const std::string& source) {
  if (!document.is_object()) {
    throw InputError("Cannot load " + source + ": the top level is not a JSON object");
  }
  Project project;
  project.defaults = defaults_from_json(object_member(document, "defaults"));

  const OrderedJson& clips = member_or_null(document, "clips");
  // Pointers into `document`, so a list and an object are handled by the same loop below. For an
  // object only the values are used; each clip's name still comes from its "filename" member.
  std::vector<const OrderedJson*> entries;
  if (clips.is_array() || clips.is_object()) {
    for (const auto& entry : clips) entries.push_back(&entry);
  } else if (json_truthy(clips)) {
    throw InputError("Cannot load " + source + ": \"clips\" is neither a list nor an object");
  }

  std::size_t position = 0;
  for (const OrderedJson* entry : entries) {
    // Counts from 1 and includes entries skipped further down, so the number in a message matches
    // the entry's place in the file.
    ++position;
    const std::string where = "Cannot load " + source + ": clip entry " + std::to_string(position);
    if (!entry->is_object()) throw InputError(where + " is not an object");
    const auto name = entry->find("filename");
    if (name == entry->end() || name->is_null()) throw InputError(where + " has no \"filename\"");
    if (!name->is_string()) throw InputError(where + " has a \"filename\" that is not text");
    const std::string& filename = name->get_ref<const std::string&>();
    if (filename == "output.mp4") continue;  // the reel of an earlier layout
    if (!is_plain_file_name(filename)) continue;
    project.clips.put(clip_from_json(*entry, filename));
  }
  return project;
}

Project read_clips_json(std::string_view text, const std::string& source) {
  if (!is_valid_utf8(text)) throw InputError("Cannot load " + source + ": the file is not UTF-8 text");
  // Checked on the raw text, before any nested value is built from it.
  if (nested_deeper_than(text, MAX_JSON_NESTING)) {
    throw InputError("Cannot load " + source + ": nested deeper than any clips.json");
  }
  OrderedJson document;
  try {
    document = OrderedJson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw InputError("Cannot load " + source + ": not valid JSON (" + e.what() + ")");
  }
  return project_from_json(document, source);
}

}  // namespace skarvel
