/*
 * Builds and runs the ffmpeg commands that turn a source clip into a finished scene: the trimmed
 * clip followed by half-speed replays of its windows. render_scene does this in one command. The
 * other way is to call render_replay for the replay windows first and hand the intermediates to
 * assemble_scene. Both ways share scene_graph and differ there only in where a replay's picture
 * comes from. Windows, input numbers and frame counts are worked out afresh from params and
 * duration in several places, so these must not change between the replays and the assembly.
 */
#include "skarvel/scene_render.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <mutex>
#include <thread>
#include <system_error>

#include "graph_parts.h"
#include "skarvel/atomic_file.h"
#include "skarvel/cuts.h"
#include "skarvel/errors.h"
#include "skarvel/numfmt.h"
#include "skarvel/process.h"
#include "skarvel/tools.h"

namespace skarvel {

namespace fs = std::filesystem;

namespace {

// The output's time base is one over the fps given here. Slice bounds are counted in REPLAY_FPS
// units and compared with these timestamps, so the two rates have to agree.
constexpr const char* kMinterpolate =
    "minterpolate=fps=120:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1";
constexpr const char* kSceneAudio = "highpass=f=120,volume={G}dB,loudnorm=I=-18:TP=-2:LRA=11";

std::string scene_audio(double gain_db) {
  std::string chain = kSceneAudio;
  // The placeholder must stay in kSceneAudio: if find came back empty-handed, replace would throw
  // std::out_of_range.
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
  // The label sits in the lower left corner, this far from both edges. A width of 1920 gives 38
  // pixels; 1080 would give 21 and is raised to 24.
  const int margin = std::max(24, width / 50);
  const std::string overlay_at = "x=" + format_int(margin) + ":y=H-h-" + format_int(margin);
  // Without labels the null filter passes the picture on, so the chains keep the same link names
  // either way. With labels, input 1 is the scene's label and input 1 + i that of replay i.
  auto labelled = [&](const std::string& in, std::size_t input, const std::string& out) {
    if (!params.show_label) return in + "null" + out;
    return in + "[" + format_int(static_cast<std::int64_t>(input)) + ":v]overlay=" + overlay_at +
           out;
  };

  const std::vector<TimeWindow> windows = replay_windows(params, duration);
  const std::size_t n = windows.size();
  const TimeWindow trim = trim_window(params, duration);

  std::vector<std::string> chains;
  // trim keeps the source's timestamps, so they are moved back to start at zero before the frame
  // rate is set.
  chains.push_back("[0:v]trim=start=" + format_float(trim.start) + ":end=" +
                   format_float(trim.end) + ",setpts=PTS-STARTPTS,fps=" + format_int(fps) +
                   "[vn0]");
  chains.push_back(_audio_window(trim, has_audio) + "[anormal]");
  // With no replays there is nothing to join, and the trimmed part goes straight to the output
  // links.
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
      // Doubling the timestamps halves the speed, as atempo=0.5 does for the sound. A window of 3
      // seconds becomes a replay of 6.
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
    // Picture and sound are joined by separate concat filters, so nothing here lines them up
    // segment by segment. They stay in step only because a replay's picture is held, and its sound
    // padded, to the same length.
    chains.push_back(video_parts + "concat=n=" + segments + ":v=1:a=0[vout]");
    chains.push_back(audio_parts + "concat=n=" + segments + ":v=0:a=1[ac]");
    // Loudness is evened out once, over the joined sound, and not for the segments one by one.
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
  // With labels and two replays the inputs are source 0, scene label 1, replay labels 2 and 3, so
  // the intermediates are 4 and 5. Without labels they are 1 and 2. scene_args has to add the
  // files in this order.
  return (params.show_label ? 1 + replay_count(params, duration) : 0) + i;
}

void create_output_folder(const fs::path& output) {
  // A bare file name has no folder to create.
  if (!output.has_parent_path()) return;
  std::error_code ec;
  fs::create_directories(output.parent_path(), ec);
  if (ec) {
    throw Error("Cannot create folder " + output.parent_path().string() + ": " + ec.message());
  }
}

}  // namespace

namespace {

// Interpolation stops at the window's last source frame, a few frames
// short of the window: the frames are numbered on the replay's grid, the
// last one is held so that the replay lasts as long as its slowed sound,
// and the count is cut to the window's.
std::string held_to_window(const TimeWindow& w) {
  // tpad adds as many copies of the last frame as the window has frames, which is enough however
  // few are lacking, and trim cuts the surplus. If 236 of 240 frames arrive, they are padded to
  // 476 and cut to 240.
  const std::string frames = format_int(replay_frames(w));
  return "settb=1/" + format_int(REPLAY_FPS) + ",setpts=N,tpad=stop_mode=clone:stop=" + frames +
         ",trim=end_frame=" + frames + ",setpts=N";
}

}  // namespace

// Makes the head of a replay chain: cut the source, interpolate, then keep the grid points from
// `from` up to but not including `to`. A missing bound means the window's own edge. Grid points
// count from the start of the source, not of the window, so at 120 frames a second `from` = 240 is
// second 2.
std::string _replay_slice_chain(const TimeWindow& w, std::optional<std::int64_t> from,
                                std::optional<std::int64_t> to) {
  double start = w.start;
  double end = w.end;
  // A slice reads some source before and after its own part so that interpolation has neighbouring
  // frames to work from. The reading range stays inside the window, as it does for a whole run.
  if (from) start = std::max(w.start, static_cast<double>(*from) / REPLAY_FPS - REPLAY_SLICE_LEAD_S);
  if (to) end = std::min(w.end, static_cast<double>(*to) / REPLAY_FPS + REPLAY_SLICE_TAIL_S);
  std::string chain = "[0:v]trim=start=" + format_float(start) + ":end=" + format_float(end) + "," +
                      kMinterpolate;
  // The extra frames are removed only after interpolation. end_pts is exclusive, so slices that
  // meet at a bound do not both keep its frame.
  if (from && to) {
    chain += ",trim=start_pts=" + format_int(*from) + ":end_pts=" + format_int(*to);
  } else if (from) {
    chain += ",trim=start_pts=" + format_int(*from);
  } else if (to) {
    chain += ",trim=end_pts=" + format_int(*to);
  }
  return chain;
}

// Returns the inner bounds between slices as grid points, one fewer than there are slices. A
// window too short for two slices of REPLAY_SLICE_MIN_S gives none, which render_replay takes as a
// single run. A window from 2 to 8 seconds in three slices is split at seconds 4 and 6, or 480 and
// 720 at 120 frames a second.
std::vector<std::int64_t> _replay_slice_bounds(const TimeWindow& w, int slices) {
  const double length = w.length();
  const int count = std::min(slices, static_cast<int>(std::floor(length / REPLAY_SLICE_MIN_S)));
  std::vector<std::int64_t> bounds;
  for (int j = 1; j < count; ++j)
    bounds.push_back(std::llround((w.start + length * j / count) * REPLAY_FPS));
  return bounds;
}

std::string _replay_video_chain(const TimeWindow& w) {
  return _replay_slice_chain(w) + "," + held_to_window(w);
}

std::string _build_scene_filter(const SceneParams& params, int width, [[maybe_unused]] int height,
                                double duration, int fps, bool has_audio) {
  // The replay's number is not needed here because every replay is cut from the source, input 0.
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
                     [&](std::size_t i, const TimeWindow& w) {
                       // The intermediate already holds just this window, so it is neither trimmed
                       // nor interpolated again, only held and counted.
                       return "[" +
                              format_int(static_cast<std::int64_t>(replay_input(params, duration, i))) +
                              ":v]" + held_to_window(w);
                     });
}

