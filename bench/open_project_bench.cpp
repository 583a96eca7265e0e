// Opening a game of 100 tiny clips: the first open probes every clip in
// parallel; a second open in the same process, and an open in a new process
// (which reads the probe results the game keeps in .cache), must run no
// ffprobe at all.
//   open_project_bench [clip-count]
//   open_project_bench --open GAME_DIR     (the new process: one timed open)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "skarvel/errors.h"
#include "skarvel/platform/places.h"
#include "skarvel/probe.h"
#include "skarvel/process.h"
#include "skarvel/project.h"

namespace fs = std::filesystem;

namespace {

void timed_open(const char* what, const fs::path& game) {
  const auto runs_before = skarvel::probe_run_count();
  const auto start = std::chrono::steady_clock::now();
  const auto project = skarvel::open_project(game);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-12s %3zu clips  %8.3f s  %4llu ffprobe runs\n", what, project.clips.size(), seconds,
              static_cast<unsigned long long>(skarvel::probe_run_count() - runs_before));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--open") {
    timed_open("new process", argv[2]);
    return 0;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 100;
  const fs::path dir = fs::temp_directory_path() / ("skarvel-open-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path seed = dir / "seed.mp4";
  const auto made = skarvel::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                  "testsrc2=size=160x120:rate=30:duration=3", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset",
                                  "ultrafast", "-c:a", "aac", "-shortest", seed.string()},
                                 {.merge_stderr = true});
  if (!made.ok()) {
    std::fprintf(stderr, "cannot make the seed clip: %s\n", made.out.c_str());
    return 1;
  }
  const fs::path game = dir / "game_20260919_1800";
  fs::create_directories(game);
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "home_team_%06d.mp4", 180000 + i);
    fs::copy_file(seed, game / name);
  }

  std::printf("open_project on %d clips, %d cores\n", count, skarvel::usable_cores());
  timed_open("first open", game);
  timed_open("second open", game);
  // The same program in a new process: nothing cached in memory.
  const auto again = skarvel::run({"/proc/self/exe", "--open", game.string()});
  std::fputs(again.ok() ? again.out.c_str() : again.err.c_str(), stdout);
  fs::remove_all(dir);
  return 0;
}
