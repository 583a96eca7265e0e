#pragma once
// Which files of a game folder are its source clips. Opening a game and the
// library scan both use this one test, so they count the same clips.
#include <array>
#include <filesystem>
#include <string_view>

namespace skarvel {

// Extensions of source clips, compared in lower case.
inline constexpr std::array<std::string_view, 3> VIDEO_EXTS = {".m4v", ".mov", ".mp4"};

// True when `name`'s last extension, in lower case, is one of VIDEO_EXTS.
bool has_video_ext(std::string_view name);

// True when `path` is an existing regular file (links followed), its last
// extension is a video extension regardless of case, and its name does not
// begin with "." (hidden files and ".part" downloads never count).
bool _is_source_clip(const std::filesystem::path& path);

// True when `name` is a bare file name: not empty, not "." or "..", and
// without "/", "\" or NUL. Clip records are only ever keyed by such names,
// so a file name never reaches outside its game folder.
bool is_plain_file_name(std::string_view name);

}  // namespace skarvel
