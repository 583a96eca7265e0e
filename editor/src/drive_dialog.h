#pragma once
// The dialog that runs a Google Drive sync into the games library: it says
// where games land, runs the sync on a "drive-sync" worker thread, shows its
// progress and the browser sign-in link, cancels, shows the outcome, and
// signs out. The worker never touches a widget or the dialog: its reports
// reach the GUI thread as queued signals of a bridge object. Closing the
// dialog during a sync cancels it first and closes once it has stopped, so
// no half-written download outlives it.
#include <QDialog>
#include <QMetaType>
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>

#include "skarvel/drive/auth.h"
#include "skarvel/drive/sync.h"

Q_DECLARE_METATYPE(skarvel::drive::SyncResult)

class QLabel;
class QProgressBar;
class QPushButton;

namespace skarvel::editor {

class DriveSyncBridge;

// What a user without the app's Google sign-in file reads: what it is, how
// to get one, and where to save it (`client_path`).
QString drive_setup_text(const QString& client_path);

class DriveSyncDialog : public QDialog {
  Q_OBJECT

 public:
  // `games_dir` absent: the default library. `auth` absent: a DriveAuth with
  // every default. With `start`, a sync begins at once.
  explicit DriveSyncDialog(QWidget* parent = nullptr, const std::optional<std::filesystem::path>& games_dir = {},
                           std::shared_ptr<drive::DriveAuth> auth = {}, bool start = false);
  // A sync still running is cancelled; the dialog waits a short while for
  // it to stop, then leaves the worker to finish on its own (it holds its
  // own references and never reaches back into the dialog).
  ~DriveSyncDialog() override;

  // The buttons' actions, callable directly.
  void start_sync();
  void cancel_sync();
  void sign_out();

  // True from start_sync until the worker's result has been shown.
  bool running() const;
  const std::filesystem::path& games_dir() const { return games_dir_; }

  // The worker's reports, handled on the GUI thread. A fraction below 0
  // means there is none (a busy bar).
  void show_progress(const QString& message, double fraction);
  void show_auth_url(const QString& url);
  void finish(const drive::SyncResult& result);

 Q_SIGNALS:
  // A finished sync may have changed the list of games.
  void gamesChanged();
  // Every finished sync, whatever its outcome; emitted before gamesChanged.
  void syncFinished(const skarvel::drive::SyncResult& result);

 public:
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct Worker;

  // The how-to for the missing sign-in file on the status line, after `before`.
  void show_setup_needed(const QString& before);
  void set_status(const QString& message, const QString& kind);
  void set_running(bool running);

  std::filesystem::path games_dir_;
  std::shared_ptr<drive::DriveAuth> auth_;
  std::shared_ptr<Worker> worker_;  // the latest sync's shared state
  std::shared_ptr<DriveSyncBridge> bridge_;
  bool running_ = false;
  bool close_when_done_ = false;

  QLabel* status_ = nullptr;
  QLabel* link_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* sign_out_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* sync_ = nullptr;
};

}  // namespace skarvel::editor
