#pragma once
// Game folders for the service tests: tiny generated clips plus a
// clips.json, and a static folder with the editor's pages.
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace skarvel::test {

// A clip at `dest` (folders made): a 3 s 160x120 copy of the fixture clip.
// Where ffmpeg is missing (so no fixture can be made, and no clip could be
// probed or rendered) it is a stand-in of 4 KiB that is no video: tests of
// what names, bytes and edits decide run all the same, and tests of what
// the media decides begin with SKARVEL_NEEDS_FFMPEG().
std::filesystem::path make_clip(const std::filesystem::path& dest);

// Writes a game folder `dir` holding a clip (make_clip) under each name
// and `clips_json` (when not empty) as clips.json.
void make_game(const std::filesystem::path& dir, const std::vector<std::string>& clips,
               const std::string& clips_json = "");

// A static folder with index.html and library.html that reference
// /static/app.js and /static/style.css (resp. library.js, library.css);
// only app.js and library.js exist.
void make_static(const std::filesystem::path& dir);

}  // namespace skarvel::test
