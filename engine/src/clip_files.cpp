/*
 * Stores still frames of clips as cached files and works out which part of a clip its settings
 * keep. A frame is made under a hidden name and then renamed, so readers find it whole or not at
 * all.
 */
#include "skarvel/clip_files.h"

#include <cstdio>
#include <system_error>

#include "skarvel/atomic_file.h"
#include "skarvel/errors.h"
#include "skarvel/probe.h"
#include "skarvel/tools.h"
#include "skarvel/platform/names.h"

namespace skarvel {

namespace fs = std::filesystem;

fs::path thumbnail_cache_path(const fs::path& cache_dir, const std::string& filename, double t) {
  // Times are keyed to the hundredth: 3.14159 in a.mp4 gives a.mp4_3.14.jpg, shared by times that
  // round alike.
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.2f", t);
  return cache_dir / "thumbs" / path_from_utf8(filename + "_" + seconds + ".jpg");
}

fs::path cached_frame(const fs::path& file, const fs::path& source, double t, int width) {
  std::error_code ec;
  // An existing file is returned as it is; source, t and width matter only when the frame has to
  // be made.
  if (fs::exists(file, ec)) return file;
  const fs::path part = hidden_part_path(file);
  RemoveOnExit cleanup(part);
  make_thumbnail(source, t, part, width);  // creates the folder
  fs::rename(part, file, ec);
  if (ec) throw Error("Cannot store " + file.string() + ": " + ec.message());
  return file;
}

fs::path cached_thumbnail(const fs::path& cache_dir, const fs::path& source, double t, int width) {
  return cached_frame(thumbnail_cache_path(cache_dir, source.filename().string(), t), source, t, width);
}

bool ClipCut::needs_cut() const {
  // Trims within the slack at both ends count as the whole clip.
  return window.start > WHOLE_CLIP_SLACK_S || window.end < duration - WHOLE_CLIP_SLACK_S;
}

ClipCut plan_clip_cut(SidecarStore& store, const fs::path& source, const std::string& filename) {
  const ClipInfo info = probe(source);
  const SceneParams params = clip_scene_params(store, filename, info.duration, std::nullopt);
  return {trim_window(params, info.duration), info.duration};
}

}  // namespace skarvel
