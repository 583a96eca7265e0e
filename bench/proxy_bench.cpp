// Time to make the preview copies of one game folder: the store's workers
// (what skarvel-proxy runs) against the CPU ffmpeg command run for each clip
// by hand, one after another. The two alternate for a few rounds and the
// median ratio is the figure: the machines are shared and their speed drifts.
//
//   proxy_bench [clips=10] [seconds=3] [width=1920] [height=1080] [rounds=3]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "skarvel/atomic_file.h"
#include "skarvel/platform/places.h"
#include "skarvel/process.h"
#include "skarvel/proxy.h"
#include "skarvel/proxy_command.h"
#include "skarvel/tools.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void must(const skarvel::RunResult& r, const std::string& what) {
  if (!r.ok()) {
    std::cerr << what << " failed: " << r.err << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int clips = argc > 1 ? std::atoi(argv[1]) : 10;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  const int width = argc > 3 ? std::atoi(argv[3]) : 1920;
  const int height = argc > 4 ? std::atoi(argv[4]) : 1080;
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;

  const fs::path root = fs::temp_directory_path() /
                        ("skarvel-proxy-bench-" + std::to_string(::getpid()));
  const fs::path game = root / "game";
  fs::create_directories(game);

  // One generated clip copied under every name: each copy is a separate
  // source of the same size, so each gets its own proxy.
  const fs::path first = game / "clip_00.mp4";
  std::ostringstream src;
  src << "testsrc2=size=" << width << "x" << height << ":rate=30:duration=" << seconds;
  must(skarvel::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", src.str(), "-f", "lavfi",
                     "-i", "sine=duration=" + std::to_string(seconds), "-c:v", "libx264",
                     "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac",
                     first.string()}),
       "generating the clip");
  std::vector<fs::path> sources = {first};
  for (int i = 1; i < clips; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "clip_%02d.mp4", i);
    sources.push_back(game / name);
    fs::copy_file(first, sources.back());
  }
  // The encoder choice is made once per process; keep it out of both timings.
  skarvel::_video_encoder_args();
  skarvel::_decode_hwaccel_args();

  const auto attempts = skarvel::_proxy_attempts(skarvel::_video_encoder_args(),
                                                 skarvel::_decode_hwaccel_args());
  const int copies = skarvel::_proxy_copies(attempts.front().name == "gpu",
                                            static_cast<unsigned>(skarvel::usable_cores()), skarvel::WORKERS);
  std::printf("%d clips of %dx%d, %.1f s each, %d processors; %s path, %d copies at once\n", clips,
              width, height, seconds, skarvel::usable_cores(),
              attempts.front().name.c_str(), copies);

  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    // By hand: the CPU command with copied audio, one clip after another.
    const fs::path by_hand = root / "by_hand";
    fs::remove_all(by_hand);
    fs::create_directories(by_hand);
    auto start = Clock::now();
    for (const fs::path& source : sources) {
      const auto commands = skarvel::_proxy_commands({}, {}, source, by_hand / source.filename());
      must(skarvel::run(commands.front()), "ffmpeg by hand");
    }
    const double sequential_s = seconds_since(start);

    // The command's body: a store with the default number of workers.
    fs::remove_all(game / skarvel::PROXY_DIR_NAME);
    std::ostringstream progress;
    std::ostringstream errors;
    start = Clock::now();
    const int status =
        skarvel::make_proxies_for_folders({game}, skarvel::WORKERS, progress, errors);
    const double store_s = seconds_since(start);
    if (status != 0) {
      std::cerr << "skarvel-proxy failed: " << progress.str() << errors.str() << "\n";
      return 1;
    }
    ratios.push_back(store_s / sequential_s);
    std::printf("round %d: by hand, sequential %7.2f s; skarvel-proxy %7.2f s; ratio %.2f\n", round,
                sequential_s, store_s, ratios.back());
    std::fflush(stdout);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio skarvel-proxy / by hand: %.2f\n", ratios[ratios.size() / 2]);
  fs::remove_all(root);
  return 0;
}
