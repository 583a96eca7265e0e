// How long a pause takes to land: from the pause (Space) until the final
// picture is on the video sink with the player's position in the same
// frame, over pauses at spread moments of a playing clip, for a 320x240 clip
// and a 1280x720 one (the size of a preview copy). Also the GUI thread's
// longest stall meanwhile (a 5 ms timer measuring its own lateness).
// Prints figures only; run it under `xvfb-run -a` so the media backend
// draws into a real window.
//   pause_bench [pauses]
#include <QApplication>
#include <QElapsedTimer>
#include <QGraphicsVideoItem>
#include <QMediaPlayer>
#include <QSettings>
#include <QVideoFrame>
#include <QVideoSink>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "editor_window.h"
#include "gui_bench_support.h"
#include "playback.h"
#include "skarvel/process.h"
#include "video_view.h"

namespace fs = std::filesystem;
using skarvel::editor::EditorWindow;
using namespace skarvel::bench;

namespace {

bool make_clip(const fs::path& out, const std::string& size) {
  fs::create_directories(out.parent_path());
  const auto r = skarvel::run({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                               "testsrc2=size=" + size + ":rate=30:duration=8", "-c:v", "libx264", "-preset",
                               "ultrafast", "-pix_fmt", "yuv420p", out.string()},
                              {.merge_stderr = true});
  if (!r.ok()) std::fprintf(stderr, "ffmpeg failed: %s\n", r.out.c_str());
  return r.ok();
}

struct Figures {
  std::vector<double> land_ms;
  // How long the pause call itself held the GUI thread.
  std::vector<double> pause_call_ms;
  // A frame step while paused, for comparison: to its picture, and the
  // GUI thread's longest stall.
  std::vector<double> step_ms;
  double step_stall_ms = 0.0;
  double worst_stall_ms = 0.0;
  int missed = 0;
};

Figures measure(EditorWindow& w, const QString& game, int pauses) {
  Figures f;
  w.open_game(game);
  auto* playback = w.playback();
  QVideoSink* sink = w.video_view()->video_item()->videoSink();
  QElapsedTimer clock;
  clock.start();
  double last_frame_ms = 0.0;
  const auto connection = QObject::connect(sink, &QVideoSink::videoFrameChanged, sink, [&](const QVideoFrame&) {
    last_frame_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  });
  struct Disconnect {
    QMetaObject::Connection c;
    ~Disconnect() { QObject::disconnect(c); }
  } disconnect_at_end{connection};
  if (!run_until([&] { return playback->presented_frame().has_value(); }, 10000)) {
    std::fprintf(stderr, "no picture from %s\n", qPrintable(game));
    f.missed = pauses;
    return f;
  }
  LagProbe probe;
  for (int i = 0; i < pauses; ++i) {
    w.seek_to(std::fmod(0.5 + i * 0.29, 5.0));
    run_until([&] { return !playback->settling(); }, 5000);
    w.toggle_play();
    run_until([&] { return playback->playing(); }, 5000);
    run_for(300 + (i * 67) % 400);  // the moment of the pause
    if (!playback->playing()) {
      ++f.missed;
      continue;
    }
    probe.start();
    clock.start();
    last_frame_ms = 0.0;
    w.toggle_play();
    f.pause_call_ms.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    if (!run_until([&] { return !playback->playing() && !playback->settling(); }, 5000)) {
      ++f.missed;
      probe.stop_ms();
      continue;
    }
    // The settle ends on the arrival of its picture; later frames would
    // mean the picture still changed.
    run_for(100);
    f.worst_stall_ms = std::max(f.worst_stall_ms, probe.stop_ms());
    f.land_ms.push_back(last_frame_ms);

    // For comparison: a frame step from the paused frame, to its picture.
    probe.start();
    clock.start();
    last_frame_ms = 0.0;
    w.step(1);
    run_until([&] { return last_frame_ms > 0.0; }, 5000);
    run_for(100);
    f.step_stall_ms = std::max(f.step_stall_ms, probe.stop_ms());
    f.step_ms.push_back(last_frame_ms);
  }
  return f;
}

void print(const char* what, const Figures& f) {
  std::vector<double> v = f.land_ms;
  std::sort(v.begin(), v.end());
  const double med = v.empty() ? 0.0 : v[v.size() / 2];
  const double worst = v.empty() ? 0.0 : v.back();
  std::vector<double> c = f.pause_call_ms;
  std::sort(c.begin(), c.end());
  std::printf("%-14s pauses %2zu  pause to final picture: median %6.1f ms, worst %6.1f ms;"
              "  the pause call: median %6.1f ms, worst %6.1f ms;  longest GUI stall %5.1f ms;  not measured %d\n",
              what, v.size(), med, worst, c.empty() ? 0.0 : c[c.size() / 2], c.empty() ? 0.0 : c.back(),
              f.worst_stall_ms, f.missed);
  std::vector<double> st = f.step_ms;
  std::sort(st.begin(), st.end());
  if (!st.empty())
    std::printf("%-14s steps  %2zu  step to its picture:    median %6.1f ms, worst %6.1f ms;  longest GUI stall %5.1f ms\n",
                what, st.size(), st[st.size() / 2], st.back(), f.step_stall_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int pauses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  QApplication app(argc, argv);
  char tmpl[] = "/tmp/pause_bench.XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString((root / "settings").string()));
  const fs::path library = root / "games";
  if (!make_clip(library / "game_20260101_1000" / "small.mp4", "320x240") ||
      !make_clip(library / "game_20260102_1000" / "hd.mp4", "1280x720"))
    return 1;
  std::printf("load average %s\n", load_average().c_str());
  {
    EditorWindow w(QString::fromStdString(library.string()));
    w.show();
    print("320x240 clip", measure(w, QStringLiteral("game_20260101_1000"), pauses));
    print("1280x720 clip", measure(w, QStringLiteral("game_20260102_1000"), pauses));
  }
  std::printf("load average %s\n", load_average().c_str());
  fs::remove_all(root);
  return 0;
}
