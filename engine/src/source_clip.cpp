/*
 * Decides which files in a folder count as video clips and makes odd file names fit to show.
 * _is_source_clip and is_unnamable_clip apply the same file test but opposite name tests, so no
 * path satisfies both. displayable_name turns a name that is not valid UTF-8 into text that is.
 */
#include "skarvel/source_clip.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>

#include "skarvel/json_util.h"

namespace skarvel {

bool has_video_ext(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  // Only ASCII letters are lowered, whatever the locale, so ".MP4" is looked up as ".mp4".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return std::find(VIDEO_EXTS.begin(), VIDEO_EXTS.end(), ext) != VIDEO_EXTS.end();
}

namespace {

// A visible regular file with a video extension, whatever its name's encoding.
bool is_clip_file(const std::filesystem::path& path, const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  if (!has_video_ext(name)) return false;
  // With an error code, a path that cannot be examined gives false instead of an exception.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

bool _is_source_clip(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return is_valid_utf8(name) && is_plain_file_name(name) && is_clip_file(path, name);
}

bool is_unnamable_clip(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return !(is_valid_utf8(name) && is_plain_file_name(name)) && is_clip_file(path, name);
}

std::string displayable_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    // Looks for the shortest valid character at this position, trying one to four bytes, the
    // longest UTF-8 allows.
    std::size_t length = 1;
    while (length <= 4 && i + length <= name.size() && !is_valid_utf8(name.substr(i, length))) ++length;
    if (length <= 4 && i + length <= name.size()) {
      out.append(name.substr(i, length));
      i += length;
    } else {
      // Only the one bad byte is escaped, and the search resumes at the next. Byte 255 becomes a
      // backslash followed by xFF, four characters that fit the buffer with their terminator.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(name[i]));
      out += escaped;
      ++i;
    }
  }
  return out;
}

}  // namespace skarvel
