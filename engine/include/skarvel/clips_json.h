#pragma once
// The clips.json file format: the exact text the editor writes and the
// lenient rules by which it reads files from the phone, a Drive merge and
// older editor versions.
#include <string>
#include <string_view>

#include "skarvel/json_util.h"
#include "skarvel/sidecar.h"

namespace skarvel {

inline constexpr const char* SIDECAR_NAME = "clips.json";

// Pretty-printed, plain-ASCII JSON text: two-space indent, every member and
// array element on its own line, "[]" and "{}" for empty containers, ": "
// between key and value, non-ASCII characters (and control characters and
// DEL) as lower-case \uXXXX escapes (surrogate pairs beyond U+FFFF), floats
// through format_float, integers without a fraction, no final newline.
// Invalid UTF-8 inside a string is written as U+FFFD, a NaN or infinite
// float as null, so the text always reads back.
std::string dump_json_ascii(const OrderedJson& value);

// The whole clips.json text of a project.
std::string write_clips_json(const Project& project);

// Builds a project from clips.json text. `source` names the file in error
// messages. Throws InputError when the text is not UTF-8 JSON, the top level
// is not an object, "clips" is neither a list nor an object, or a clip entry
// is not an object or lacks "filename".
//
// Accepted beyond the written form: "defaults" absent, null or not an
// object (all defaults); "clips" absent, null or empty, or an object whose
// member values are the entries; null and unknown members (ignored); the
// legacy "poi_seconds" (used only when "pois" is absent); an entry named
// "output.mp4" (skipped); an entry whose file name has a directory part
// (skipped: it would point outside the game folder); the same file name
// twice (later values, first position). "version" is not read.
//
// A wrongly typed member never fails the load and never discards the rest of
// its entry: lists keep their numeric elements (a bare number becomes a
// one-element list), a numeric `order` or `output_fps` is rounded to an
// integer, numbers stand for booleans (0 is false), numbers stand for text
// as their JSON text; anything else falls back to that member's default
// (null for an override).
Project read_clips_json(std::string_view text, const std::string& source);

// The same rules on an already parsed document.
Project project_from_json(const OrderedJson& document, const std::string& source);

}  // namespace skarvel
