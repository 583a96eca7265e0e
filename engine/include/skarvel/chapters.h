#pragma once
// Chapters of a reel: one per scene, named after the scene, carried in the
// master file and listed beside it in the form video sites read in a
// description ("0:00 Scene 1").
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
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

// Where each scene's first frame lies in a joined file, from its video
// keyframes: scene i (from 1) is expected `predicted[i]` seconds after
// scene 0 (the concatenated lengths before it), and starts on the keyframe
// nearest that time counted from the file's first frame. Keyframes are
// presentation times in units of `time_base` (num, den). Each start is
// given in whole milliseconds rounded up, so that a seek to it, exact or to
// the keyframe before, lands on the scene's own first frame; scene 0 starts
// at 0. A scene without a keyframe within half a second of where it is
// expected keeps that expected time, rounded up likewise.
std::vector<double> _scene_starts(const std::vector<double>& predicted,
                                  const std::vector<std::int64_t>& keyframes,
                                  std::pair<std::int64_t, std::int64_t> time_base);

// The ffprobe command that lists the video keyframes of `file` (JSON, the
// stream's time base and each packet's pts and flags), reading only the
// first packet and a second around each of `predicted` (seconds).
std::vector<std::string> _keyframe_probe_args(const std::filesystem::path& file,
                                              const std::vector<double>& predicted);

// The command that copies `joined` into `output` with the chapters of
// `metadata_file`, by stream copy.
std::vector<std::string> _chapter_mux_args(const std::filesystem::path& joined,
                                           const std::filesystem::path& metadata_file,
                                           const std::filesystem::path& output);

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
// beside it. Each chapter starts on its scene's first frame as the joined
// file has it (the join is measured, then the chapters are written in by a
// second stream copy). The master appears only complete; a
// failure leaves an earlier master and list as they were. Returns the
// chapters.
std::vector<Chapter> join_reel(const std::vector<std::filesystem::path>& scenes,
                               const std::vector<std::string>& titles,
                               const std::filesystem::path& master);

}  // namespace skarvel
