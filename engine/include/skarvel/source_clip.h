#pragma once
// Which files of a game folder are its source clips. Opening a game and the
// library scan both use this one test, so they count the same clips.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "skarvel/platform/names.h"

namespace skarvel {

// Extensions of source clips, compared in lower case.
inline constexpr std::array<std::string_view, 3> VIDEO_EXTS = {".m4v", ".mov", ".mp4"};

// True when `name`'s last extension, in lower case, is one of VIDEO_EXTS.
bool has_video_ext(std::string_view name);

// True when `path` is an existing regular file (links followed), its last
// extension is a video extension regardless of case, its name does not
// begin with "." (hidden files and ".part" downloads never count) and is
// UTF-8 text that is a plain file name on every system (clips.json and both
// editors can only name such a clip; see is_unnamable_clip).
bool _is_source_clip(const std::filesystem::path& path);

// True for a file that would be a source clip but for a name that is not
// UTF-8 text or not a plain file name everywhere (a "\" or ":" in it):
// opening the game reports it instead of registering it.
bool is_unnamable_clip(const std::filesystem::path& path);

// The name for messages: UTF-8 text as it is, every byte that is not part
// of a UTF-8 character written as \xNN.
std::string displayable_name(std::string_view name);

// is_plain_file_name (platform/names.h) decides what a clip may be called:
// clip records are only ever keyed by such names, so a file name never
// reaches outside its game folder on any system.

}  // namespace skarvel
