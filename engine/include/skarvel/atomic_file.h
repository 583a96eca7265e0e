#pragma once
// The one atomic-write helper: every file that others may read while it is
// being written (clips.json, .sync.json, the token file, cuts, proxies)
// appears under its final name only once it is complete.
#include <filesystem>
#include <string_view>

namespace skarvel {

// Writes content to `path` + tmp_suffix in the same folder and renames it
// over `path`. On failure throws Error; the old file is unchanged, and the
// temporary may be left behind. `mode` (e.g. 0600) applies to the new file
// before any byte is written, when given.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::string_view tmp_suffix = ".tmp", int mode = -1);

// Hidden temporary name beside `output`, unique per process and thread:
// "." + stem + "." + pid + "-" + tid + ".part" + extension.
std::filesystem::path hidden_part_path(const std::filesystem::path& output);

}  // namespace skarvel