// Both choices are lossless, so the extra encoding step does not cost the replay any quality.
std::vector<std::string> _replay_codec_args(bool has_libx264) {
  if (has_libx264) return {"-c:v", "libx264", "-qp", "0", "-preset", "ultrafast"};
  return {"-c:v", "ffv1"};
}

std::vector<std::string> _replay_codec_args() {
  return _replay_codec_args(_ffmpeg_has_encoder("libx264"));
}

namespace {

// A replay command from its filter graph (ending in the label [v] of the
// frames to write), with the checksums of the frames labelled [c] written
// to `check` when there is one.
std::vector<std::string> replay_args(const fs::path& source, const fs::path& output,
                                     const std::string& graph,
                                     const std::vector<std::string>& hwaccel,
                                     const std::vector<std::string>& codec,
                                     const fs::path& check = {}) {
  std::vector<std::string> args = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "warning"};
  // Decoder options have to stand before the input they apply to.
  args.insert(args.end(), hwaccel.begin(), hwaccel.end());
  args.insert(args.end(),
              {"-i", _ffmpeg_file_arg(source), "-filter_complex", graph, "-map", "[v]", "-an"});
  // Options written before an output file belong to that output alone; the codec therefore does
  // not reach the checksum output added below.
  args.insert(args.end(), codec.begin(), codec.end());
  // Progress five times as often as by default: interpolation is slow per
  // frame, and a render should show it is moving at once.
  args.insert(args.end(), {"-stats_period", "0.1", "-progress", "pipe:1", _ffmpeg_file_arg(output)});
  // Passthrough keeps ffmpeg from repeating or dropping frames to reach a steady rate, which would
  // spoil the match between checksums and grid points.
  if (!check.empty())
    args.insert(args.end(), {"-map", "[c]", "-fps_mode", "passthrough", "-f", "framemd5",
                             _ffmpeg_file_arg(check)});
  return args;
}

