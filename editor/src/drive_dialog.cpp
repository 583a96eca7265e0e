/*
 * Builds the sync dialog and runs each sync on a detached thread that reports back through queued
 * signals. start_sync makes a fresh Worker and starts the thread; its callbacks emit progress and
 * auth_url on the bridge, and a single done signal leads to finish, which puts the buttons back
 * and tells listeners. running_ stays on the dialog's side and gates starting, signing out and
 * closing, while a cancel request travels the other way through the worker's flag. The sign-in
 * file is looked for on disk again each time the Sync button is set, so it can be put in place
 * while the program runs.
 */
#include "drive_dialog.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>


#include "skarvel/library.h"
#include "skarvel/platform/places.h"
#include "theme.h"

namespace skarvel::editor {

namespace fs = std::filesystem;

// Lives on the GUI thread; the worker only emits its signals, which Qt
// queues to the dialog's handlers in the order emitted.
class DriveSyncBridge : public QObject {
  Q_OBJECT

 Q_SIGNALS:
  void progress(const QString& message, double fraction);
  void auth_url(const QString& url);
  void done(const skarvel::drive::SyncResult& result);
};

// What one sync's worker shares with the dialog: the cancel flag (the only
// thing both threads touch directly) and whether the thread has let go of
// everything it holds.
struct DriveSyncDialog::Worker {
  // The running sync holds a plain pointer to this flag, so the Worker has to live until
  // sync_games returns; the thread's own shared_ptr sees to that.
  drive::CancelFlag cancel{false};
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;

  // Sets the flag under the mutex, so a waiter that has just found it false cannot miss the
  // wake-up. Notifying after the lock is released lets the woken thread take it at once.
  void mark_ended() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ended_cv.notify_all();
  }
  // Gives true once the worker has ended, at once if it already had, and false when the timeout
  // runs out first. The predicate keeps a spurious wake-up from counting as the end.
  bool wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return ended_cv.wait_for(lock, timeout, [this] { return ended; });
  }
};

namespace {

// How long a dialog being destroyed waits for a cancelled sync to stop
// before leaving the worker to end on its own.
constexpr std::chrono::milliseconds ABANDON_AFTER{3000};

// The error_code form does not throw for a path that is missing or cannot be read; both count as
// no file.
bool client_file_exists(const drive::DriveAuth& auth) {
  std::error_code ec;
  return fs::is_regular_file(auth.client_path(), ec);
}

// The bridge is deleted on its own thread: directly when the dialog lets go
// last, else (a worker that outlived its dialog) through the event loop.
std::shared_ptr<DriveSyncBridge> make_bridge() {
  return std::shared_ptr<DriveSyncBridge>(new DriveSyncBridge, [](DriveSyncBridge* bridge) {
    if (QThread::currentThread() == bridge->thread())
      delete bridge;
    else
      bridge->deleteLater();
  });
}

}  // namespace

