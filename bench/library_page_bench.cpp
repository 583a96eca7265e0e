// The library page over a library of generated games (one tiny clip each,
// game.json, clips.json with POIs): time until every card is shown, time
// until every cover has arrived, the GUI thread's longest stall while the
// page rescans (a 5 ms timer measuring its own lateness; goal under 50 ms),
// and the scans a hidden page runs (must be none).
//   library_page_bench [game-count]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "gui_bench_support.h"
#include "library_page.h"
#include "skarvel/atomic_file.h"
#include "skarvel/process.h"
#include "theme.h"

namespace fs = std::filesystem;
using skarvel::editor::LibraryPage;

using namespace skarvel::bench;

namespace {



std::string page_first_id(LibraryPage& page) {
  const auto* grid = page.findChild<QAbstractItemView*>(QStringLiteral("LibraryGrid"));
  return grid->model()->index(0, 0).data(skarvel::editor::ROLE_GAME).value<skarvel::GameRecord>().id;
}

void write(const fs::path& path, const std::string& text) { skarvel::write_file_atomic(path, text); }

void make_game(const fs::path& lib, const fs::path& seed, int i) {
  char name[64];
  std::snprintf(name, sizeof name, "game_2026%02d%02d_%02d%02d", 1 + i % 12, 1 + i % 28, 8 + i % 12,
                i % 60);
  const fs::path game = lib / (std::string(name) + "_" + std::to_string(i));
  fs::create_directories(game);
  fs::copy_file(seed, game / "rally_180502.mp4");
  write(game / "game.json", R"({"game": {"title": "Game )" + std::to_string(i) +
                                R"(", "team": "Home Gym", "opponent": "Team )" + std::to_string(i) +
                                R"(", "venue": "Hall )" + std::to_string(i % 7) + R"("}})");
  write(game / "clips.json",
        R"({"version": 1, "defaults": {"game_name": "Game"}, "clips": [{"filename": "rally_180502.mp4", "order": 1, "enabled": true, "pois": [1.25, 2.5]}, {"filename": "gone.mp4", "order": 2, "pois": [0.5]}]})");
}

// Every figure of one page's life; true when the hidden page did not scan.
bool measure(const fs::path& lib, const fs::path& seed, int count) {
  QElapsedTimer clock;
  clock.start();
  LibraryPage page(lib);
  int covers = 0;
  QObject::connect(&page, &LibraryPage::cover_arrived, [&covers] { ++covers; });
  const double built_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  page.resize(1440, 860);
  page.show();
  QCoreApplication::processEvents();
  (void)page.grab();  // the first full paint of the visible cards
  const double shown_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  std::printf("cards: constructed (scan + %d cards) %8.1f ms, shown and painted %8.1f ms\n", count,
              built_ms, shown_ms);

  LagProbe probe;
  probe.start();
  const bool all = run_until([&] { return covers >= count; }, 600'000);
  const double covers_s = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  const double cover_lag = probe.stop_ms();
  std::printf("covers: %d of %d arrived after %.2f s (GUI stall while they arrived: %.1f ms)%s\n",
              covers, count, covers_s, cover_lag, all ? "" : "  INCOMPLETE");

  // Ten rescans of each kind under the lag probe.
  auto timed_rescans = [&](const char* what, auto change) {
    std::vector<double> wall;
    std::vector<double> cpu;
    probe.start();
    for (int i = 0; i < 10; ++i) {
      change(i);
      QElapsedTimer one;
      one.start();
      const double cpu_before = thread_cpu_ms();
      page.rescan();
      cpu.push_back(thread_cpu_ms() - cpu_before);
      wall.push_back(static_cast<double>(one.nsecsElapsed()) / 1e6);
      run_for(60);
    }
    const double lag = probe.stop_ms();
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("rescan %-13s median %5.1f ms (CPU %5.1f), max %5.1f ms (CPU %5.1f); "
                "longest GUI stall %6.1f ms (goal < 50)\n",
                what, wall[wall.size() / 2], cpu[cpu.size() / 2], wall.back(), cpu.back(), lag);
  };
  timed_rescans("unchanged:", [](int) {});
  // A title changes (a key field): every card is rebuilt, no cover is due.
  timed_rescans("with rebuild:", [&](int i) {
    write(lib / page_first_id(page) / "game.json",
          R"({"game": {"title": "Renamed )" + std::to_string(i) + R"("}})");
  });
  // A new game each time: a rebuild and one new cover (an ffmpeg run) each.
  timed_rescans("new game:", [&](int i) { make_game(lib, seed, count + i); });
  covers = 0;
  run_until([&] { return covers >= 10; }, 60'000);

  // Hidden: folder changes and more than one rescan interval pass without
  // a scan; showing the page catches up once.
  page.hide();
  const int before = page.scans();
  make_game(lib, seed, count + 100);
  run_for(skarvel::editor::RESCAN_MS + 1000);
  const int hidden = page.scans() - before;
  page.show();
  QCoreApplication::processEvents();
  std::printf("load average now %s\n", load_average().c_str());
  std::printf("hidden page: %d scans in %.1f s with a new game folder; %d scan on showing again\n", hidden,
              (skarvel::editor::RESCAN_MS + 1000) / 1000.0, page.scans() - before - hidden);

  return hidden == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  const fs::path dir = fs::temp_directory_path() / ("skarvel-library-bench-" + std::to_string(::getpid()));
  const fs::path lib = dir / "games";
  fs::create_directories(lib);
  // A fresh per-user cache, so every cover is made during the run.
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  const fs::path seed = dir / "seed.mp4";
  const auto made = skarvel::run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                  "testsrc2=size=160x120:rate=30:duration=3", "-c:v", "libx264",
                                  "-preset", "ultrafast", seed.string()},
                                 {.merge_stderr = true});
  if (!made.ok()) {
    std::fprintf(stderr, "cannot make the seed clip: %s\n", made.out.c_str());
    return 1;
  }
  for (int i = 0; i < count; ++i) make_game(lib, seed, i);

  QApplication app(argc, argv);
  skarvel::editor::theme::apply(app);
  std::printf("library page over %d games, %d cores, platform %s, load average %s\n", count,
              QThread::idealThreadCount(), qPrintable(QGuiApplication::platformName()),
              load_average().c_str());

  // The page is gone (its running cover jobs finished) before the folder.
  const bool ok = measure(lib, seed, count);
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
