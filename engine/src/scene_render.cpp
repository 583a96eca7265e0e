#include "skarvel/scene_render.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include "graph_parts.h"
#include "skarvel/atomic_file.h"
#include "skarvel/errors.h"
#include "skarvel/numfmt.h"
#include "skarvel/tools.h"

namespace skarvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMinterpolate =
    "minterpolate=fps=120:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1";
constexpr const char* kSceneAudio = "highpass=f=120,volume={G}dB,loudnorm=I=-18:TP=-2:LRA=11";

std::string scene_audio(double gain_db) {
  std::string chain = kSceneAudio;
  chain.replace(chain.find("{G}"), 3, format_float(gain_db));
  return chain;
}

std::size_t replay_count(const SceneParams& params, double duration) {
  return replay_windows(params, duration).size();
}

}  // namespace

namespace {

// The filter graph of a scene, its replays' pictures taken from `replay_video(i, window)`
// (a chain head ending in the replay's slowed, held and cut picture).
template <class ReplayVideo>
std::string scene_graph(const SceneParams& params, int width, double duration, int fps,
                        bool has_audio, ReplayVideo replay_video) {
  const int margin = std::max(24, width / 50);
  const std::string overlay_at = "x=" + format_int(margin) + ":y=H-h-" + format_int(margin);
  auto labelled = [&](const std::string& in, std::size_t input, const std::string& out) {
    if (!params.show_label) return in + "null" + out;
    return in + "[" + format_int(static_cast<std::int64_t>(input)) + ":v]overlay=" + overlay_at +
           out;
  };

  const std::vector<TimeWindow> windows = replay_windows(params, duration);
  const std::size_t n = windows.size();
  const TimeWindow trim = trim_window(params, duration);

  std::vector<std::string> chains;
  chains.push_back("[0:v]trim=start=" + format_float(trim.start) + ":end=" +
                   format_float(trim.end) + ",setpts=PTS-STARTPTS,fps=" + format_int(fps) +
                   "[vn0]");
  chains.push_back(_audio_window(trim, has_audio) + "[anormal]");
  if (n == 0) {
    chains.push_back(labelled("[vn0]", 1, "[vout]"));
    chains.push_back("[anormal]" + scene_audio(params.audio_gain_db) + "[aout]");
  } else {
    chains.push_back(labelled("[vn0]", 1, "[vnormal]"));
    std::string video_parts = "[vnormal]";
    std::string audio_parts = "[anormal]";
    for (std::size_t i = 1; i <= n; ++i) {
      const std::string num = format_int(static_cast<std::int64_t>(i));
      const TimeWindow& w = windows[i - 1];
      chains.push_back(replay_video(i, w) + ",setpts=2.0*PTS[vs" + num + "]");
      chains.push_back(labelled("[vs" + num + "]", 1 + i, "[vreplay" + num + "]"));
      // The slowed sound comes out a little short of twice the window and
      // is padded to the picture's length.
      chains.push_back(_audio_window(w, has_audio) + ",atempo=0.5,apad=whole_dur=" +
                       format_float(2.0 * w.length()) + "[areplay" + num + "]");
      video_parts += "[vreplay" + num + "]";
      audio_parts += "[areplay" + num + "]";
    }
    const std::string segments = format_int(static_cast<std::int64_t>(n + 1));
    chains.push_back(video_parts + "concat=n=" + segments + ":v=1:a=0[vout]");
    chains.push_back(audio_parts + "concat=n=" + segments + ":v=0:a=1[ac]");
    chains.push_back("[ac]" + scene_audio(params.audio_gain_db) + "[aout]");
  }

  std::string graph;
  for (const auto& chain : chains) {
    if (!graph.empty()) graph += ";";
    graph += chain;
  }
  return graph;
}

// Input number of replay i's intermediate in an assembly: after the source
// and, with labels, the scene label and one label per replay.
std::size_t replay_input(const SceneParams& params, double duration, std::size_t i) {
  return (params.show_label ? 1 + replay_count(params, duration) : 0) + i;
}

void create_output_folder(const fs::path& output) {
  if (!output.has_parent_path()) return;
  std::error_code ec;
  fs::create_directories(output.parent_path(), ec);
  if (ec) {
    throw Error("Cannot create folder " + output.parent_path().string() + ": " + ec.message());
  }
}

}  // namespace

std::string _replay_video_chain(const TimeWindow& w) {
  // Motion interpolation stops at the window's last input frame, a few
  // frames short of the window; the picture is held (fps) and cut to the
  // window (trim) so it lasts as long as the slowed sound.
  return "[0:v]trim=start=" + format_float(w.start) + ":end=" + format_float(w.end) +
         ",setpts=PTS-STARTPTS," + kMinterpolate + ",fps=" + format_int(REPLAY_FPS) +
         ",trim=end=" + format_float(w.length());
}