// Grid point -> checksum of the frames listed in framemd5 text.
std::map<std::int64_t, std::string> frame_checksums(const std::string& framemd5) {
  std::map<std::int64_t, std::string> frames;
  // Until a time base line is read, timestamps count as grid points already.
  std::int64_t num = 1, den = REPLAY_FPS;
  std::istringstream lines(framemd5);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#tb 0:", 0) == 0) {
      // A time base that cannot be read gives an empty map, which _replay_seam_holds treats as a
      // seam that fails.
      if (std::sscanf(line.c_str(), "#tb 0: %lld/%lld", reinterpret_cast<long long*>(&num),
                      reinterpret_cast<long long*>(&den)) != 2 || num <= 0 || den <= 0)
        return {};
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, ',');) {
      const auto first = field.find_first_not_of(' ');
      fields.push_back(first == std::string::npos ? "" : field.substr(first));
    }
    // A framemd5 row holds stream, dts, pts, duration, size and checksum. Rows of another shape or
    // another stream are passed over.
    if (fields.size() != 6 || fields[0] != "0") continue;
    try {
      const long long pts = std::stoll(fields[2]);
      // Timestamps are converted to the replay's grid, so files with different time bases can be
      // compared. With a time base of 1/15360 and a grid of 120, pts 30720 is second 2 and grid
      // point 240.
      frames[std::llround(static_cast<double>(pts) * num * REPLAY_FPS / den)] = fields[5];
    } catch (const std::exception&) {
      return {};
    }
  }
  return frames;
}

}  // namespace

std::vector<std::string> _replay_render_args(const fs::path& source, const fs::path& output,
                                             const TimeWindow& window,
                                             const std::vector<std::string>& hwaccel,
                                             const std::vector<std::string>& codec) {
  // The frames are written as interpolation leaves them, timed from zero. Holding the last one to
  // fill the window is left to the assembly graph.
  return replay_args(source, output, _replay_slice_chain(window) + ",setpts=PTS-STARTPTS[v]",
                     hwaccel, codec);
}

// Builds one command per slice. Bounds 480 and 720 make three slices: the window's start up to
// 480, 480 up to 720, and 720 to the window's end. Slices with a successor also make
// REPLAY_SLICE_CHECK_FRAMES frames beyond their end, the same grid points the next slice starts
// with, so that the two can be compared.
std::vector<std::vector<std::string>> _replay_slice_args(
    const fs::path& source, const std::vector<fs::path>& slice_outputs,
    const std::vector<fs::path>& checks, const TimeWindow& window,
    const std::vector<std::int64_t>& bounds, const std::vector<std::string>& hwaccel,
    const std::vector<std::string>& codec) {
  if (slice_outputs.size() != bounds.size() + 1 || checks.size() != slice_outputs.size())
    throw InternalError("replay slices: one output and one check per slice");
  std::vector<std::vector<std::string>> all;
  for (std::size_t j = 0; j < slice_outputs.size(); ++j) {
    // The first slice has no lower bound and the last no upper one.
    const std::optional<std::int64_t> from =
        j > 0 ? std::optional<std::int64_t>(bounds[j - 1]) : std::nullopt;
    const std::optional<std::int64_t> to =
        j < bounds.size() ? std::optional<std::int64_t>(bounds[j]) : std::nullopt;
    // Every frame made is checked; only the slice's own are kept, timed
    // from 0 like a whole run's.
    const std::optional<std::int64_t> made =
        to ? std::optional<std::int64_t>(*to + REPLAY_SLICE_CHECK_FRAMES) : std::nullopt;
    // The frames are split into two branches. Only the one that is written gets trimmed and moved
    // to zero; the checksum branch keeps the source's timing, without which the grid points of two
    // slices would not match up.
    const std::string graph = _replay_slice_chain(window, from, made) + ",split[all][c];[all]" +
                              (to ? "trim=end_pts=" + format_int(*to) + "," : std::string()) +
                              "setpts=PTS-STARTPTS[v]";
    all.push_back(replay_args(source, slice_outputs[j], graph, hwaccel, codec, checks[j]));
  }
  return all;
}

