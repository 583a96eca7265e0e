#pragma once
// Files both editors make from one clip: cached frames, such as the
// thumbnails shared between the desktop and the browser editor through the
// game's .cache/thumbs, and copies cut to the clip's trim window.
#include <filesystem>
#include <string>

#include "skarvel/scene_params.h"

namespace skarvel {

class SidecarStore;

// A cut that starts and stops within this much of the clip's ends covers
// the whole clip: the file is passed on whole instead of cut.
inline constexpr double WHOLE_CLIP_SLACK_S = 0.05;

// <cache>/thumbs/<file name>_<t with two decimals>.jpg
std::filesystem::path thumbnail_cache_path(const std::filesystem::path& cache_dir,
                                           const std::string& filename, double t);

// `file`, a JPEG frame of `source` at `t` seconds `width` pixels wide,
// made first when missing (under a hidden name, then renamed, so a
// concurrent reader never sees half a file). Throws ToolError when ffmpeg
// fails, Error when the frame cannot be stored.
std::filesystem::path cached_frame(const std::filesystem::path& file,
                                   const std::filesystem::path& source, double t, int width);

// The cached thumbnail of `source` at `t` (cached_frame at
// thumbnail_cache_path).
std::filesystem::path cached_thumbnail(const std::filesystem::path& cache_dir,
                                       const std::filesystem::path& source, double t,
                                       int width = 320);

// What a trimmed copy of a clip keeps: the trim window of its normalised
// scene parameters, and the probed duration.
struct ClipCut {
  TimeWindow window;
  double duration = 0.0;
  // False when the window covers the clip to within WHOLE_CLIP_SLACK_S at
  // both ends.
  bool needs_cut() const;
};

// Probes `source` and computes the window from the store's merged values
// for `filename`. Throws what probe and clip_scene_params throw.
ClipCut plan_clip_cut(SidecarStore& store, const std::filesystem::path& source,
                      const std::string& filename);

}  // namespace skarvel