// An empty games_dir counts as absent, so both end at default_library(). The widgets, the
// connections and the first status text are in place before start is looked at, because start_sync
// uses all of them.
DriveSyncDialog::DriveSyncDialog(QWidget* parent, const std::optional<fs::path>& games_dir,
                                 std::shared_ptr<drive::DriveAuth> auth, bool start)
    : QDialog(parent),
      games_dir_(games_dir && !games_dir->empty() ? *games_dir : default_library()),
      auth_(auth ? std::move(auth) : std::make_shared<drive::DriveAuth>()),
      bridge_(make_bridge()) {
  // The result crosses threads as a copy inside a queued event, so Qt's meta-type system has to
  // know its type.
  qRegisterMetaType<drive::SyncResult>();
  setWindowTitle(QStringLiteral("Sync from Google Drive"));
  setMinimumWidth(500);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 18, 20, 16);
  layout->setSpacing(10);

  auto* title = new QLabel(QStringLiteral("Sync from Google Drive"), this);
  title->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: 600;"));
  layout->addWidget(title);

  auto* where = new QLabel(
      QStringLiteral("Downloads the games the phone uploaded to Drive into ") + QFileInfo(games_dir_).filePath(), this);
  where->setObjectName(QStringLiteral("DriveTarget"));
  where->setWordWrap(true);
  theme::flag(where, "muted");
  layout->addWidget(where);

  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("DriveStatus"));
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(status_);

  link_ = new QLabel(this);
  link_->setObjectName(QStringLiteral("DriveLink"));
  link_->setWordWrap(true);
  link_->setTextFormat(Qt::RichText);
  link_->setTextInteractionFlags(Qt::TextBrowserInteraction);
  link_->setOpenExternalLinks(true);
  link_->hide();
  layout->addWidget(link_);

  bar_ = new QProgressBar(this);
  bar_->setObjectName(QStringLiteral("DriveProgress"));
  // The bar counts in thousandths: a fraction of 0.25 is shown as 250.
  bar_->setRange(0, 1000);
  bar_->setTextVisible(false);
  bar_->hide();
  layout->addWidget(bar_);

  auto* buttons = new QHBoxLayout();
  sign_out_ = new QPushButton(QStringLiteral("Sign out / reconnect"), this);
  sign_out_->setObjectName(QStringLiteral("SignOut"));
  sign_out_->setToolTip(QStringLiteral(
      "Forget the stored Google sign-in; the next sync opens the browser again (to switch account, or after "
      "access was removed)."));
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancel_->setObjectName(QStringLiteral("CancelSync"));
  theme::flag(cancel_, "danger");
  cancel_->hide();
  close_ = new QPushButton(QStringLiteral("Close"), this);
  close_->setObjectName(QStringLiteral("Close"));
  close_->setAutoDefault(false);
  sync_ = new QPushButton(QStringLiteral("Sync"), this);
  sync_->setObjectName(QStringLiteral("Sync"));
  theme::flag(sync_, "primary");
  sync_->setDefault(true);
  // An auto-default button becomes the dialog's default while it has the focus. With that off here
  // and on Close, Enter stays with Sync.
  for (QPushButton* button : {sign_out_, cancel_}) button->setAutoDefault(false);
  buttons->addWidget(sign_out_);
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(close_);
  buttons->addWidget(sync_);
  layout->addLayout(buttons);

  connect(sync_, &QPushButton::clicked, this, &DriveSyncDialog::start_sync);
  connect(cancel_, &QPushButton::clicked, this, &DriveSyncDialog::cancel_sync);
  connect(close_, &QPushButton::clicked, this, &QDialog::close);
  connect(sign_out_, &QPushButton::clicked, this, &DriveSyncDialog::sign_out);
  // The dialog is the receiver of these three connections, so Qt drops them, along with reports
  // still waiting in the event queue, when the dialog is destroyed.
  connect(bridge_.get(), &DriveSyncBridge::progress, this, &DriveSyncDialog::show_progress, Qt::QueuedConnection);
  connect(bridge_.get(), &DriveSyncBridge::auth_url, this, &DriveSyncDialog::show_auth_url, Qt::QueuedConnection);
  connect(bridge_.get(), &DriveSyncBridge::done, this, &DriveSyncDialog::finish, Qt::QueuedConnection);

  if (!client_file_exists(*auth_)) {
    show_setup_needed(QString());
  } else if (drive::is_signed_in(auth_.get())) {
    set_status(QStringLiteral("Signed in to Google Drive. Press Sync to fetch new games."), QStringLiteral("muted"));
  } else {
    set_status(QStringLiteral("Press Sync: your browser opens to sign in to Google (only the files this app "
                              "creates or opens are shared with it)."),
               QStringLiteral("muted"));
  }
  sync_->setEnabled(client_file_exists(*auth_));
  if (start) start_sync();
}

// Blocks the GUI thread for at most ABANDON_AFTER. After a sync that has already ended, setting
// the flag changes nothing and the wait returns at once.
DriveSyncDialog::~DriveSyncDialog() {
  if (!worker_) return;
  worker_->cancel = true;
  worker_->wait_ended(ABANDON_AFTER);
}

bool DriveSyncDialog::running() const { return running_; }

