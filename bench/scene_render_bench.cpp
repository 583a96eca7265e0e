// One scene of a generated clip with two POIs, made three ways:
//  - the single command through render_scene (progress runner),
//  - the very same command run directly (the runner should cost nothing),
//  - in two stages: both replays interpolated at once into lossless
//    intermediates, then the scene assembled from them (the way renders
//    make scenes now), with its frames compared against the single command.
// Also times each stage and the plain trimmed clip alone, the task lengths
// a reel's schedule is made of.
//   scene_render_bench [WxH] [clip-seconds]     (default 320x240, 20)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "skarvel/cuts.h"
#include "skarvel/errors.h"
#include "skarvel/label_png.h"
#include "skarvel/platform/places.h"
#include "skarvel/probe.h"
#include "skarvel/process.h"
#include "skarvel/scene_render.h"
#include "skarvel/tools.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Clock is steady_clock, so a change of the system time during a run cannot distort a measured
// duration.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds the source from ffmpeg's synthetic test picture and tone, so no input file is needed. At
// 30 frames per second, "-g 30" allows at most 30 frames between keyframes, one second of video. A
// failed run throws ToolError, which main turns into exit status 1.
fs::path make_clip(const fs::path& dir, const std::string& size, const std::string& length) {
  const fs::path clip = dir / "bench.mp4";
  const skarvel::RunResult r = skarvel::run(
      {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
       "testsrc2=size=" + size + ":rate=30:duration=" + length, "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=" + length, "-c:v", "libx264", "-preset",
       "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
       clip.string()});
  if (!r.ok()) throw skarvel::ToolError("cannot generate the bench clip: " + r.err);
  return clip;
}

