#pragma once
// Cutting a clip to its trim window (by stream copy, or re-encoded like the
// scenes of a reel) and joining rendered scenes into one reel.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "skarvel/chapters.h"
#include "skarvel/probe.h"
#include "skarvel/progress_runner.h"
#include "skarvel/scene_params.h"

namespace skarvel {

// The ffmpeg command line of a stream-copy cut of [start, end] into
// `temporary`; seek and length are written with three decimals.
std::vector<std::string> _trim_copy_args(const std::filesystem::path& source,
                                         const std::filesystem::path& temporary, double start,
                                         double end);

// Cuts [start, end] out of `source` without re-encoding. The output appears
// only complete (written under hidden_part_path and renamed); the temporary
// is removed in every case. A failed run throws ToolError with the last 300
// characters of ffmpeg's trimmed standard error, or "ffmpeg failed".
void trim_copy(const std::filesystem::path& source, const std::filesystem::path& output,
               double start, double end);

// Filter graph of the re-encoded trim: the trim window at `fps`, the gain
// applied, nothing else. A source without sound gets a silent track of the
// window's length.
std::string _trimmed_filter(const SceneParams& params, double duration, int fps = 60,
                            bool has_audio = true);

// Full ffmpeg command line of render_trimmed, with the decode acceleration
// and video encoder arguments given.
std::vector<std::string> _render_trimmed_args(const std::filesystem::path& source,
                                              const std::filesystem::path& output,
                                              const SceneParams& params, const ClipInfo& info,
                                              int fps, const std::vector<std::string>& hwaccel,
                                              const std::vector<std::string>& encoder);

// Re-encodes the trim window of normalised `params` with the scenes' codec
// and frame rate (the plain per-scene deliverable of a reel), reporting
// progress against `expected` seconds (1.0 when absent or zero).
void render_trimmed(const std::filesystem::path& source, const std::filesystem::path& output,
                    const SceneParams& params, const ClipInfo& info, int fps = 60,
                    const ProgressCallback& progress = {},
                    std::optional<double> expected = std::nullopt,
                    const ProcessRegistry& registry = {});

// Seconds render_trimmed writes, for progress.
double expected_trimmed_duration(const SceneParams& params, double duration);

// Text of the concat list: one "file '<absolute path>'" line per scene, a
// single quote written as '\''. Throws InputError for a path with a line
// break, which the list cannot carry.
std::string _concat_list_text(const std::vector<std::filesystem::path>& scenes);

// "<output without extension>.concat.txt".
std::filesystem::path _concat_list_path(const std::filesystem::path& output);

// "<output without extension>.ffmetadata.txt": the chapters of a join.
std::filesystem::path _concat_metadata_path(const std::filesystem::path& output);

// The join's command line; with a metadata file its chapters go into the
// output, still by stream copy.
std::vector<std::string> _concat_args(const std::filesystem::path& list_file,
                                      const std::filesystem::path& output,
                                      const std::filesystem::path& metadata_file = {});

// Joins the scenes in the given order by stream copy, with `chapters` (none
// when empty) written into the output. A scene that is missing or
// unreadable fails the join rather than shortening the reel. The list and
// metadata files are removed in every case; a failure throws ToolError
// "concat failed:\n" and ffmpeg's whole standard error.
void concat_scenes(const std::vector<std::filesystem::path>& scenes,
                   const std::filesystem::path& output,
                   const std::vector<Chapter>& chapters = {});

}  // namespace skarvel
