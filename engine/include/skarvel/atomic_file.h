#pragma once
// The one atomic-write helper: every file that others may read while it is
// being written (clips.json, .sync.json, the token file, cuts, proxies)
// appears under its final name only once it is complete.
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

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

// Removes a file when the scope ends, whatever happened (a temporary that
// a successful run has already renamed away is simply gone).
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace skarvel
