// A reel of six 1280x720 clips with two POIs each, rendered through the
// reel job, against the same ffmpeg commands run directly: one after
// another (their sum) and two at a time in reel order (the job's schedule).
// The job should cost nothing on top of the two-at-a-time schedule.
//   reel_bench [clip-seconds]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "skarvel/cuts.h"
#include "skarvel/jobs.h"
#include "skarvel/probe.h"
#include "skarvel/process.h"
#include "skarvel/project.h"
#include "skarvel/render_jobs.h"
#include "skarvel/scene_render.h"
#include "skarvel/sidecar.h"
#include "skarvel/tools.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void must_run(const std::vector<std::string>& argv) {
  const auto r = skarvel::run(argv, {.merge_stderr = true});
  if (!r.ok()) {
    std::fprintf(stderr, "command failed: %s\n", r.out.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
  const int clips = 6;
  const fs::path dir = fs::temp_directory_path() / ("skarvel-reel-bench-" + std::to_string(::getpid()));
  const fs::path game = dir / "game";
  fs::create_directories(game);
  const std::string length = std::to_string(seconds);
  must_run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
            "testsrc2=size=1280x720:rate=30:duration=" + length, "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=" + length, "-c:v", "libx264",
            "-preset", "ultrafast", "-g", "30", "-c:a", "aac", "-shortest",
            (dir / "seed.mp4").string()});
  std::vector<std::string> names;
  for (int i = 0; i < clips; ++i) {
    names.push_back("clip_" + std::to_string(i + 1) + ".mp4");
    fs::copy_file(dir / "seed.mp4", game / names.back());
  }

  auto project = skarvel::open_project(game);
  project.store->update_defaults({{"x2", 1.0}, {"y2", 1.0}, {"x3", 0.5}, {"y3", 0.5},
                                  {"game_name", "Bench"}});
  for (const auto& name : names)
    project.store->update_clip(name, {{"pois", {seconds * 0.3, seconds * 0.7}}});

  std::printf("reel of %d clips, 1280x720, %.1f s each, two POIs, %u cores\n", clips, seconds,
              std::thread::hardware_concurrency());

  // 1. Through the reel job.
  auto start = Clock::now();
  const auto started = skarvel::start_reel_render(project);
  while (started.job->running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double job_s = since(start);
  const auto record = started.job->to_dict();
  if (record["status"] != "done") {
    std::fprintf(stderr, "reel failed: %s\n", record.dump().c_str());
    return 1;
  }

  // 2. The same commands, built by the same pure functions, run directly.
  const auto encoder = skarvel::_video_encoder_args();
  const auto hwaccel = skarvel::_decode_hwaccel_args();
  const fs::path direct = dir / "direct";
  fs::create_directories(direct);
  std::vector<std::vector<std::vector<std::string>>> per_scene;  // scene, then trim
  std::vector<fs::path> scene_outputs;
  for (int i = 0; i < clips; ++i) {
    const fs::path source = game / names[i];
    const auto info = skarvel::probe(source);
    const auto params =
        skarvel::_scene_params_for(*project.store, names[i], i + 1).normalized(info.duration);
    const std::string nn = skarvel::scene_number_text(i + 1);
    const fs::path labels = project.cache_dir / "labels";
    std::vector<fs::path> replay_labels;
    for (std::size_t r = 0; r < params.pois.size(); ++r)
      replay_labels.push_back(labels / ("label_" + nn + "_replay" +
                                        skarvel::scene_number_text(static_cast<int>(r) + 1) + ".png"));
    scene_outputs.push_back(direct / ("scene" + nn + ".mp4"));
    per_scene.push_back(
        {skarvel::_scene_render_args(source, scene_outputs.back(), params,
                                     labels / ("label_" + nn + ".png"), replay_labels, info, 60,
                                     hwaccel, encoder),
         skarvel::_render_trimmed_args(source, direct / ("trim" + nn + ".mp4"), params, info, 60,
                                       hwaccel, encoder)});
  }

  start = Clock::now();
  for (const auto& scene : per_scene)
    for (const auto& cmd : scene) must_run(cmd);
  skarvel::concat_scenes(scene_outputs, direct / "master.mp4");
  const double sum_s = since(start);

  start = Clock::now();
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < per_scene.size();)
      for (const auto& cmd : per_scene[i]) must_run(cmd);
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  skarvel::concat_scenes(scene_outputs, direct / "master.mp4");
  const double pair_s = since(start);

  std::printf("reel job               %8.2f s\n", job_s);
  std::printf("direct, one at a time  %8.2f s\n", sum_s);
  std::printf("direct, two at a time  %8.2f s\n", pair_s);
  std::printf("job / two at a time    %8.3f\n", job_s / pair_s);
  fs::remove_all(dir);
  return 0;
}
