// The editor window's speed where a user feels it:
//  1. selecting a clip until its first frame is on the video sink, played
//     from the 720p preview copy and from a 1080p original (Full quality);
//  2. the GUI thread's longest stall (a 5 ms timer measuring its own
//     lateness) while a 100-clip game's thumbnails load and the clip list
//     scrolls step by step; goal under 50 ms;
//  3. opening that 100-clip game, cold (first open of the process, empty
//     probe cache, no .cache folder) and warm (after another game).
// Prints figures only. Widgets run offscreen unless QT_QPA_PLATFORM says
// otherwise; if the media backend shows no frame there, run it under
// `xvfb-run -a` for figure 1.
//   editor_bench [selections]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGraphicsVideoItem>
#include <QMediaPlayer>
#include <QScrollBar>
#include <QSettings>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include "cliplist.h"
#include "editor_window.h"
#include "gui_bench_support.h"
#include "skarvel/probe.h"
#include "theme.h"
#include "video_view.h"

namespace fs = std::filesystem;
using skarvel::editor::ClipList;
using skarvel::editor::EditorWindow;

using namespace skarvel::bench;

namespace {

constexpr int CLIP_COUNT = 100;
const QString BIG_GAME = QStringLiteral("game_20260301_1000");
const QString MANY_GAME = QStringLiteral("game_20260302_1000");



// Opens a game and runs the event loop until the open has ended.
void open_and_wait(EditorWindow& w, const QString& id) {
  w.open_game(id);
  run_until([&] { return !w.opening(); }, 120'000);
}

// Wall time of one open_game until the game is open, with the GUI thread's
// CPU time beside it.
struct OpenTime {
  double wall_ms;
  double cpu_ms;
};

OpenTime timed_open(EditorWindow& w, const QString& id) {
  QElapsedTimer clock;
  clock.start();
  const double cpu = thread_cpu_ms();
  open_and_wait(w, id);
  return {static_cast<double>(clock.nsecsElapsed()) / 1e6, thread_cpu_ms() - cpu};
}

int thumbs_shown(const ClipList& list) {
  int n = 0;
  for (int row = 0; row < list.count(); ++row) {
    if (list.item(row)->data(ClipList::ROLE_THUMB).isValid()) ++n;
  }
  return n;
}

// Figure 1: times from select_clip to the first frame of `size` on the
// window's video sink, one per selection; a small clip is selected (and
// shown) between two selections so each one loads the big clip afresh.
// Empty when no frame arrived.
std::vector<double> selection_times(EditorWindow& w, const QString& big, QSize size, const QString& small,
                                    int selections) {
  QVideoSink* sink = w.video_view()->video_item()->videoSink();
  QSize wanted;
  QElapsedTimer clock;
  std::optional<double> shown_ms;
  const auto connection = QObject::connect(sink, &QVideoSink::videoFrameChanged, [&](const QVideoFrame& f) {
    if (!shown_ms && f.isValid() && f.size() == wanted) shown_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  });
  auto select = [&](const QString& name, QSize frame) -> std::optional<double> {
    wanted = frame;
    shown_ms.reset();
    clock.start();
    w.select_clip(name);
    run_until([&] { return shown_ms.has_value(); }, 15'000);
    return shown_ms;
  };
  std::vector<double> times;
  for (int i = 0; i < selections; ++i) {
    if (!select(small, QSize(160, 120))) break;
    run_for(200);
    const auto t = select(big, size);
    if (!t) break;
    times.push_back(*t);
    run_for(200);
  }
  QObject::disconnect(connection);
  return times;
}

void print_selection(const char* what, const std::vector<double>& times, int selections) {
  if (times.empty()) {
    std::printf("  %-34s no frame arrived within 15 s\n", what);
    return;
  }
  std::printf("  %-34s median %7.1f ms  (min %.1f, max %.1f, %zu of %d selections)\n", what, median(times),
              *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
              times.size(), selections);
}

}  // namespace

int main(int argc, char** argv) {
  const int selections = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path dir = fs::temp_directory_path() / ("skarvel-editor-bench-" + std::to_string(::getpid()));
  const fs::path lib = dir / "games";
  const bool has_display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  use_private_environment(dir);

  std::printf("making clips...\n");
  std::fflush(stdout);
  const fs::path seed = dir / "seed.mp4";
  const fs::path big_game = lib / BIG_GAME.toStdString();
  const fs::path many_game = lib / MANY_GAME.toStdString();
  fs::create_directories(big_game);
  fs::create_directories(many_game);
  if (!make_clip(seed, "160x120", 3) || !make_clip(big_game / "big_1080p.mp4", "1920x1080", 5)) return 1;
  fs::copy_file(seed, big_game / "small.mp4");
  for (int i = 0; i < CLIP_COUNT; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "rally_%03d.mp4", i);
    fs::copy_file(seed, many_game / name);
  }

  QApplication app(argc, argv);
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString((dir / "config").string()));
  skarvel::editor::theme::apply(app);
  std::printf("editor window, %d cores (shared), platform %s, load average %s\n", QThread::idealThreadCount(),
              qPrintable(QGuiApplication::platformName()), load_average().c_str());

