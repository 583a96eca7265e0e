// Opening a game never opened before (100 tiny clips, empty probe cache, no
// .cache folder, no clips.json) in the editor window, with a lag probe (a
// 5 ms timer measuring its own lateness) on the GUI thread. Two ways, in
// alternating rounds of one run:
//   foreground: the session made on the GUI thread and the clip list filled
//               from it, as the window opened games before;
//   background: the window's open_game, which probes on a worker thread;
//               timed until the clip list holds every clip.
// Prints the longest GUI-thread stall (goal < 50 ms) and the open's wall
// time, median and worst over the rounds, and background / foreground.
// Thumbnails are left out (another benchmark measures them).
//   game_open_bench [rounds]   (default 3)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include "cliplist.h"
#include "editor_window.h"
#include "gui_bench_support.h"
#include "session.h"
#include "skarvel/probe.h"
#include "theme.h"

namespace fs = std::filesystem;
using skarvel::editor::EditorWindow;
using skarvel::editor::Session;
using namespace skarvel::bench;

namespace {

constexpr int CLIP_COUNT = 100;
const QString MANY_GAME = QStringLiteral("game_20260302_1000");
const QString SMALL_GAME = QStringLiteral("game_20260303_1000");

struct Round {
  double stall_ms;
  double wall_ms;
  double stall_at_ms;   // when the longest stall began, after the request
  double stall_cpu_ms;  // GUI-thread CPU time within it (near its length: busy)
  double gui_cpu_ms;    // GUI-thread CPU time over the whole open
  double own_cpu_ms;    // CPU time of every thread of this process over it
  double tool_cpu_ms;   // CPU time of the ffprobe runs it waited for
};

double rusage_ms(int who) {
  rusage u{};
  ::getrusage(who, &u);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Times `open` from its start until `done`, with the lag probe running.
template <class Open, class Done>
Round measure(Open open, Done done) {
  LagProbe probe;
  QElapsedTimer clock;
  double wall_ms = 0.0;
  const double gui0 = thread_cpu_ms(), own0 = rusage_ms(RUSAGE_SELF), tools0 = rusage_ms(RUSAGE_CHILDREN);
  double gui = 0.0, own = 0.0, tools = 0.0;
  probe.start();
  run_for(100);
  QTimer::singleShot(0, [&] {
    clock.start();
    open();
  });
  run_until(
      [&] {
        if (!clock.isValid() || !done()) return false;
        if (wall_ms == 0.0) {
          wall_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
          gui = thread_cpu_ms() - gui0;
          own = rusage_ms(RUSAGE_SELF) - own0;
          tools = rusage_ms(RUSAGE_CHILDREN) - tools0;
        }
        return true;
      },
      300'000);
  run_for(100);  // the probe's next tick ends the last stall
  const double stall = probe.stop_ms();
  return {stall, wall_ms, probe.worst_at_s() * 1e3 - 100.0, probe.worst_cpu_ms(), gui, own, tools};
}

struct Summary {
  double stall_median, stall_worst, wall_median, wall_worst;
};

Summary summarise(const char* what, const std::vector<Round>& rounds) {
  std::vector<double> stalls, walls;
  for (const Round& r : rounds) {
    stalls.push_back(r.stall_ms);
    walls.push_back(r.wall_ms);
  }
  const Summary s{median(stalls), *std::max_element(stalls.begin(), stalls.end()), median(walls),
                  *std::max_element(walls.begin(), walls.end())};
  std::printf("  %-11s longest GUI stall median %8.1f ms, worst %8.1f ms;  open median %7.1f ms, worst %7.1f ms\n",
              what, s.stall_median, s.stall_worst, s.wall_median, s.wall_worst);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("skarvel-game-open-bench-" + std::to_string(::getpid()));
  const fs::path lib = dir / "games";
  use_private_environment(dir);

  const fs::path seed = dir / "seed.mp4";
  const fs::path many = lib / MANY_GAME.toStdString();
  const fs::path small = lib / SMALL_GAME.toStdString();
  fs::create_directories(many);
  fs::create_directories(small);
  if (!make_clip(seed, "160x120", 3)) return 1;
  fs::copy_file(seed, small / "only.mp4");
  for (int i = 0; i < CLIP_COUNT; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "rally_%03d.mp4", i);
    fs::copy_file(seed, many / name);
  }

  QApplication app(argc, argv);
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString((dir / "config").string()));
  skarvel::editor::theme::apply(app);
  std::printf("cold open of %d clips in the editor window, %d cores (shared), platform %s, load average %s\n",
              CLIP_COUNT, QThread::idealThreadCount(), qPrintable(QGuiApplication::platformName()),
              load_average().c_str());
  std::fflush(stdout);

  int status = 0;
  {
    EditorWindow w(QString::fromStdString(lib.string()));
    w.clip_list()->set_thumbnailer([](const Session&, const std::string&, double) { return std::nullopt; });
    w.show();
    run_for(1000);  // the library page's covers

    // Another game open, and the big one as never opened.
    const auto make_cold = [&] {
      w.open_game(SMALL_GAME);
      run_until([&] { return !w.opening(); }, 60'000);
      skarvel::_clear_probe_cache();
      fs::remove_all(many / ".cache");
      fs::remove(many / "clips.json");
      run_for(300);
    };
    const auto listed = [&] { return w.clip_list()->count() == CLIP_COUNT; };

    std::vector<Round> foreground, background;
    const auto run_foreground = [&] {
      make_cold();
      std::shared_ptr<Session> session;
      foreground.push_back(measure(
          [&] {
            session = std::make_shared<Session>(many);
            const auto clips = session->clips();
            w.clip_list()->set_clips(session, clips, QString::fromStdString(clips.front().filename));
          },
          listed));
      session->close();
    };
    const auto run_background = [&] {
      make_cold();
      background.push_back(measure([&] { w.open_game(MANY_GAME); }, [&] {
        return w.session() && w.session()->game_id() == MANY_GAME.toStdString() && listed();
      }));
    };
    for (int i = 0; i < rounds; ++i) {
      // Alternating which goes first evens out a machine whose load drifts.
      if (i % 2 == 0) {
        run_foreground();
        run_background();
      } else {
        run_background();
        run_foreground();
      }
      const Round& f = foreground.back();
      const Round& b = background.back();
      std::printf("  round %d: foreground stall %7.1f ms, open %7.1f ms;  background stall %6.1f ms (at %.0f ms, GUI "
                  "CPU %.1f ms), open %7.1f ms\n",
                  i + 1, f.stall_ms, f.wall_ms, b.stall_ms, b.stall_at_ms, b.stall_cpu_ms, b.wall_ms);
      std::printf("           CPU over the open (GUI thread / process / ffprobe runs): foreground %.0f / %.0f / %.0f ms, "
                  "background %.0f / %.0f / %.0f ms\n",
                  f.gui_cpu_ms, f.own_cpu_ms, f.tool_cpu_ms, b.gui_cpu_ms, b.own_cpu_ms, b.tool_cpu_ms);
      std::fflush(stdout);
      if (b.wall_ms == 0.0) status = 1;
    }

    std::printf("\n%d rounds:\n", rounds);
    const Summary fore = summarise("foreground:", foreground);
    const Summary back = summarise("background:", background);
    std::printf("  background / foreground (medians): longest stall x%.3f, open time x%.2f; goal: stall < 50 ms\n",
                back.stall_median / std::max(1e-9, fore.stall_median),
                back.wall_median / std::max(1e-9, fore.wall_median));
    std::printf("load average now %s\n", load_average().c_str());
  }
  fs::remove_all(dir);
  return status;
}
