/*
 * Replaces a file by writing the new content in full beside it and then swapping it in, and names
 * the hidden working files that longer jobs rename into place.
 */
#include "skarvel/atomic_file.h"

#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "skarvel/platform/files.h"
#include "skarvel/platform/names.h"

namespace skarvel {

void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::string_view tmp_suffix, int mode) {
  std::filesystem::path tmp = path;
  tmp += path_from_utf8(tmp_suffix);
  write_durably(tmp, content, mode);
  replace_file(tmp, path);
}

std::filesystem::path hidden_part_path(const std::filesystem::path& output) {
  std::ostringstream name;
  // Process id and thread keep parallel writers apart; the real extension stays last, as ffmpeg
  // picks the output format by it.
  name << "." << utf8_from_path(output.stem()) << "." << current_process_id() << "-"
       << std::hash<std::thread::id>{}(std::this_thread::get_id()) << ".part"
       << utf8_from_path(output.extension());
  return output.parent_path() / path_from_utf8(name.str());
}

}  // namespace skarvel
