#pragma once
// Rendering one scene: the clip's trim window at normal speed followed by a
// slow-motion replay per POI, each part labelled, the sound filtered and
// loudness-normalised.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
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

// A scene is made either by one command that also interpolates its
// replays, or in two stages that give the same frames: each replay is
// interpolated by a command of its own into a lossless intermediate (so
// replays use a core each), then the scene is assembled from the source's
// normal part and those intermediates with the same labels, sound and
// encoder.

// Frame rate of interpolated replays before they are slowed to half speed.
inline constexpr int REPLAY_FPS = 120;
// Lossless codec of an interpolated replay: x264 at quantiser 0 where the
// ffmpeg build has libx264 (the cheapest to write and read back), else FFV1,
// which every build has. It does not depend on the final encoder, so
// switching encoders keeps the interpolated frames.
std::vector<std::string> _replay_codec_args(bool has_libx264);
// The codec this ffmpeg build gets.
std::vector<std::string> _replay_codec_args();
inline constexpr const char* REPLAY_PIECE_EXT = ".mkv";

// The picture of one replay window, interpolated to REPLAY_FPS, held to the
// window's length (a chain head reading input 0, without an output label).
std::string _replay_video_chain(const TimeWindow& window);

// Interpolated frames stand on one grid of REPLAY_FPS counted from the
// source's start, not from the window's, so that a run over any stretch of
// the window makes frames at the same times as a run over all of it.
//
// A replay can be interpolated in time slices, one process each. Motion
// estimation carries state from frame to frame, so a slice starts reading
// the source REPLAY_SLICE_LEAD_S before its first frame; on ordinary
// footage (fast motion, cuts, noise) its frames have then settled on those
// of one run over the whole window. Settling is not guaranteed (fast pans
// at 25 fps took up to 1 s, a cellular automaton never settles), so every
// slice but the last also makes the first REPLAY_SLICE_CHECK_FRAMES frames
// of the next, and a seam counts only where both made them alike; where
// one does not, the replay is made again in one run.
inline constexpr double REPLAY_SLICE_LEAD_S = 0.5;
// What a slice reads past its last frame, for the frames after it that
// interpolation looks at.
inline constexpr double REPLAY_SLICE_TAIL_S = 0.25;
// The shortest slice worth a process of its own.
inline constexpr double REPLAY_SLICE_MIN_S = 0.5;
// Frames both sides of a seam make and compare (0.1 s; a slice that had
// not settled never matched more than 5 frames in a row).
inline constexpr int REPLAY_SLICE_CHECK_FRAMES = 12;

// The raw interpolated frames of `window` in grid units [from, to) (no
// bound where absent): the chain head an intermediate is written from.
std::string _replay_slice_chain(const TimeWindow& window, std::optional<std::int64_t> from = {},
                                std::optional<std::int64_t> to = {});

// Grid points where the slices of `window` begin, for at most `slices`
// slices none shorter than REPLAY_SLICE_MIN_S: empty for one slice.
std::vector<std::int64_t> _replay_slice_bounds(const TimeWindow& window, int slices);

// The assembly's filter graph: _build_scene_filter with replay i's picture
// read from the intermediate at input (labels shown ? 1 + N : 0) + i.
std::string _build_assembly_filter(const SceneParams& params, int width, int height,
                                   double duration, int fps = 60, bool has_audio = true);

// The command that interpolates one replay window of `source` into the
// lossless intermediate `output`, written with `codec` (_replay_codec_args).
std::vector<std::string> _replay_render_args(const std::filesystem::path& source,
                                             const std::filesystem::path& output,
                                             const TimeWindow& window,
                                             const std::vector<std::string>& hwaccel,
                                             const std::vector<std::string>& codec);

// The commands of a replay interpolated in slices: slice j writes its
// frames into `slice_outputs[j]` and the checksums (framemd5) of every frame
// it made, the next slice's first REPLAY_SLICE_CHECK_FRAMES included, into
// `checks[j]` (as many of each as _replay_slice_bounds gives plus one).
std::vector<std::vector<std::string>> _replay_slice_args(
    const std::filesystem::path& source, const std::vector<std::filesystem::path>& slice_outputs,
    const std::vector<std::filesystem::path>& checks, const TimeWindow& window,
    const std::vector<std::int64_t>& bounds, const std::vector<std::string>& hwaccel,
    const std::vector<std::string>& codec);

