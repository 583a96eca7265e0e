// skarvel-editor: the desktop editor's entry point.
#include <QApplication>

#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "command_line.h"
#include "editor_window.h"
#include "icons.h"
#include "platform_setup.h"
#include "session.h"
#include "self_test.h"
#include "theme.h"

int main(int argc, char** argv) {
  using namespace skarvel::editor;
  const CommandLine command_line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (command_line.help) {
    std::cout << usage_text();
    return 0;
  }
  if (command_line.error) {
    std::cerr << usage_line() << PROGRAM_NAME << ": error: " << *command_line.error << "\n";
    return 2;
  }
  prepare_environment();
#if defined(__linux__)
  // Playback is built and tested on the GStreamer media backend; another
  // backend of Qt 6.4 crashes on machines without a sound device. A user's
  // explicit choice is kept (the window then plays without sound there).
  if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "gstreamer");
#endif

  // Qt sees only the program name: its own options are not the user's.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);
  // Qt adopts the user's locale; the engine writes numbers into file names,
  // clips.json and ffmpeg arguments, which always take a decimal point.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName(QStringLiteral("Skarvel Video Editor"));
  QApplication::setOrganizationName(QStringLiteral("Corvantis"));
  QApplication::setApplicationVersion(QStringLiteral(SKARVEL_EDITOR_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("skarvel-editor"));
  theme::apply(app);
  QApplication::setWindowIcon(QIcon(icons::app_icon(256)));

  std::optional<QString> library;
  if (command_line.library) library = QString::fromStdString(*command_line.library);
  EditorWindow window(library);
  window.show();
  if (command_line.self_test) {
    self_test(QString::fromStdString(*command_line.self_test), app, window);
  } else {
    warn_if_ffmpeg_missing(&window);
  }
  const int status = app.exec();
  // The process ends with no render thread left behind: what still renders
  // now was not waited for, so it is cancelled.
  if (const skarvel::JobPtr job = running_job()) job->cancel();
  skarvel::join_render_threads();
  return status;
}