// Compares the frames that both slices made from the bound onwards, where `before` is the checksum
// text of the earlier slice. A frame missing on either side counts as a difference, so an empty or
// unreadable text fails the seam.
bool _replay_seam_holds(const std::string& before, const std::string& after, std::int64_t bound) {
  const auto a = frame_checksums(before);
  const auto b = frame_checksums(after);
  for (std::int64_t t = bound; t < bound + REPLAY_SLICE_CHECK_FRAMES; ++t) {
    const auto x = a.find(t);
    const auto y = b.find(t);
    if (x == a.end() || y == b.end() || x->second != y->second) return false;
  }
  return true;
}

std::vector<std::string> _replay_join_args(const fs::path& list_file, const fs::path& output) {
  // Streams are copied, not encoded again. The concat reader refuses absolute paths in its list
  // unless -safe is 0.
  return {"ffmpeg", "-y", "-hide_banner", "-loglevel", "warning", "-f", "concat", "-safe", "0",
          "-i", _ffmpeg_file_arg(list_file), "-c", "copy", _ffmpeg_file_arg(output)};
}

int replay_frames(const TimeWindow& window) {
  // Part of a frame counts as a whole one: 1.501 seconds at 120 is 180.12 and gives 181. The small
  // subtraction stops a rounding error just above 240 from giving 241. A negative length gives 0.
  return static_cast<int>(std::ceil(std::max(0.0, window.length()) * REPLAY_FPS - 1e-9));
}

