#pragma once
// Rendering one scene: the clip's trim window at normal speed followed by a
// slow-motion replay per POI, each part labelled, the sound filtered and
// loudness-normalised.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "skarvel/probe.h"
#include "skarvel/progress_runner.h"
#include "skarvel/scene_params.h"

namespace skarvel {

// The filter graph of a scene from normalised params, the source frame
// size, the clip duration and the output frame rate. Label k (the scene
// label is 1, replay i is 1 + i) is input k of the command when
// show_label is set. Each replay's picture is held to its full slowed
// length and its sound padded to it, so picture and sound stay together
// across the joined parts. A source without sound gets silent tracks.
std::string _build_scene_filter(const SceneParams& params, int width, int height,
                                double duration, int fps = 60, bool has_audio = true);

// Full ffmpeg command line of render_scene, with the decode acceleration
// and video encoder arguments given. Label inputs appear only with
// show_label; then exactly one replay label per replay is required
// (InputError otherwise).
std::vector<std::string> _scene_render_args(
    const std::filesystem::path& source, const std::filesystem::path& output,
    const SceneParams& params, const std::filesystem::path& scene_label,
    const std::vector<std::filesystem::path>& replay_labels, const ClipInfo& info, int fps,
    const std::vector<std::string>& hwaccel, const std::vector<std::string>& encoder);

// Renders the scene of normalised `params` from `source` into `output`
// (creating its folder), reporting progress against `expected` seconds (1.0
// when absent or zero) and handing the ffmpeg process to `registry`.
void render_scene(const std::filesystem::path& source, const std::filesystem::path& output,
                  const SceneParams& params, const std::filesystem::path& scene_label,
                  const std::vector<std::filesystem::path>& replay_labels, const ClipInfo& info,
                  int fps = 60, const ProgressCallback& progress = {},
                  std::optional<double> expected = std::nullopt,
                  const ProcessRegistry& registry = {});

// Seconds of scene output for normalised `params`, for progress: the trim
// window plus twice each replay window.
double expected_output_duration(const SceneParams& params, double duration);

}  // namespace skarvel