  int status = 0;
  {
    EditorWindow w(QString::fromStdString(lib.string()));
    w.show();
    run_for(1500);  // the library page's covers

    // 3 (cold) and 2: the first open of the process, then its thumbnails
    // while the list scrolls.
    skarvel::_clear_probe_cache();
    fs::remove_all(many_game / ".cache");
    const OpenTime cold = timed_open(w, MANY_GAME);
    ClipList* list = w.clip_list();
    QScrollBar* bar = list->verticalScrollBar();
    int direction = 1;
    QTimer scroller;
    QObject::connect(&scroller, &QTimer::timeout, [&] {
      if (bar->value() >= bar->maximum()) direction = -1;
      if (bar->value() <= bar->minimum()) direction = 1;
      bar->setValue(bar->value() + direction * ClipList::ROW_H / 2);
    });
    LagProbe probe;
    QElapsedTimer clock;
    clock.start();
    probe.start();
    scroller.start(16);
    const bool all = run_until([&] { return thumbs_shown(*list) >= CLIP_COUNT; }, 120'000);
    const double thumbs_s = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    run_for(500);  // a little scrolling with every picture in place
    scroller.stop();
    const double stall = probe.stop_ms();
    std::printf("\n2. thumbnails of %d clips while the list scrolls (%d px every 16 ms):\n", CLIP_COUNT,
                ClipList::ROW_H / 2);
    std::printf("  %d of %d shown after %.2f s%s\n", thumbs_shown(*list), CLIP_COUNT, thumbs_s,
                all ? "" : "  INCOMPLETE");
    std::printf("  longest GUI stall %.1f ms (goal < 50 ms), beginning %.2f s after the open, GUI thread CPU in it "
                "%.1f ms; %d stalls over 50 ms\n",
                stall, probe.worst_at_s(), probe.worst_cpu_ms(), probe.over_goal());

    // 1: the big clip's preview copy must exist first.
    open_and_wait(w, BIG_GAME);
    QElapsedTimer proxy_clock;
    proxy_clock.start();
    const bool proxy = run_until(
        [&] {
          const auto s = w.session()->proxy_status();
          return !s.value("working", true) && s.value("ready", 0) >= 1;
        },
        120'000);
    std::printf("\n1. select a clip to its first frame (preview copy made in %.1f s%s):\n",
                static_cast<double>(proxy_clock.elapsed()) / 1e3, proxy ? "" : ", NOT READY");
    QCheckBox* full = nullptr;
    for (QCheckBox* box : w.findChildren<QCheckBox*>()) {
      if (box->text() == QStringLiteral("Full quality")) full = box;
    }
    if (full == nullptr) {
      std::printf("  no Full quality box found\n");
      status = 1;
    } else {
      full->setChecked(false);
      const auto from_proxy = selection_times(w, QStringLiteral("big_1080p.mp4"), QSize(1280, 720),
                                              QStringLiteral("small.mp4"), selections);
      print_selection("from the 720p preview copy:", from_proxy, selections);
      full->setChecked(true);
      const auto from_original = selection_times(w, QStringLiteral("big_1080p.mp4"), QSize(1920, 1080),
                                                 QStringLiteral("small.mp4"), selections);
      print_selection("from the 1080p original:", from_original, selections);
      full->setChecked(false);
      if (from_proxy.empty() || from_original.empty()) {
        status = 1;
        if (QGuiApplication::platformName() == QStringLiteral("offscreen")) {
          std::printf("  the media backend showed no frame on the offscreen platform%s: run this benchmark "
                      "under `xvfb-run -a` for figure 1\n",
                      has_display ? "" : " and there is no display (DISPLAY is not set)");
        }
      }
    }

    // 3 (warm): the other game was open just now.
    std::vector<OpenTime> warm;
    for (int i = 0; i < 3; ++i) {
      if (i > 0) open_and_wait(w, BIG_GAME);
      run_for(300);
      warm.push_back(timed_open(w, MANY_GAME));
      run_for(300);
    }
    std::printf("\n3. opening the %d-clip game (probed in the background; until its clip list is shown):\n",
                CLIP_COUNT);
    std::printf("  cold %8.1f ms (GUI thread CPU %.1f ms)\n", cold.wall_ms, cold.cpu_ms);
    for (const OpenTime& t : warm) std::printf("  warm %8.1f ms (GUI thread CPU %.1f ms)\n", t.wall_ms, t.cpu_ms);
    std::printf("\nload average now %s\n", load_average().c_str());
    list->wait_for_thumbnails(30'000);
  }
  fs::remove_all(dir);
  return status;
}