// Renders one replay's interpolated frames to `output` and returns how many slices it was made
// from, 1 for a single run. Slices run at the same time in separate ffmpeg processes, are checked
// at their seams and then joined. The progress callback can be called from the worker threads.
int render_replay(const fs::path& source, const fs::path& output, const TimeWindow& window,
                  const ProgressCallback& progress, const ProcessRegistry& registry, int slices) {
  create_output_folder(output);
  const auto hwaccel = _decode_hwaccel_args();
  const auto codec = _replay_codec_args();
  // Used when the window is not split, and again when a seam fails. In the second case progress
  // starts over.
  const auto whole_run = [&] {
    _run_with_progress(_replay_render_args(source, output, window, hwaccel, codec),
                       ProgressTarget{window.length(), replay_frames(window)}, progress, registry);
    return 1;
  };
  const std::vector<std::int64_t> bounds = _replay_slice_bounds(window, slices);
  if (bounds.empty()) return whole_run();

  const std::size_t count = bounds.size() + 1;
  std::vector<fs::path> parts;
  std::vector<fs::path> checks;
  // Holds the temporary files until the function ends, by return or exception, because the join
  // still reads the slices.
  std::vector<std::unique_ptr<RemoveOnExit>> cleanup;
  const auto temporary = [&](const std::string& suffix, const std::string& ext) {
    // Temporary files go beside the output. Slices take its extension too, from which ffmpeg picks
    // the container.
    const fs::path path =
        hidden_part_path(output.parent_path() / (output.stem().string() + suffix + ext));
    cleanup.push_back(std::make_unique<RemoveOnExit>(path));
    return path;
  };
  for (std::size_t j = 0; j < count; ++j) {
    parts.push_back(temporary(".slice" + std::to_string(j), output.extension().string()));
    checks.push_back(temporary(".slice" + std::to_string(j), ".framemd5"));
  }
  const auto commands = _replay_slice_args(source, parts, checks, window, bounds, hwaccel, codec);

  // Progress: the frames of every slice together.
  const std::int64_t first = std::llround(std::ceil(window.start * REPLAY_FPS));
  const std::int64_t last = first + replay_frames(window);
  std::vector<int> frames;
  for (std::size_t j = 0; j < count; ++j) {
    const std::int64_t from = j > 0 ? bounds[j - 1] : first;
    const std::int64_t to = j < bounds.size() ? bounds[j] : last;
    // At least one frame per slice keeps the total above zero for the division below.
    frames.push_back(static_cast<int>(std::max<std::int64_t>(1, to - from)));
  }
  std::mutex mutex;
  std::vector<double> done(count, 0.0);
  double total_frames = 0;
  for (int f : frames) total_frames += f;

  std::vector<std::exception_ptr> errors(count);
  {
    std::vector<std::thread> threads;
    for (std::size_t j = 0; j < count; ++j) {
      // j is captured by value because the loop changes it while the thread runs.
      threads.emplace_back([&, j] {
        try {
          _run_with_progress(
              commands[j], ProgressTarget{static_cast<double>(frames[j]) / REPLAY_FPS, frames[j]},
              [&](double f) {
                if (!progress) return;
                // The lock guards `done` and also keeps the calls to `progress` from overlapping.
                std::lock_guard lock(mutex);
                done[j] = f * frames[j];
                double sum = 0;
                for (double d : done) sum += d;
                // Slices are weighted by their frames: with 240 and 120 frames, half of the first
                // and the whole second give 240 of 360, or 0.67. The value stops at 0.99 because
                // the seam check and the join are still to come.
                progress(std::min(0.99, sum / total_frames));
              },
              registry);
        } catch (...) {
          // An exception that left a thread would end the program, so it is kept and thrown again
          // after the join.
          errors[j] = std::current_exception();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // By now no thread is running. If several slices failed, the error of the earliest one is
  // reported.
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);

  // A seam whose frames differ: the slice after it had not settled, and
  // only one run gives the replay's own frames.
  const auto read_check = [](const fs::path& file) {
    // A file that cannot be opened reads as empty text, which fails the seam and leads to a single
    // run.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  for (std::size_t j = 1; j < count; ++j)
    if (!_replay_seam_holds(read_check(checks[j - 1]), read_check(checks[j]), bounds[j - 1]))
      return whole_run();

  const fs::path list = temporary(".slices", ".txt");
  {
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    out << _concat_list_text(parts);
    // Closing before the test brings out write errors that show up only when the buffer is
    // flushed.
    out.close();
    if (!out) throw Error("Cannot write " + list.string());
  }
  // The options take a pointer to a registry that is not const, so a copy is passed, and it has to
  // live until run returns.
  ProcessRegistry hand_on = registry;
  RunOptions options;
  if (hand_on) options.registry = &hand_on;
  const RunResult joined = run(_replay_join_args(list, output), options);
  if (joined.status != 0) throw ToolError("Cannot join the replay's slices:\n" + joined.err);
  if (progress) progress(1.0);
  return static_cast<int>(count);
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
  // A null pointer selects the single command. An empty list is still an assembly, valid only for
  // a scene without replays. A wrong count would shift the input numbers that the graph refers to.
  if (replay_pieces && replay_pieces->size() != n) {
    throw InputError("A scene with " + std::to_string(n) + " replays needs " + std::to_string(n) +
                     " interpolated replays, got " + std::to_string(replay_pieces->size()));
  }
  if (params.show_label && replay_labels.size() != n) {
    throw InputError("A scene with " + std::to_string(n) + " replays needs " + std::to_string(n) +
                     " replay labels, got " + std::to_string(replay_labels.size()));
  }
  std::vector<std::string> args = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "warning"};
  // These options apply to the next input only, which is the source; labels and intermediates are
  // opened without them.
  args.insert(args.end(), hwaccel.begin(), hwaccel.end());
  args.insert(args.end(), {"-i", _ffmpeg_file_arg(source)});
  // The order of inputs is fixed by the numbers in the graph: source, scene label, replay labels,
  // intermediates. When labels are off their files are left out, and replay_input counts
  // accordingly.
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
  // faststart moves the file's index to the front, so playback can begin before the whole file has
  // been read. Progress goes to standard output, as in the replay commands.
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

// Returns the arguments with the graph replaced by a reference to `script`, together with the
// graph text that the caller must write there. Arguments without -filter_complex come back
// unchanged, with an empty text.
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
  // The full file name is used, extension included, so scene.mp4 and scene.mov in one folder do
  // not share a script.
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
    // The script has to be complete and closed before ffmpeg starts, since ffmpeg reads the graph
    // from it.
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
  // A missing or zero expected length becomes 1.0, so that progress is not measured against zero.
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
  // The frame target is rounded up as in replay_frames: 12.5 seconds at 60 frames a second make
  // 750.
  run_scene_command(args, output,
                    ProgressTarget{seconds, static_cast<int>(std::ceil(seconds * fps - 1e-9))},
                    progress, registry);
}

double expected_output_duration(const SceneParams& params, double duration) {
  if (params.pois.empty()) return std::max(0.0, params.x2 + params.y2);
  // The trimmed part counts once and each merged replay window twice, matching the half speed in
  // scene_graph. A point at 10 with 5 seconds before and 3 after gives 8; a replay window from 9
  // to 11 adds 4, for a total of 12.
  const double normal = std::max(0.0, trim_window(params, duration).length());
  double total = normal;
  for (const TimeWindow& w : replay_windows(params, duration)) total += 2.0 * w.length();
  return total;
}

}  // namespace skarvel
