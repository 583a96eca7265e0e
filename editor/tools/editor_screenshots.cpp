// Writes PNG pictures of the editor's pages for the README: the library
// page with its covers, the editor page with a clip selected and POIs set,
// and the render dialog during a render. Run under a real X server (Xvfb)
// by scripts/screenshots.sh:
//   editor_screenshots LIBRARY OUTPUT_DIR
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QListView>
#include <QMediaPlayer>
#include <QTimer>

#include <cstdio>
#include <functional>

#include "editor_window.h"
#include "library_page.h"
#include "render_dialog.h"
#include "session.h"
#include "theme.h"

using namespace skarvel::editor;

namespace {

// Runs the event loop until `done` holds or `limit_ms` passed.
bool wait_for(const std::function<bool()>& done, int limit_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

void settle(int ms) { wait_for([] { return false; }, ms); }

bool save(QWidget* widget, const QString& path) {
  const bool ok = widget->grab().save(path);
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: editor_screenshots LIBRARY OUTPUT_DIR\n");
    return 2;
  }
  qputenv("QT_MEDIA_BACKEND", "gstreamer");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Skarvel Video Editor"));
  QApplication::setOrganizationName(QStringLiteral("Corvantis"));
  theme::apply(app);
  const QString out = QString::fromLocal8Bit(argv[2]);
  QDir().mkpath(out);

  EditorWindow window(QString::fromLocal8Bit(argv[1]));
  window.resize(1440, 900);
  window.show();
  bool ok = true;

  // The library page once every card has its cover.
  window.library_page()->rescan();
  const auto* grid = window.library_page()->findChild<QListView*>();
  wait_for([&] { return grid && grid->model() && grid->model()->rowCount() > 0; }, 10000);
  settle(6000);  // covers are made by ffmpeg on the page's pool
  ok &= save(&window, out + QStringLiteral("/library.png"));

  // The editor page: the first game, its second clip, two POIs and a tap.
  const QString id = grid && grid->model()->rowCount() > 0
                         ? grid->model()->index(0, 0).data(Qt::ToolTipRole).toString()
                         : QString();
  window.open_game(id);
  wait_for([&] { return !window.opening(); }, 60000);
  if (!window.session()) {
    std::fprintf(stderr, "could not open %s\n", qPrintable(id));
    return 1;
  }
  window.next_clip(+1);
  // What the demo clip held before, put back at the end.
  const auto before = window.session()->clip(window.active().toStdString());
  const auto loaded = [&] {
    return window.player()->mediaStatus() == QMediaPlayer::LoadedMedia ||
           window.player()->mediaStatus() == QMediaPlayer::BufferedMedia;
  };
  wait_for(loaded, 10000);
  window.seek_to(2.0);
  settle(400);
  window.add_poi();
  window.seek_to(5.2);
  settle(400);
  window.add_poi();
  window.seek_to(4.1);
  settle(400);
  window.add_click();
  settle(1500);  // thumbnails, and the badge gone
  ok &= save(&window, out + QStringLiteral("/editor.png"));

  // The render dialog during a scene preview.
  window.preview_scene();
  RenderDialog* dialog = window.render_dialog();
  if (dialog) {
    wait_for([&] { return !dialog->job()->running() || dialog->job()->to_dict()["progress"].get<double>() > 0.3; },
             240000);
    settle(600);
    ok &= save(dialog, out + QStringLiteral("/render-dialog.png"));
    dialog->job()->cancel();
    wait_for([&] { return !dialog->job()->running(); }, 20000);
  } else {
    ok = false;
  }
  // Leave the demo game as it was.
  if (before) {
    window.session()->update_clip(window.active().toStdString(),
                                  {{"pois", before->state.pois}, {"clicks", before->state.clicks}});
  }
  return ok ? 0 : 1;
}
