/*
 * Hands a URL to Qt's desktop services and words the message for a path that did not open, with
 * folders told from files by looking at the disk.
 */
#include "desktop_open.h"

#include <QDesktopServices>
#include <QFileInfo>

namespace skarvel::editor {

bool open_with_desktop(const QUrl& url) { return QDesktopServices::openUrl(url); }

QString open_failed_text(const QString& path) {
  const QFileInfo info(path);
  // A path that no longer exists is no folder, so it gets the file wording.
  if (info.isDir()) {
    return QStringLiteral("No file manager opened the folder; it is %1").arg(info.filePath());
  }
  return QStringLiteral("No application on this computer opens %1; it is at %2")
      .arg(info.fileName(), info.filePath());
}

}  // namespace skarvel::editor
