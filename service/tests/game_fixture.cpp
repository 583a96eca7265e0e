/*
 * Writes the folders and files that tests read from disk: make_game creates its folder first, then
 * fills it through make_clip, whose content depends on whether ffmpeg is present.
 */
#include "game_fixture.h"

namespace skarvel::test {

std::filesystem::path make_clip(const std::filesystem::path& dest) {
  if (!missing_ffmpeg()) return copy_clip(ClipSpec{}, dest);
  std::string bytes(4096, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  write_text(dest, bytes);
  return dest;
}

void make_game(const std::filesystem::path& dir, const std::vector<std::string>& clips,
               const std::string& clips_json) {
  std::filesystem::create_directories(dir);
  for (const auto& name : clips) make_clip(dir / name);
  // With an empty `clips_json`, a clips.json already in the folder stays as it was.
  if (!clips_json.empty()) write_text(dir / "clips.json", clips_json);
}

void make_static(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // app.js is referenced twice, so handling only its first occurrence shows in the result.
  write_text(dir / "index.html",
             "<script src=\"/static/app.js\"></script><link href=\"/static/style.css\">"
             "<script src=\"/static/app.js\"></script>");
  write_text(dir / "library.html",
             "<script src=\"/static/library.js\"></script><link href=\"/static/library.css\">");
  write_text(dir / "app.js", "console.log('editor');");
  write_text(dir / "library.js", "console.log('library');");
}

}  // namespace skarvel::test