// Whether the slices either side of the seam at grid point `bound` made
// the same frames there: the checksums of both (framemd5 text) over the
// REPLAY_SLICE_CHECK_FRAMES frames from `bound` are all there and equal.
bool _replay_seam_holds(const std::string& before, const std::string& after, std::int64_t bound);

// The command that joins slices (listed in `list_file`) into one
// intermediate by stream copy.
std::vector<std::string> _replay_join_args(const std::filesystem::path& list_file,
                                           const std::filesystem::path& output);

// Frames of the replay of `window` in a scene (for progress).
int replay_frames(const TimeWindow& window);

// Interpolates one replay into `output` (creating its folder), reporting
// progress by frames written: in up to `slices` slices at once when the
// window is long enough, else in one run. The frames are those of one run
// either way: where a seam's frames differ, the replay is made again in one
// run. Returns the number of slices the output was made of (1: one run).
int render_replay(const std::filesystem::path& source, const std::filesystem::path& output,
                  const TimeWindow& window, const ProgressCallback& progress = {},
                  const ProcessRegistry& registry = {}, int slices = 1);

// Full ffmpeg command line of the assembly: like _scene_render_args, with
// one intermediate per replay as the last inputs (InputError when the
// count differs from the replays').
std::vector<std::string> _scene_assembly_args(
    const std::filesystem::path& source, const std::filesystem::path& output,
    const SceneParams& params, const std::filesystem::path& scene_label,
    const std::vector<std::filesystem::path>& replay_labels,
    const std::vector<std::filesystem::path>& replay_pieces, const ClipInfo& info, int fps,
    const std::vector<std::string>& hwaccel, const std::vector<std::string>& encoder);

// Assembles the scene of normalised `params` from `source` and the replays'
// intermediates into `output` (creating its folder), reporting progress by
// frames encoded and output time.
void assemble_scene(const std::filesystem::path& source, const std::filesystem::path& output,
                    const SceneParams& params, const std::filesystem::path& scene_label,
                    const std::vector<std::filesystem::path>& replay_labels,
                    const std::vector<std::filesystem::path>& replay_pieces,
                    const ClipInfo& info, int fps, const ProgressCallback& progress = {},
                    const ProcessRegistry& registry = {});

// Full ffmpeg command line of render_scene, with the decode acceleration
// and video encoder arguments given. Label inputs appear only with
// show_label; then exactly one replay label per replay is required
// (InputError otherwise).
std::vector<std::string> _scene_render_args(
    const std::filesystem::path& source, const std::filesystem::path& output,
    const SceneParams& params, const std::filesystem::path& scene_label,
    const std::vector<std::filesystem::path>& replay_labels, const ClipInfo& info, int fps,
    const std::vector<std::string>& hwaccel, const std::vector<std::string>& encoder);

// Renders the scene of normalised `params` with the single command from `source` into `output`
// (creating its folder), reporting progress against `expected` seconds (1.0
// when absent or zero) and handing the ffmpeg process to `registry`.
void render_scene(const std::filesystem::path& source, const std::filesystem::path& output,
                  const SceneParams& params, const std::filesystem::path& scene_label,
                  const std::vector<std::filesystem::path>& replay_labels, const ClipInfo& info,
                  int fps = 60, const ProgressCallback& progress = {},
                  std::optional<double> expected = std::nullopt,
                  const ProcessRegistry& registry = {});

// `args` with its filter graph ("-filter_complex" GRAPH) read from the file
// `script` ("-filter_complex_script" SCRIPT) instead, and the graph: a
// scene's graph grows with its replays and would soon pass the system's
// limit on the length of one argument. Args without a graph come back as
// they are, with an empty graph.
std::pair<std::vector<std::string>, std::string> _graph_through_script(
    const std::vector<std::string>& args, const std::filesystem::path& script);

// The hidden file beside `output` a scene command reads its graph from.
std::filesystem::path _graph_script_path(const std::filesystem::path& output);

// Seconds of scene output for normalised `params`, for progress: the trim
// window plus twice each replay window.
double expected_output_duration(const SceneParams& params, double duration);

}  // namespace skarvel