std::string _build_scene_filter(const SceneParams& params, int width, [[maybe_unused]] int height,
                                double duration, int fps, bool has_audio) {
  return scene_graph(params, width, duration, fps, has_audio,
                     [](std::size_t, const TimeWindow& w) { return _replay_video_chain(w); });
}

std::string _build_assembly_filter(const SceneParams& params, int width,
                                   [[maybe_unused]] int height, double duration, int fps,
                                   bool has_audio) {
  // An intermediate holds the interpolated frames one after another; they
  // are retimed by their count so that no container's timestamp rounding
  // can move a frame against the single-command graph.
  return scene_graph(params, width, duration, fps, has_audio,
                     [&](std::size_t i, const TimeWindow&) {
                       return "[" +
                              format_int(static_cast<std::int64_t>(replay_input(params, duration, i))) +
                              ":v]settb=1/" + format_int(REPLAY_FPS) + ",setpts=N";
                     });
}

std::vector<std::string> _replay_codec_args(bool has_libx264) {
  if (has_libx264) return {"-c:v", "libx264", "-qp", "0", "-preset", "ultrafast"};
  return {"-c:v", "ffv1"};
}

std::vector<std::string> _replay_codec_args() {
  return _replay_codec_args(_ffmpeg_has_encoder("libx264"));
}

std::vector<std::string> _replay_render_args(const fs::path& source, const fs::path& output,
                                             const TimeWindow& window,
                                             const std::vector<std::string>& hwaccel,
                                             const std::vector<std::string>& codec) {
  std::vector<std::string> args = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "warning"};
  args.insert(args.end(), hwaccel.begin(), hwaccel.end());
  args.insert(args.end(), {"-i", _ffmpeg_file_arg(source), "-filter_complex",
                           _replay_video_chain(window) + "[v]", "-map", "[v]", "-an"});
  args.insert(args.end(), codec.begin(), codec.end());
  // Progress five times as often as by default: interpolation is slow per
  // frame, and a render should show it is moving at once.
  args.insert(args.end(), {"-stats_period", "0.1", "-progress", "pipe:1", _ffmpeg_file_arg(output)});
  return args;
}

int replay_frames(const TimeWindow& window) {
  return static_cast<int>(std::ceil(std::max(0.0, window.length()) * REPLAY_FPS - 1e-9));
}

void render_replay(const fs::path& source, const fs::path& output, const TimeWindow& window,
                   const ProgressCallback& progress, const ProcessRegistry& registry) {
  create_output_folder(output);
  const auto args =
      _replay_render_args(source, output, window, _decode_hwaccel_args(), _replay_codec_args());
  _run_with_progress(args, ProgressTarget{window.length(), replay_frames(window)}, progress,
                     registry);
}

namespace {

// The scene command; `replay_pieces` empty: the single command that
// interpolates the replays itself, else one intermediate per replay.
std::vector<std::string> scene_args(const fs::path& source, const fs::path& output,
                                    const SceneParams& params, const fs::path& scene_label,
                                    const std::vector<fs::path>& replay_labels,
                                    const std::vector<fs::path>* replay_pieces,
                                    const ClipInfo& info, int fps,
                                    const std::vector<std::string>& hwaccel,
                                    const std::vector<std::string>& encoder) {
  const std::size_t n = replay_count(params, info.duration);
  if (replay_pieces && replay_pieces->size() != n) {
    throw InputError("A scene with " + std::to_string(n) + " replays needs " + std::to_string(n) +
                     " interpolated replays, got " + std::to_string(replay_pieces->size()));
  }
  if (params.show_label && replay_labels.size() != n) {
    throw InputError("A scene with " + std::to_string(n) + " replays needs " + std::to_string(n) +
                     " replay labels, got " + std::to_string(replay_labels.size()));
  }
  std::vector<std::string> args = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "warning"};
  args.insert(args.end(), hwaccel.begin(), hwaccel.end());
  args.insert(args.end(), {"-i", _ffmpeg_file_arg(source)});
  if (params.show_label) {
    args.insert(args.end(), {"-i", _ffmpeg_file_arg(scene_label)});
    for (const auto& label : replay_labels) args.insert(args.end(), {"-i", _ffmpeg_file_arg(label)});
  }
  if (replay_pieces) {
    for (const auto& piece : *replay_pieces) args.insert(args.end(), {"-i", _ffmpeg_file_arg(piece)});
  }
  const std::string graph =
      replay_pieces
          ? _build_assembly_filter(params, info.width, info.height, info.duration, fps,
                                   info.has_audio)
          : _build_scene_filter(params, info.width, info.height, info.duration, fps,
                                info.has_audio);
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[vout]", "-map", "[aout]"});
  args.insert(args.end(), encoder.begin(), encoder.end());
  args.insert(args.end(), {"-r", format_int(fps), "-c:a", "aac", "-b:a", "192k", "-movflags",
                           "+faststart", "-progress", "pipe:1", _ffmpeg_file_arg(output)});
  return args;
}

}  // namespace

