// A reel of six clips with two POIs each, rendered through the reel job
// (replays on every core, pieces reused by content key), against the
// earlier schedule: each scene's single command and its trimmed clip, two
// scenes at a time in reel order, then the join. Then three rebuilds
// through the job: nothing changed, one clip's POI moved, the label
// template changed. All ratios come from this one run.
//   reel_bench [clip-seconds] [WxH]     (default 8, 320x240)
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
#include "skarvel/platform/places.h"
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
  const std::string size = argc > 2 ? argv[2] : "320x240";
  const int clips = 6;
  const fs::path dir = fs::temp_directory_path() / ("skarvel-reel-bench-" + std::to_string(::getpid()));
  const fs::path game = dir / "game";
  fs::create_directories(game);
  const std::string length = std::to_string(seconds);
  must_run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
            "testsrc2=size=" + size + ":rate=30:duration=" + length, "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=" + length, "-c:v", "libx264",
            "-preset", "ultrafast", "-g", "30", "-c:a", "aac", "-shortest",
            (dir / "seed.mp4").string()});
  std::vector<std::string> names;
  for (int i = 0; i < clips; ++i) {
    names.push_back("clip_" + std::to_string(i + 1) + ".mp4");
    fs::copy_file(dir / "seed.mp4", game / names.back());
  }

  auto project = skarvel::open_project(game);
  project.store->update_defaults({{"x2", 1.0}, {"y2", 1.0}, {"x3", 1.0}, {"y3", 1.0},
                                  {"game_name", "Bench"}});
  for (const auto& name : names)
    project.store->update_clip(name, {{"pois", {seconds * 0.3, seconds * 0.7}}});

  std::printf("reel of %d clips, %s, %.1f s each, two POIs with 2 s replays, %d cores\n", clips,
              size.c_str(), seconds, skarvel::usable_cores());
  // Choose the encoder and decoder outside the timed runs.
  const auto encoder = skarvel::_video_encoder_args();
  const auto hwaccel = skarvel::_decode_hwaccel_args();
  skarvel::_ffmpeg_version_line();

  // Builds the reel through the job; returns its wall time and prints its record.
  auto build = [&](const char* what) {
    const auto start = Clock::now();
    const auto started = skarvel::start_reel_render(project);
    while (started.job->running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double s = since(start);
    const auto record = started.job->to_dict();
    if (record["status"] != "done") {
      std::fprintf(stderr, "reel failed: %s\n", record.dump().c_str());
      std::exit(1);
    }
    std::printf("%-34s %8.2f s  (%d of %d scenes reused)\n", what, s,
                record["reused"].get<int>(), clips);
    return s;
  };

  // 1. Through the reel job, from nothing.
  const double job_s = build("reel job, full build");

  // 2. The earlier schedule: the single scene command and the trimmed
  // clip of each scene, built by the same pure functions, two scenes at a
  // time in reel order, then the join.
  const fs::path direct = dir / "direct";
  fs::create_directories(direct);
  std::vector<std::vector<std::vector<std::string>>> per_scene;  // scene, then trim
  std::vector<fs::path> scene_outputs;
  for (int i = 0; i < clips; ++i) {
    const fs::path source = game / names[i];
    const auto info = skarvel::probe(source);
    const auto params = skarvel::clip_scene_params(*project.store, names[i], info.duration, i + 1);
    const std::string nn = skarvel::scene_number_text(i + 1);
    const fs::path labels = project.cache_dir / "labels";
    std::vector<fs::path> replay_labels;
    for (std::size_t r = 0; r < skarvel::replay_windows(params, info.duration).size(); ++r)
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

  auto start = Clock::now();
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

  std::printf("%-34s %8.2f s\n", "earlier schedule (two at a time)", pair_s);

  // 3. Rebuilds through the job.
  const double same_s = build("rebuild, nothing changed");
  project.store->update_clip(names[2], {{"pois", {seconds * 0.3 + 0.25, seconds * 0.7}}});
  const double poi_s = build("rebuild, one clip's POI moved");
  project.store->update_defaults({{"label_template", "Rally {n}"}});
  const double label_s = build("rebuild, label template changed");

  std::printf("full build / earlier schedule      %8.3f  (goal <= 1)\n", job_s / pair_s);
  std::printf("nothing changed / full build       %8.3f  (goal <= 0.05)\n", same_s / job_s);
  std::printf("one POI moved / full build         %8.3f  (goal <= 0.30)\n", poi_s / job_s);
  std::printf("label template / full build        %8.3f  (goal <= 0.15)\n", label_s / job_s);
  fs::remove_all(dir);
  return 0;
}