// Hashes the decoded frames, not the file's bytes, so container differences do not matter. With no
// -map, ffmpeg picks its default streams, so sound counts as well as picture, and each output line
// also carries the frame's timestamps: equal text means equal content and equal timing.
std::string framemd5(const fs::path& media) {
  return skarvel::run({"ffmpeg", "-v", "error", "-i", media.string(), "-f", "framemd5", "-"}).out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string size = argc > 1 ? argv[1] : "320x240";
  const double length = argc > 2 ? std::atof(argv[2]) : 20.0;
  // The process id in the name keeps runs going on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("skarvel-scene-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int rc = 0;
  try {
    const fs::path clip = make_clip(dir, size, std::to_string(length));
    const skarvel::ClipInfo info = skarvel::probe(clip);

    skarvel::SceneParams params;
    // Placed as fractions so they scale with the clip: the default 20 s gives POIs at 6 s and 14
    // s.
    params.pois = {length * 0.3, length * 0.7};
    params.x2 = 3.0;
    params.y2 = 3.0;
    params.x3 = 1.0;
    params.y3 = 1.0;
    params.slow_mo = true;
    params.show_label = true;
    params.label = "Scene 1";
    // Normalised against the probed duration, not the requested length, since the encoded clip can
    // differ slightly. Every render below uses this same params value, which keeps their outputs
    // comparable.
    params = params.normalized(info.duration);

    const fs::path scene_label = dir / "label_01.png";
    // One label per POI, in the order of params.pois.
    const std::vector<fs::path> replay_labels = {dir / "label_01_replay01.png",
                                                 dir / "label_01_replay02.png"};
    skarvel::make_label_png("Scene 1", scene_label, info.width);
    skarvel::make_label_png("Scene 1 replay 1", replay_labels[0], info.width);
    skarvel::make_label_png("Scene 1 replay 2", replay_labels[1], info.width);

    // Choose the encoder and decoder outside the timed runs.
    const auto hwaccel = skarvel::_decode_hwaccel_args();
    const auto encoder = skarvel::_video_encoder_args();
    // Handed to render_scene along with the progress callback, and printed later beside the probed
    // length of the result.
    const double expected = skarvel::expected_output_duration(params, info.duration);

    int updates = 0;
    auto start = Clock::now();
    skarvel::render_scene(clip, dir / "scene_runner.mp4", params, scene_label, replay_labels, info,
                          60, [&](double) { ++updates; }, expected);
    const double runner_s = seconds_since(start);

    // The argument list is built before the clock restarts, so direct_s covers only the run
    // itself.
    const auto args = skarvel::_scene_render_args(clip, dir / "scene_direct.mp4", params,
                                                  scene_label, replay_labels, info, 60, hwaccel,
                                                  encoder);
    start = Clock::now();
    const skarvel::RunResult direct = skarvel::run(args);
    const double direct_s = seconds_since(start);
    if (!direct.ok()) throw skarvel::ToolError("direct ffmpeg run failed: " + direct.err);

    // Two stages: the replays at once, one thread (and ffmpeg) each.
    std::vector<fs::path> pieces = {dir / "replay1.mkv", dir / "replay2.mkv"};
    // Sized before the threads start, so each one writes its own element and no lock is needed.
    std::vector<double> replay_s(2);
    start = Clock::now();
    {
      std::vector<std::thread> replays;
      for (std::size_t i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while threads run. The rest
        // is captured by reference and outlives the threads, which are joined below.
        replays.emplace_back([&, i] {
          const auto t = Clock::now();
          skarvel::render_replay(clip, pieces[i], params.slow_window(params.pois[i], info.duration));
          replay_s[i] = seconds_since(t);
        });
      }
      // Both intermediates must be complete before assembly reads them, and replay_s may be read
      // only after the joins.
      for (auto& t : replays) t.join();
    }
    const double interpolate_s = seconds_since(start);
    // A separate start point: `start` stays at the beginning of the replays, so split_s covers
    // both stages.
    const auto assemble_start = Clock::now();
    skarvel::assemble_scene(clip, dir / "scene_split.mp4", params, scene_label, replay_labels,
                            pieces, info, 60);
    const double assemble_s = seconds_since(assemble_start);
    const double split_s = seconds_since(start);

    start = Clock::now();
    skarvel::render_trimmed(clip, dir / "trimmed.mp4", params, info, 60);
    const double trimmed_s = seconds_since(start);

    const bool same = framemd5(dir / "scene_split.mp4") == framemd5(dir / "scene_runner.mp4");
    const double out_s = skarvel::probe(dir / "scene_runner.mp4").duration;
    std::printf("scene: %s source, %.0f s, POIs %.1f and %.1f, 2 s replays, encoder %s, %d cores\n",
                size.c_str(), length, params.pois[0], params.pois[1],
                encoder.size() > 1 ? encoder[1].c_str() : "?", skarvel::usable_cores());
    std::printf("expected output %.3f s, rendered %.3f s, %d progress updates\n", expected, out_s,
                updates);
    std::printf("single command, render_scene:   %.2f s\n", runner_s);
    std::printf("same argv via run():            %.2f s\n", direct_s);
    std::printf("ratio runner/direct:            %.3f\n", runner_s / direct_s);
    std::printf("two stages: replays at once     %.2f s (each %.2f s, %.2f s)\n", interpolate_s,
                replay_s[0], replay_s[1]);
    std::printf("            assembly            %.2f s\n", assemble_s);
    std::printf("            total               %.2f s\n", split_s);
    // Below 1 means the two stages were faster: 6 s against 10 s prints 0.600.
    std::printf("ratio two stages/single:        %.3f\n", split_s / runner_s);
    std::printf("same frames (framemd5):         %s\n", same ? "yes" : "NO");
    std::printf("plain trimmed clip:             %.2f s\n", trimmed_s);
    // Only differing frames or an exception fail the run; slow timings do not.
    if (!same) rc = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scene_render_bench: %s\n", e.what());
    rc = 1;
  }
  // The error_code overload reports a failed deletion without throwing, so cleanup cannot replace
  // the result in rc. It runs after success and after a caught error alike.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
