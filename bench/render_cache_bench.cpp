// What keeping renders costs: the checks a rebuild with nothing changed
// makes of every kept piece (size and a decode of its end), against a full
// build of the same reel; and the disk the cache takes after a reel and a
// series of previews, against the sources' size. Then the lossless codecs
// an interpolated replay could be kept in, by size and time.
//   render_cache_bench [scenes] [clip-seconds] [WxH] [previews]
//   (default 40 scenes, 4 s, 320x240, 10 previews)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "skarvel/jobs.h"
#include "skarvel/platform/places.h"
#include "skarvel/process.h"
#include "skarvel/project.h"
#include "skarvel/render_jobs.h"
#include "skarvel/render_pieces.h"
#include "skarvel/sidecar.h"
#include "skarvel/tools.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the whole process with status 1 on failure, so a later step can count on the output file
// being there. With stderr merged into `out`, the printed text includes ffmpeg's own message.
void must_run(const std::vector<std::string>& argv) {
  const auto r = skarvel::run(argv, {.merge_stderr = true});
  if (!r.ok()) {
    std::fprintf(stderr, "command failed: %s\n", r.out.c_str());
    std::exit(1);
  }
}

// Blocks until the job stops running and returns its final record, from which main reads "reused".
// The job is polled every 20 ms, so a time taken around this call can run over by about one
// interval, which counts for more in a short rebuild than in a full build.
nlohmann::ordered_json wait(const skarvel::StartResult& started) {
  while (started.job->running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto record = started.job->to_dict();
  if (record["status"] != "done") {
    std::fprintf(stderr, "render failed: %s\n", record.dump().c_str());
    std::exit(1);
  }
  return record;
}

// Decimal megabytes: 2,500,000 bytes gives 2.5.
double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  const int scenes = argc > 1 ? std::atoi(argv[1]) : 40;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 4.0;
  const std::string size = argc > 3 ? argv[3] : "320x240";
  const int previews = argc > 4 ? std::atoi(argv[4]) : 10;
  const fs::path dir =
      fs::temp_directory_path() / ("skarvel-cache-bench-" + std::to_string(::getpid()));
  const fs::path game = dir / "game";
  fs::create_directories(game);
  const std::string length = std::to_string(seconds);
  skarvel::set_render_cache_budget(0);  // measure what the cache would hold unbounded

  // Total size of the generated clips, the divisor of both cache ratios below.
  std::uint64_t sources = 0;
  std::vector<std::string> names;
  for (int i = 0; i < scenes; ++i) {
    // The hue turns 9 degrees per clip, so the default 40 clips run from 0 to 351 without
    // repeating, while the tone climbs from 300 Hz to 573 Hz.
    names.push_back("clip_" + std::to_string(i + 1) + ".mp4");
    // Each clip its own picture, so no two keys meet.
    must_run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
              "testsrc2=size=" + size + ":rate=30:duration=" + length, "-f", "lavfi", "-i",
              "sine=frequency=" + std::to_string(300 + 7 * i) + ":sample_rate=48000:duration=" + length,
              "-vf", "hue=h=" + std::to_string(9 * i), "-c:v", "libx264", "-preset", "ultrafast",
              "-g", "30", "-c:a", "aac", "-shortest", (game / names.back()).string()});
    sources += fs::file_size(game / names.back());
  }
  auto project = skarvel::open_project(game);
  project.store->update_defaults({{"x2", 1.0}, {"y2", 1.0}, {"x3", 0.5}, {"y3", 0.5},
                                  {"game_name", "Bench"}, {"output_fps", 30}});
  // The POI sits at the middle of the clip: 2.0 s into a 4 s one.
  for (const auto& name : names)
    project.store->update_clip(name, {{"pois", {seconds * 0.5}}});
  // The results are dropped on purpose: these calls get the encoder and decoder choice over with
  // before the first timer starts.
  skarvel::_video_encoder_args();
  skarvel::_decode_hwaccel_args();

  std::printf("reel of %d clips, %s, %.1f s each, one POI with a 1 s replay, %d cores\n", scenes,
              size.c_str(), seconds, skarvel::usable_cores());
  auto start = Clock::now();
  wait(skarvel::start_reel_render(project));
  const double full_s = since(start);
  start = Clock::now();
  // Nothing in the project may change between the two builds, or this one would also time new
  // rendering. Its record is kept for the count of reused scenes.
  const auto again = wait(skarvel::start_reel_render(project));
  const double rebuild_s = since(start);
  std::printf("%-44s %8.2f s\n", "full build", full_s);
  std::printf("%-44s %8.2f s  (%d scenes reused)  ratio %.4f\n", "rebuild, nothing changed (checks)",
              rebuild_s, again["reused"].get<int>(), rebuild_s / full_s);

  // Only the "scenes" folder of the cache is measured. A ratio of 1.50 means it holds half as many
  // bytes again as the sources.
  const skarvel::PieceStore store(project.cache_dir);
  const fs::path scene_dir = project.cache_dir / "scenes";
  std::printf("%-44s %8.1f MB (sources %.1f MB, ratio %.2f)\n", "cache after the reel",
              mb(store.disk_usage(scene_dir)), mb(sources),
              static_cast<double>(store.disk_usage(scene_dir)) / static_cast<double>(sources));
  // Previews run one at a time. With 40 clips and 10 previews, p picks clip_2 to clip_11; a larger
  // count wraps round to clip_1 through the modulo. The number in the label differs on each pass,
  // so a clip that comes up again still gets a new label.
  for (int p = 1; p <= previews; ++p) {
    project.store->update_clip(names[static_cast<std::size_t>(p) % names.size()],
                               {{"label_override", "Take " + std::to_string(p)}});
    wait(skarvel::start_scene_render(project, names[static_cast<std::size_t>(p) % names.size()]));
  }
  // A running total: the reel's pieces plus whatever the previews added.
  std::printf("%-44s %8.1f MB (ratio %.2f to the sources)\n",
              ("cache after " + std::to_string(previews) + " previews").c_str(),
              mb(store.disk_usage(scene_dir)),
              static_cast<double>(store.disk_usage(scene_dir)) / static_cast<double>(sources));
  skarvel::set_render_cache_budget(skarvel::DEFAULT_RENDER_CACHE_BUDGET);

  // Lossless codecs for a replay: the same 1 s window interpolated to
  // 120 fps once, then written by each.
  const fs::path raw = dir / "replay.nut";
  // Interpolating once into raw video keeps that slow step out of the codec timings and gives each
  // codec identical input. The trim takes the second from 1 to 2, so the clip must last at least 2
  // s to fill it; its 30 frames become about 120.
  must_run({"ffmpeg", "-y", "-v", "error", "-i", (game / names[0]).string(), "-filter_complex",
            "[0:v]trim=start=1:end=2,setpts=PTS-STARTPTS,minterpolate=fps=120:mi_mode=mci:"
            "mc_mode=aobmc:me_mode=bidir:vsbmc=1[v]",
            "-map", "[v]", "-c:v", "rawvideo", raw.string()});
  // Each entry is a printed name and its encoder options. At qp 0 the x264 preset trades time
  // against size, not picture quality.
  const std::vector<std::pair<std::string, std::vector<std::string>>> codecs = {
      {"x264 qp 0 ultrafast (today)", {"-c:v", "libx264", "-qp", "0", "-preset", "ultrafast"}},
      {"x264 qp 0 veryfast", {"-c:v", "libx264", "-qp", "0", "-preset", "veryfast"}},
      {"x264 qp 0 medium", {"-c:v", "libx264", "-qp", "0", "-preset", "medium"}},
      {"ffv1", {"-c:v", "ffv1"}},
      {"utvideo", {"-c:v", "utvideo"}},
  };
  for (const auto& [name, args] : codecs) {
    // One path serves each codec in turn; `-y` lets the next overwrite it, so its size must be
    // read within the same pass.
    const fs::path out = dir / "codec.mkv";
    std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error", "-i", raw.string()};
    // ffmpeg applies options to the next file named, so these must stand between the input and the
    // output path.
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    start = Clock::now();
    // Not must_run: an ffmpeg built without one of these encoders should cost one "unavailable"
    // line, not the rest of the table.
    const auto r = skarvel::run(argv, {.merge_stderr = true});
    const double s = since(start);
    if (!r.ok()) {
      std::printf("%-44s unavailable\n", name.c_str());
      continue;
    }
    // The null output discards the decoded frames, so this times reading back and decoding, plus
    // starting ffmpeg.
    start = Clock::now();
    must_run({"ffmpeg", "-v", "error", "-i", out.string(), "-f", "null", "-"});
    std::printf("%-44s %8.1f KB  write %.2f s  read %.2f s\n", name.c_str(),
                static_cast<double>(fs::file_size(out)) / 1e3, s, since(start));
  }
  fs::remove_all(dir);
  return 0;
}
