#pragma once
// The non-modal dialog that follows one render job: step, progress, elapsed
// time and estimate, polled from the job record every 500 ms; Cancel render
// while it runs, Play and Show in folder once its file is ready, and Copy
// chapters once a reel is. Closing the
// dialog only hides it: the job and the poll go on, so the window still
// learns of the end through finished_job.
#include <QDialog>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "skarvel/jobs.h"

class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;

namespace skarvel::editor {

// "m:ss", or "h:mm:ss" from an hour on, of seconds rounded half to even;
// "—" for a missing, negative or non-finite value.
QString fmt_clock(std::optional<double> seconds);

// What the job is doing, from its record: "scene k / n", "concatenating" or
// "cancelling…" for a running reel, "encoding" for a running scene, else the
// status itself.
QString step_text(const nlohmann::ordered_json& record);

// "4 of 6 scenes reused from an earlier render" when the record says
// scenes were reused, else empty.
QString reused_text(const QVariantMap& record);

// "1 clip left out (rally_07.mp4: file missing)", "2 clips left out (a.mp4:
// file missing, b.mp4: file missing)", or empty when nothing was left out.
QString left_out_text(const QVariantMap& record);

// What the status line says of a finished reel: "Reel done." or "Reel
// done: " and what was left out.
QString reel_done_text(const QVariantMap& record);

// The chapter list of a finished reel as its text file beside the master
// gives it: one "<time> <title>" line per chapter.
QString chapters_text(const QVariantMap& record);

// Where a finished render's file is, for a user whose file manager hides
// dot folders: `output_path` relative to the game folder, `file` its full
// path; with `chapters`, the name of the chapter list beside it.
QString output_location_text(const QString& output_path, const QString& file, bool chapters);

// The job record as the window's signals carry it: JSON null becomes an
// invalid QVariant, numbers become double (whole numbers qlonglong).
QVariantMap record_to_map(const nlohmann::ordered_json& record);

class RenderDialog : public QDialog {
  Q_OBJECT

 public:
  // Polls `job` at once (after the caller's connections are made, from the
  // event loop) and every 500 ms until it ends; `game_dir` is the folder its
  // output_path is relative to.
  RenderDialog(QWidget* parent, JobPtr job, const std::filesystem::path& game_dir);

  JobPtr job() const { return job_; }
  // The output file: the game folder joined with the job's output_path (the
  // game folder while the job has none).
  QString output_file() const;
  bool polling() const { return timer_.isActive(); }

 Q_SIGNALS:
  // Once, from the poll that first sees the job ended; the final record.
  void finished_job(const QVariantMap& record);
  // Play was pressed: the output file's path.
  void play_file(const QString& path);
  // Show in folder was pressed: the folder holding the output file.
  void show_folder(const QString& folder);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void poll();
  void cancel();
  void show_ended(const nlohmann::ordered_json& record, const QVariantMap& map);
  // Sizes the dialog to the ended sub-line's text (see the definition).
  void fit_to_text();
  QLabel* add_value(QGridLayout* grid, int column, const QString& key);

  JobPtr job_;
  QString game_dir_;
  QString output_path_;  // relative, from the last record; empty while none
  QString chapters_;     // the finished reel's chapter list
  QTimer timer_;
  bool reported_ = false;

  QLabel* title_ = nullptr;
  QLabel* subline_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* step_ = nullptr;
  QLabel* progress_ = nullptr;
  QLabel* elapsed_ = nullptr;
  QLabel* eta_ = nullptr;
  QLabel* hint_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* folder_ = nullptr;
  QPushButton* play_ = nullptr;
  QPushButton* copy_chapters_ = nullptr;
  QPushButton* close_ = nullptr;
};

}  // namespace skarvel::editor