std::vector<std::string> _scene_render_args(const fs::path& source, const fs::path& output,
                                            const SceneParams& params, const fs::path& scene_label,
                                            const std::vector<fs::path>& replay_labels,
                                            const ClipInfo& info, int fps,
                                            const std::vector<std::string>& hwaccel,
                                            const std::vector<std::string>& encoder) {
  return scene_args(source, output, params, scene_label, replay_labels, nullptr, info, fps,
                    hwaccel, encoder);
}

std::vector<std::string> _scene_assembly_args(const fs::path& source, const fs::path& output,
                                              const SceneParams& params,
                                              const fs::path& scene_label,
                                              const std::vector<fs::path>& replay_labels,
                                              const std::vector<fs::path>& replay_pieces,
                                              const ClipInfo& info, int fps,
                                              const std::vector<std::string>& hwaccel,
                                              const std::vector<std::string>& encoder) {
  return scene_args(source, output, params, scene_label, replay_labels, &replay_pieces, info, fps,
                    hwaccel, encoder);
}

std::pair<std::vector<std::string>, std::string> _graph_through_script(
    const std::vector<std::string>& args, const fs::path& script) {
  std::vector<std::string> out;
  std::string graph;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-filter_complex" && i + 1 < args.size()) {
      graph = args[++i];
      out.insert(out.end(), {"-filter_complex_script", _ffmpeg_file_arg(script)});
    } else {
      out.push_back(args[i]);
    }
  }
  return {out, graph};
}

fs::path _graph_script_path(const fs::path& output) {
  return hidden_part_path(output.parent_path() / (output.filename().string() + ".graph"));
}

namespace {

// Runs a scene command with its graph read from a file beside the output,
// removed afterwards whatever happened.
template <class Target>
void run_scene_command(const std::vector<std::string>& args, const fs::path& output,
                       const Target& target, const ProgressCallback& progress,
                       const ProcessRegistry& registry) {
  const fs::path script = _graph_script_path(output);
  RemoveOnExit cleanup(script);
  const auto [through_script, graph] = _graph_through_script(args, script);
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << graph;
    out.close();
    if (!out) throw Error("Cannot write " + script.string());
  }
  _run_with_progress(through_script, target, progress, registry);
}

}  // namespace

void render_scene(const fs::path& source, const fs::path& output, const SceneParams& params,
                  const fs::path& scene_label, const std::vector<fs::path>& replay_labels,
                  const ClipInfo& info, int fps, const ProgressCallback& progress,
                  std::optional<double> expected, const ProcessRegistry& registry) {
  create_output_folder(output);
  const auto args = _scene_render_args(source, output, params, scene_label, replay_labels, info,
                                       fps, _decode_hwaccel_args(), _video_encoder_args());
  run_scene_command(args, output, expected.value_or(0.0) != 0.0 ? *expected : 1.0, progress,
                    registry);
}

void assemble_scene(const fs::path& source, const fs::path& output, const SceneParams& params,
                    const fs::path& scene_label, const std::vector<fs::path>& replay_labels,
                    const std::vector<fs::path>& replay_pieces, const ClipInfo& info, int fps,
                    const ProgressCallback& progress, const ProcessRegistry& registry) {
  create_output_folder(output);
  const auto args = _scene_assembly_args(source, output, params, scene_label, replay_labels,
                                         replay_pieces, info, fps, _decode_hwaccel_args(),
                                         _video_encoder_args());
  const double seconds = expected_output_duration(params, info.duration);
  run_scene_command(args, output,
                    ProgressTarget{seconds, static_cast<int>(std::ceil(seconds * fps - 1e-9))},
                    progress, registry);
}

double expected_output_duration(const SceneParams& params, double duration) {
  if (params.pois.empty()) return std::max(0.0, params.x2 + params.y2);
  const double normal = std::max(0.0, trim_window(params, duration).length());
  double total = normal;
  for (const TimeWindow& w : replay_windows(params, duration)) total += 2.0 * w.length();
  return total;
}

}  // namespace skarvel
