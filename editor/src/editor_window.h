#pragma once
// The editor's only main window: the library page and the editor page of
// one open game. The window routes every user action to the Session and
// hands the widgets fresh state afterwards; it plays the selected clip
// through Qt Multimedia and owns the editor's keyboard.
#include <QMainWindow>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <QVariantMap>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "playback.h"
#include "desktop_open.h"
#include "session.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QMediaPlayer;
class QPushButton;
class QStackedWidget;

namespace skarvel::editor {

class ClipList;
class DriveSyncDialog;
class GameOpener;
class LibraryPage;
class ParamsPanel;
class RenderDialog;
class RenderNotifier;
class Timeline;
class VideoView;

// The questions the window asks the user. Tests replace them; the defaults
// show the usual Qt boxes.
struct Prompts {
  // "A render is running": true to quit and cancel it.
  std::function<bool(QWidget* parent)> confirm_quit_during_render;
  // "Could not open the game" with the failure's message.
  std::function<void(QWidget* parent, const QString& message)> open_failed;
  // The destination of a clip download, or empty when the user cancels.
  std::function<QString(QWidget* parent, const QString& suggestion)> save_clip_as;
};

class EditorWindow : public QMainWindow {
  Q_OBJECT

 public:
  // `games_dir` is the --library folder; absent or empty: the default library.
  explicit EditorWindow(const std::optional<QString>& games_dir = std::nullopt, QWidget* parent = nullptr);
  ~EditorWindow() override;

  // Games and clips. Opening runs in the background: the game is open
  // (session() set, clip list filled) once the window reports it; a request
  // while another game opens is refused on the status line.
  void open_game(const QString& id);
  bool opening() const;
  void show_library();
  void refresh_games(const QString& select_id = {});
  void select_clip(const QString& filename);
  std::optional<Clip> current() const;
  void next_clip(int delta);
  void set_status(const QString& message, const QString& kind = {});

  // Edits of the active clip.
  void add_poi();
  void remove_poi(int index);
  void clear_pois();
  // The POI at `from` moved to the frame at `to` (a dragged ruler flag).
  void move_poi(double from, double to);
  void add_click();
  // Undo (true) or redo of the game's newest edit, named on the status line.
  void history_step(bool undo);

  // Playback.
  void toggle_play();
  void step(int frames);
  void seek_to(double seconds);
  void change_shuttle(int delta);

  // Renders and downloads.
  void build_reel();
  void preview_scene();
  void download_clip();
  void open_drive_sync();
  // Opens a finished render's file or folder with the user's application;
  // the status line says so when none opened it.
  void open_path(const QString& path);
  // Replaces how files are opened here and on the library page (tests).
  void set_opener(Opener opener);

  // What tests and the self-test look at.
  const std::filesystem::path& games_dir() const { return games_dir_; }
  const std::shared_ptr<Session>& session() const { return session_; }
  Prompts& prompts() { return prompts_; }
  QMediaPlayer* player() const { return playback_->player(); }
  Playback* playback() const { return playback_; }
  QStackedWidget* pages() const { return stack_; }
  QComboBox* game_picker() const { return picker_; }
  QLabel* status_label() const { return status_; }
  QLabel* proxy_label() const { return proxy_line_; }
  QLabel* time_label() const { return time_label_; }
  QLabel* frame_label() const { return frame_label_; }
  QPushButton* reel_button() const { return reel_button_; }
  ClipList* clip_list() const { return clip_list_; }
  ParamsPanel* params() const { return params_; }
  Timeline* timeline() const { return timeline_; }
  VideoView* video_view() const { return video_; }
  LibraryPage* library_page() const { return library_; }
  RenderDialog* render_dialog() const;
  DriveSyncDialog* drive_dialog() const;
  int shuttle() const { return playback_->shuttle(); }
  QString active() const { return active_; }

 Q_SIGNALS:
  // The download worker's report, queued to the GUI thread.
  void cut_done(const QString& message, bool ok);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void place_on_screen();
  void clear_stale_error();
  QWidget* build_header();
  QWidget* build_editor_page();
  QPushButton* make_button(const QString& text, const QString& tooltip);
  QPushButton* make_transport(const QIcon& icon, const QString& tooltip);
  void connect_widgets();

  void on_game_picked(int index);
  void on_game_opened(const QString& id, const std::shared_ptr<Session>& session);
  void on_open_failed(const QString& id, const QString& message);
  void reload_clips(bool reshow = true);
  void patch(const QString& filename, const QVariantMap& patch, bool reshow = true);
  void patch_defaults(const QVariantMap& patch);
  void apply_all(const QVariantMap& values);
  void on_reordered(const QStringList& filenames);
  // Runs an edit; a refused or failed save goes to the status line and the
  // widgets are given the stored state again.
  bool edit(const std::function<void()>& change);
  double current_time() const;
  void games_changed();

  // Playback.
  void load_video(double at, bool play);
  void scrub_to(double seconds);
  void on_scrubbing(bool down);
  void show_readout(const QString& time, const QString& frame, double seconds);
  void on_full_quality(bool on);
  void poll_proxies();

  // Renders.
  void show_job(const JobPtr& job);
  void on_job_finished(const QVariantMap& record);

  std::filesystem::path games_dir_;
  QString games_dir_text_;
  QSettings settings_;
  std::shared_ptr<Session> session_;
  std::vector<Clip> clips_;
  QString active_;
  bool full_quality_ = false;
  // A reload asked for while one runs, and whether it re-shows the clip.
  bool reloading_ = false;
  bool reload_again_ = false;
  bool reshow_again_ = false;
  Prompts prompts_;
  Opener opener_fn_;

  Playback* playback_ = nullptr;
  QTimer proxy_poll_;
  // Clip downloads, one thread each; joined when the window goes.
  QThreadPool downloads_;

  QStackedWidget* stack_ = nullptr;
  LibraryPage* library_ = nullptr;
  QWidget* editor_page_ = nullptr;
  QWidget* editor_columns_ = nullptr;  // shows the wait cursor while a game opens
  GameOpener* opener_ = nullptr;
  int page_before_open_ = 0;
  QPushButton* back_button_ = nullptr;
  QComboBox* picker_ = nullptr;
  QPushButton* rescan_button_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* proxy_line_ = nullptr;
  QPushButton* download_button_ = nullptr;
  QPushButton* reel_button_ = nullptr;
  QCheckBox* full_quality_box_ = nullptr;
  ClipList* clip_list_ = nullptr;
  VideoView* video_ = nullptr;
  Timeline* timeline_ = nullptr;
  QLabel* time_label_ = nullptr;
  QLabel* frame_label_ = nullptr;
  QPushButton* prev_button_ = nullptr;
  QPushButton* back_step_button_ = nullptr;
  QPushButton* play_button_ = nullptr;
  QPushButton* forward_step_button_ = nullptr;
  QPushButton* next_button_ = nullptr;
  QPushButton* add_poi_button_ = nullptr;
  QPushButton* clear_pois_button_ = nullptr;
  QPushButton* preview_button_ = nullptr;
  ParamsPanel* params_ = nullptr;
  QPointer<RenderDialog> render_dialog_;
  QPointer<DriveSyncDialog> drive_dialog_;
  RenderNotifier* notifier_ = nullptr;
};

}  // namespace skarvel::editor
