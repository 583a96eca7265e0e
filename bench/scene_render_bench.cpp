// Renders one scene of a generated 1280x720, 20 s clip with two POIs through
// render_scene (progress runner), then runs the very same ffmpeg command
// directly, and prints both wall times: the runner should cost nothing
// measurable on top of ffmpeg itself.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "skarvel/errors.h"
#include "skarvel/label_png.h"
#include "skarvel/probe.h"
#include "skarvel/process.h"
#include "skarvel/scene_render.h"
#include "skarvel/tools.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

fs::path make_clip(const fs::path& dir) {
  const fs::path clip = dir / "bench_720p.mp4";
  const skarvel::RunResult r = skarvel::run(
      {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
       "testsrc2=size=1280x720:rate=30:duration=20", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=20", "-c:v", "libx264", "-preset",
       "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
       clip.string()});
  if (!r.ok()) throw skarvel::ToolError("cannot generate the bench clip: " + r.err);
  return clip;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("skarvel-scene-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int rc = 0;
  try {
    const fs::path clip = make_clip(dir);
    const skarvel::ClipInfo info = skarvel::probe(clip);

    skarvel::SceneParams params;
    params.pois = {6.0, 14.0};
    params.x2 = 3.0;
    params.y2 = 3.0;
    params.x3 = 1.0;
    params.y3 = 1.0;
    params.slow_mo = true;
    params.show_label = true;
    params.label = "Scene 1";
    params = params.normalized(info.duration);

    const fs::path scene_label = dir / "label_01.png";
    const std::vector<fs::path> replay_labels = {dir / "label_01_replay01.png",
                                                 dir / "label_01_replay02.png"};
    skarvel::make_label_png("Scene 1", scene_label, info.width);
    skarvel::make_label_png("Scene 1 replay 1", replay_labels[0], info.width);
    skarvel::make_label_png("Scene 1 replay 2", replay_labels[1], info.width);

    // Choose the encoder and decoder outside the timed runs.
    const auto hwaccel = skarvel::_decode_hwaccel_args();
    const auto encoder = skarvel::_video_encoder_args();
    const double expected = skarvel::expected_output_duration(params, info.duration);

    int updates = 0;
    auto start = Clock::now();
    skarvel::render_scene(clip, dir / "scene_runner.mp4", params, scene_label, replay_labels, info,
                          60, [&](double) { ++updates; }, expected);
    const double runner_s = seconds_since(start);

    const auto argv = skarvel::_scene_render_args(clip, dir / "scene_direct.mp4", params,
                                                  scene_label, replay_labels, info, 60, hwaccel,
                                                  encoder);
    start = Clock::now();
    const skarvel::RunResult direct = skarvel::run(argv);
    const double direct_s = seconds_since(start);
    if (!direct.ok()) throw skarvel::ToolError("direct ffmpeg run failed: " + direct.err);

    const double out_s = skarvel::probe(dir / "scene_runner.mp4").duration;
    std::printf("scene: 1280x720 source, 20 s, POIs 6.0 and 14.0, 2 s replays, encoder %s\n",
                encoder.size() > 1 ? encoder[1].c_str() : "?");
    std::printf("expected output %.3f s, rendered %.3f s, %d progress updates\n", expected, out_s,
                updates);
    std::printf("render_scene (progress runner): %.2f s\n", runner_s);
    std::printf("same argv via run():            %.2f s\n", direct_s);
    std::printf("ratio runner/direct:            %.3f\n", runner_s / direct_s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scene_render_bench: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
