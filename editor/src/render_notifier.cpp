/*
 * Turns an ended render's record into a short title and body and hands them to the desktop, unless
 * a window of the application is active. RenderNotifier::job_finished makes that check, builds the
 * text with render_notification and calls the sender it was constructed with. The default sender
 * tries D-Bus first and the system tray second. A D-Bus error arrives after the call has returned,
 * so that path falls back to the tray from its own callback.
 */
#include "render_notifier.h"

#include <QApplication>
#ifdef SKARVEL_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#endif
#include <QFileInfo>
#include <QIcon>
#include <QPointer>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

namespace skarvel::editor {

namespace {

constexpr int SHOW_MS = 10000;

// Returns false without a usable tray. The icon is created on first use and kept for later
// messages; qApp owns it, and the QPointer turns null when it is deleted.
bool notify_in_tray(const QString& title, const QString& body) {
  if (!QSystemTrayIcon::isSystemTrayAvailable() || !QSystemTrayIcon::supportsMessages()) return false;
  static QPointer<QSystemTrayIcon> tray;
  if (!tray) {
    QIcon icon = QApplication::windowIcon();
    // A tray icon needs an image to be visible, so a standard one stands in when the application
    // has set none.
    if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
    tray = new QSystemTrayIcon(icon, qApp);
  }
  tray->show();
  tray->showMessage(title, body, QSystemTrayIcon::Information, SHOW_MS);
  // The icon is there only for the message.
  QTimer::singleShot(SHOW_MS + 2000, tray, [] {
    if (tray) tray->hide();
  });
  return true;
}

#ifdef SKARVEL_HAVE_DBUS
const char* const SERVICE = "org.freedesktop.Notifications";

// Asynchronous from the first call: the GUI thread never waits for the bus
// or for a notification daemon (which the bus starts on demand). Where no
// daemon answers, the tray's balloon says it instead.
bool notify_over_dbus(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(SERVICE), QStringLiteral("/org/freedesktop/Notifications"),
                                                     QLatin1String(SERVICE), QStringLiteral("Notify"));
  // The argument types form the D-Bus signature, so the explicit quint32 and qint32 matter: a
  // plain value of another type would not match Notify. The 0 asks for a new notification instead
  // of replacing one.
  call << QCoreApplication::applicationName() << QVariant::fromValue(quint32(0)) << QString() << title << body
       << QStringList() << QVariantMap() << qint32(SHOW_MS);
  // title and body are captured by value because the reply comes after this function has returned.
  // The watcher deletes itself once it has answered.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [title, body](QDBusPendingCallWatcher* w) {
    if (w->isError()) notify_in_tray(title, body);
    w->deleteLater();
  });
  // Means the call was sent, not that anything was shown.
  return true;
}
#else
// Built without D-Bus: the tray's message is the only way.
bool notify_over_dbus(const QString&, const QString&) { return false; }
#endif

}  // namespace

NotificationText render_notification(const QVariantMap& record, const QString& name) {
  const QString status = record.value(QStringLiteral("status")).toString();
  const QString output = record.value(QStringLiteral("output_path")).toString();
  NotificationText text;
  if (status == QLatin1String("done")) {
    text.title = record.value(QStringLiteral("kind")).toString() == QLatin1String("reel")
                     ? QStringLiteral("Reel ready")
                     : QStringLiteral("Preview ready");
  } else if (status == QLatin1String("error")) {
    text.title = QStringLiteral("Render failed");
  } else {
    text.title = QStringLiteral("Render cancelled");
  }
  // First the given name, then a finished file's name, then the label. A failure adds its error on
  // a second line, or uses it alone when the body is empty.
  if (!name.isEmpty())
    text.body = name;
  else if (status == QLatin1String("done") && !output.isEmpty())
    text.body = QFileInfo(output).fileName();
  else
    text.body = record.value(QStringLiteral("label")).toString();
  const QString error = record.value(QStringLiteral("error")).toString();
  if (status == QLatin1String("error") && !error.isEmpty())
    text.body = text.body.isEmpty() ? error : text.body + QLatin1Char('\n') + error;
  return text;
}

bool send_desktop_notification(const QString& title, const QString& body) {
  return notify_over_dbus(title, body) || notify_in_tray(title, body);
}

// An empty std::function tests false and is replaced by the default, so sender_ can be called
// without a check.
RenderNotifier::RenderNotifier(QWidget* window, Sender sender)
    : QObject(window), sender_(sender ? std::move(sender) : Sender(&send_desktop_notification)) {}

bool RenderNotifier::job_finished(const QVariantMap& record, const QString& name) {
  // activeWindow() is null when none of the application's windows has the focus.
  if (QApplication::activeWindow() != nullptr) return false;
  const NotificationText text = render_notification(record, name);
  return sender_(text.title, text.body);
}

}  // namespace skarvel::editor