QString drive_setup_text(const QString& client_path) {
  return QStringLiteral(
             "Drive sync is not set up on this computer yet. It needs the app's Google sign-in file "
             "(a small .json file):\n"
             "1. Ask whoever set up the phone's Drive uploads for the file, or make one: Google Cloud console "
             "\u2192 APIs & Services \u2192 Credentials \u2192 Create credentials \u2192 OAuth client ID "
             "\u2192 Desktop app \u2192 Download JSON.\n"
             "2. Save it as %1\n"
             "3. Press Sync again.")
      .arg(client_path);
}

// The two texts are joined as they are, so before has to bring its own trailing space, as "Signed
// out. " does.
void DriveSyncDialog::show_setup_needed(const QString& before) {
  set_status(before + drive_setup_text(QFileInfo(auth_->client_path()).filePath()), QStringLiteral("error"));
}

void DriveSyncDialog::showEvent(QShowEvent* event) {
  // The file may have been put in place since the dialog was last shown.
  QDialog::showEvent(event);
  // During a sync the status line and the buttons follow the worker's reports and are left alone.
  if (running_) return;
  const bool ready = client_file_exists(*auth_);
  // A disabled Sync button means the how-to was showing, so it gives way to the sign-in prompt. If
  // the button was already enabled the status stays, for example the outcome of the last sync.
  if (ready && !sync_->isEnabled()) {
    set_status(QStringLiteral("Press Sync: your browser opens to sign in to Google (only the files this app "
                              "creates or opens are shared with it)."),
               QStringLiteral("muted"));
  } else if (!ready) {
    show_setup_needed(QString());
  }
  sync_->setEnabled(ready);
}

// The kind only picks the text colour; a kind not listed here, "muted" included, falls back to the
// muted one.
void DriveSyncDialog::set_status(const QString& message, const QString& kind) {
  const char* colour = theme::MUTED;
  if (kind == QLatin1String("error"))
    colour = theme::DANGER;
  else if (kind == QLatin1String("done"))
    colour = theme::ACCENT_2;
  else if (kind == QLatin1String("running"))
    colour = theme::TEXT;
  status_->setText(message);
  status_->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
}

// Cancel and Close take each other's place. Sync comes back after a run only if the sign-in file
// is still there.
void DriveSyncDialog::set_running(bool running) {
  sync_->setEnabled(!running && client_file_exists(*auth_));
  sign_out_->setEnabled(!running);
  cancel_->setVisible(running);
  cancel_->setEnabled(running);
  close_->setVisible(!running);
  bar_->setVisible(running);
  // A QProgressBar whose minimum and maximum are both 0 shows a busy animation; show_progress sets
  // the real range with the first known fraction.
  if (running) bar_->setRange(0, 0);
}

void DriveSyncDialog::start_sync() {
  if (running_) return;
  if (!client_file_exists(*auth_)) {
    show_setup_needed(QString());
    sync_->setEnabled(false);
    return;
  }
  // Each sync gets its own Worker, so the cancel flag of an earlier run cannot stop this one.
  worker_ = std::make_shared<Worker>();
  running_ = true;
  link_->hide();
  set_running(true);
  set_status(QStringLiteral("Starting..."), QStringLiteral("running"));

  // The worker holds its own references to everything it uses; it never
  // reaches the dialog, which may be gone before the sync ends.
  std::thread([worker = worker_, bridge = bridge_, games = games_dir_, auth = auth_]() mutable {
    set_thread_name("drive-sync");
    drive::SyncResult result;
    try {
      drive::SyncOptions options;
      // The options hold plain pointers to the flag, the sign-in and the bridge. They stay valid
      // for the whole call because the thread's captures own all three and are released only
      // further down.
      options.cancel = &worker->cancel;
      options.auth = auth.get();
      DriveSyncBridge* target = bridge.get();
      options.on_progress = [target](const std::string& message, std::optional<double> fraction) {
        Q_EMIT target->progress(QString::fromStdString(message), fraction ? *fraction : -1.0);
      };
      options.on_auth_url = [target](const std::string& url) {
        Q_EMIT target->auth_url(QString::fromStdString(url));
      };
      result = drive::sync_games(games, options);
    } catch (const std::exception& error) {
      result = {std::string("Sync failed: ") + error.what(), false, false, false};
    } catch (...) {
      // An exception that left the thread function would end the whole program, so anything that
      // is not a std::exception is turned into a result as well.
      result = {"Sync failed: unknown error", false, false, false};
    }
    // Reached after success and failure alike; without it finish would not run and the dialog
    // would stay in its running state.
    Q_EMIT bridge->done(result);
    // Let go of the bridge before saying "ended", so a dialog that waited
    // for the end is the one that deletes it, on its own thread.
    bridge.reset();
    auth.reset();
    worker->mark_ended();
  }).detach();
}

