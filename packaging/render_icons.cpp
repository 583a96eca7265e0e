// Writes the application icon into a freedesktop icon-theme tree at build
// time, so the repository holds only the drawing code:
//   render_icons OUTDIR
// gives OUTDIR/<N>x<N>/apps/skarvel-editor.png for each size the desktop
// menus ask for, and OUTDIR/scalable/apps/skarvel-editor.svg.
// Runs on the offscreen platform (QT_QPA_PLATFORM=offscreen).
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>

#include <iostream>

#include "icons.h"

namespace {

constexpr int SIZES[] = {16, 24, 32, 48, 64, 128, 256, 512};
const char* const NAME = "skarvel-editor";

bool write_file(const QString& path, const QByteArray& data) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: render_icons OUTDIR\n";
    return 2;
  }
  QGuiApplication app(argc, argv);
  const QDir out(QString::fromLocal8Bit(argv[1]));
  using skarvel::editor::icons::app_icon;
  for (int size : SIZES) {
    const QString folder = QStringLiteral("%1x%1/apps").arg(size);
    const QString path = out.filePath(folder + QLatin1Char('/') + QLatin1String(NAME) + ".png");
    if (!out.mkpath(folder) || !app_icon(size).save(path, "PNG")) {
      std::cerr << "render_icons: cannot write " << path.toStdString() << "\n";
      return 1;
    }
  }
  const QString svg = out.filePath(QStringLiteral("scalable/apps/") + QLatin1String(NAME) + ".svg");
  if (!out.mkpath(QStringLiteral("scalable/apps")) ||
      !write_file(svg, skarvel::editor::icons::app_icon_svg())) {
    std::cerr << "render_icons: cannot write " << svg.toStdString() << "\n";
    return 1;
  }
  return 0;
}
