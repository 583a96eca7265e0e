#pragma once
// A desktop notification when a render ends while the user is looking at
// another window: the freedesktop notification service on the session bus
// when it is there, else the system tray's message balloon, else nothing.
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class QSystemTrayIcon;
class QWidget;

namespace skarvel::editor {

struct NotificationText {
  QString title;
  QString body;
};

// Title by outcome ("Reel ready", "Preview ready", "Render failed",
// "Render cancelled") and a body naming the render: `name` when given (the
// reel's file name or the preview's clip), else the output file's name of a
// finished job, else the job's label; a failure adds its error text.
NotificationText render_notification(const QVariantMap& record, const QString& name = {});

// Sends through the freedesktop service or the tray; false when the
// platform has neither.
bool send_desktop_notification(const QString& title, const QString& body);

class RenderNotifier : public QObject {
  Q_OBJECT

 public:
  // Sends a notification; true when one went out.
  using Sender = std::function<bool(const QString& title, const QString& body)>;

  // `window` (the editor window) is the parent; `sender` absent:
  // send_desktop_notification.
  explicit RenderNotifier(QWidget* window, Sender sender = {});

  // For a finished job's record: tells the user unless one of the editor's
  // windows (the main window or a dialog of it) is the active window, where
  // the render dialog and the status line already say it. True when a
  // notification went out.
  bool job_finished(const QVariantMap& record, const QString& name = {});

 private:
  Sender sender_;
};

}  // namespace skarvel::editor