// This only asks. The buttons come back when the worker has stopped and its done signal reaches
// finish; until then the greyed Cancel shows that the request was taken.
void DriveSyncDialog::cancel_sync() {
  if (!running_) return;
  worker_->cancel = true;
  cancel_->setEnabled(false);
  set_status(QStringLiteral("Cancelling..."), QStringLiteral("running"));
}

void DriveSyncDialog::show_progress(const QString& message, double fraction) {
  if (worker_ && worker_->cancel) return;  // the status keeps saying "Cancelling..."
  set_status(message, QStringLiteral("running"));
  if (fraction < 0) {
    bar_->setRange(0, 0);
    return;
  }
  // A bar still in busy mode gets its range back before the value, so that 0.25 lands a quarter of
  // the way along.
  if (bar_->maximum() == 0) bar_->setRange(0, 1000);
  bar_->setValue(static_cast<int>(fraction * 1000));
}

void DriveSyncDialog::show_auth_url(const QString& url) {
  // The URL goes into an attribute of rich text, so its ampersands and quotes have to be escaped
  // or the link could be changed or cut short.
  link_->setText(QStringLiteral("If your browser did not open, <a href=\"%1\" style=\"color: %2;\">open the Google "
                                "sign-in page</a>.")
                     .arg(url.toHtmlEscaped(), QLatin1String(theme::ACCENT)));
  link_->show();
}

void DriveSyncDialog::finish(const drive::SyncResult& result) {
  // Cleared first, so the close() at the end passes the check in reject() and listeners to
  // syncFinished find running() false.
  running_ = false;
  set_running(false);
  link_->hide();
  if (result.cancelled) {
    set_status(QStringLiteral("Sync cancelled. Games that were cut off are hidden until the next sync completes them."),
               QStringLiteral("muted"));
  } else {
    set_status(QString::fromStdString(result.message), result.ok ? QStringLiteral("done") : QStringLiteral("error"));
  }
  Q_EMIT syncFinished(result);
  // Tested apart from ok and cancelled: a sync that was cut off after changing some games still
  // has the lists refreshed.
  if (result.changed) Q_EMIT gamesChanged();
  if (close_when_done_) {
    // Reset before closing, so the request does not carry over to the next sync in this same
    // dialog.
    close_when_done_ = false;
    close();
  }
}

void DriveSyncDialog::sign_out() {
  // The worker uses the same DriveAuth, so the sign-in is not taken away beneath a running sync.
  if (running_) return;
  const drive::SyncResult result = drive::sign_out(auth_.get());
  link_->hide();
  if (result.ok && !client_file_exists(*auth_)) {
    // Without the sign-in file the next sync cannot ask to sign in.
    show_setup_needed(QStringLiteral("Signed out. "));
    return;
  }
  set_status(QString::fromStdString(result.message), result.ok ? QStringLiteral("done") : QStringLiteral("error"));
}

// The first call during a sync only notes the wish to close and cancels. finish later calls
// close(), which arrives here again with running_ false and goes through to QDialog.
void DriveSyncDialog::reject() {
  // Esc, Close and the window's close button all end here.
  if (running_) {
    close_when_done_ = true;
    cancel_sync();
    return;
  }
  QDialog::reject();
}

}  // namespace skarvel::editor

#include "drive_dialog.moc"
