#pragma once
// Opening a rendered file or its folder with the user's own application,
// and saying so when nothing on the computer opens it.
#include <QString>
#include <QUrl>

#include <functional>

namespace skarvel::editor {

// Opens a URL; false when no application could be started for it.
using Opener = std::function<bool(const QUrl& url)>;

// The desktop's opener (Qt's desktop services).
bool open_with_desktop(const QUrl& url);

// What the status line says when `path` (a file or folder) did not open.
QString open_failed_text(const QString& path);

}  // namespace skarvel::editor
