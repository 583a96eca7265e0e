#pragma once
// Chapters of a reel: one per scene, named after the scene, carried in the
// master file and listed beside it in the form video sites read in a
// description ("0:00 Scene 1").
#include <filesystem>
#include <string>
#include <vector>

namespace skarvel {

struct SceneParams;

struct Chapter {
  double start = 0.0;  // seconds from the start of the reel
  double end = 0.0;
  std::string title;
  bool operator==(const Chapter&) const = default;
};

// A reel from an hour on writes every chapter time with hours.
inline constexpr double LONG_REEL_S = 3600.0;

// Scenes played one after another: chapter i starts where the scenes
// before it end. `titles` and `durations` (seconds) pair up by index.
std::vector<Chapter> chapters_from(const std::vector<std::string>& titles,
                                   const std::vector<double>& durations);

// The chapter title of a scene: its label, or "Scene n" when labels are
// off (or the label is empty).
std::string chapter_title(const SceneParams& params, int scene_number);

// A chapter's start as a description line gives it: whole seconds rounded
// down, "m:ss", or "h:mm:ss" when `long_reel`.
std::string chapter_time_text(double start, bool long_reel);

// Whether the chapters make a reel of an hour or longer.
bool is_long_reel(const std::vector<Chapter>& chapters);

// One line per chapter, "<time> <title>", each ending in a newline; line
// breaks inside a title become spaces.
std::string chapter_list_text(const std::vector<Chapter>& chapters);

// "<master file stem>_chapters.txt" beside the master file.
std::filesystem::path chapter_list_path(const std::filesystem::path& master);

// ffmpeg's metadata file: one [CHAPTER] per chapter, times in milliseconds,
// the title's special characters escaped.
std::string _ffmetadata_text(const std::vector<Chapter>& chapters);

// Joins `scenes` in order into `master` by stream copy with one chapter
// per scene (`titles` in the same order), then writes the chapter list
// beside it. The scenes' durations are probed, so the chapter times are the
// ones the joined file plays at. The master appears only complete; a
// failure leaves an earlier master and list as they were. Returns the
// chapters.
std::vector<Chapter> join_reel(const std::vector<std::filesystem::path>& scenes,
                               const std::vector<std::string>& titles,
                               const std::filesystem::path& master);

}  // namespace skarvel
