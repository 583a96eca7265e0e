/*
 * Ties the editor together: it builds the library page and the editor page, opens a game into a
 * Session, and turns signals and keys into edits, playback commands and renders. An edit goes
 * through edit() to the session, and the stored clips are then copied back into clips_ and the
 * widgets, so the session holds the truth and the widgets mirror it. active_ names the shown clip,
 * and current() looks up its record. Opening, cutting and rendering report back when they are
 * done. session_ is null until a game has opened and again while the next one opens, so handlers
 * test it first.
 */
#include "editor_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "cliplist.h"
#include "desktop_open.h"
#include "drive_dialog.h"
#include "game_opener.h"
#include "icons.h"
#include "library_page.h"
#include "params.h"
#include "patch.h"
#include "render_dialog.h"
#include "render_notifier.h"
#include "skarvel/errors.h"
#include "skarvel/library.h"
#include "skarvel/platform/names.h"
#include "skarvel/probe.h"
#include "skarvel/render_pieces.h"
#include "skarvel/scene_params.h"
#include "theme.h"
#include "timeline.h"
#include "video_view.h"
#include "wheel_guard.h"

namespace skarvel::editor {

namespace {

// QSettings finds the user's stored preferences by these two names, so changing either leaves the
// old settings behind. The second is also the window title.
constexpr const char* ORGANISATION = "Corvantis";
constexpr const char* APPLICATION = "Skarvel Video Editor";
// refresh_games joins title, date and clip count with this, and open_game cuts the title back out
// at the first three spaces and dot, so the two have to change together.
constexpr const char* PICKER_SEPARATOR = "   ·   ";

QString q(const std::string& text) { return QString::fromStdString(text); }

// The window asks its modal questions through these functions instead of calling the message boxes
// in place. Only a Yes confirms quitting, so closing the box counts as a no, and a cancelled file
// dialog gives an empty string, which download_clip takes as stop.
Prompts default_prompts() {
  Prompts p;
  p.confirm_quit_during_render = [](QWidget* parent) {
    return QMessageBox::question(parent, QStringLiteral("A render is running"),
                                 QStringLiteral("Quit and cancel the render that is still running?"),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
  p.open_failed = [](QWidget* parent, const QString& message) {
    QMessageBox::warning(parent, QStringLiteral("Could not open the game"), message);
  };
  p.save_clip_as = [](QWidget* parent, const QString& suggestion) {
    return QFileDialog::getSaveFileName(parent, QStringLiteral("Save clip"), suggestion,
                                        QStringLiteral("MP4 video (*.mp4)"));
  };
  return p;
}

// The style hint makes Qt choose a fixed-width font where no family has this name, so the running
// time does not jitter as its digits change.
QFont monospace_font() {
  QFont font(QStringLiteral("monospace"));
  font.setStyleHint(QFont::Monospace);
  return font;
}

}  // namespace

// The order of the steps matters. The folder text and full_quality_ are read while the pages are
// built, the pages have to exist before connect_widgets, and the first scan comes when everything
// is wired.
EditorWindow::EditorWindow(const std::optional<QString>& games_dir, QWidget* parent)
    : QMainWindow(parent),
      settings_(QString::fromLatin1(ORGANISATION), QString::fromLatin1(APPLICATION)),
      prompts_(default_prompts()),
      opener_fn_(open_with_desktop) {
  setWindowTitle(QString::fromLatin1(APPLICATION));

  std::optional<std::string> explicit_dir;
  // An empty folder name counts as none given, which leaves the choice to default_library.
  if (games_dir && !games_dir->isEmpty()) explicit_dir = games_dir->toStdString();
  games_dir_ = default_library(explicit_dir);
  games_dir_text_ = q(games_dir_.string());
  full_quality_ = settings_.value(QStringLiteral("full_quality"), false).toBool();
  // The disk budget of each game's kept renders, in GB (0: none).
  const double cache_gb =
      settings_
          .value(QStringLiteral("render_cache_gb"),
                 static_cast<double>(DEFAULT_RENDER_CACHE_BUDGET) / 1e9)
          .toDouble();
  // A stored 2.5 becomes 2500000000 bytes. A negative value is ignored and leaves the budget as it
  // was.
  if (cache_gb >= 0) set_render_cache_budget(static_cast<std::uint64_t>(cache_gb * 1e9));

  playback_ = new Playback(this);
  // Up to eight clips are cut at the same time; further downloads wait in the pool's queue.
  downloads_.setMaxThreadCount(8);

  library_ = new LibraryPage(games_dir_text_);
  stack_ = new QStackedWidget;
  // The order of the two pages is fixed: 0 is the library and 1 the editor, and the code below
  // switches and compares by these numbers.
  stack_->addWidget(library_);
  editor_page_ = build_editor_page();
  stack_->addWidget(editor_page_);
  setCentralWidget(stack_);
  // This has to follow build_editor_page, which creates video_.
  playback_->set_video_output(video_->video_item());
  notifier_ = new RenderNotifier(this);
  opener_ = new GameOpener(this);
  connect(opener_, &GameOpener::opened, this, &EditorWindow::on_game_opened);
  connect(opener_, &GameOpener::failed, this, &EditorWindow::on_open_failed);

  connect_widgets();
  // A filter on the application sees a key press before the focused widget does, so Tab and Space
  // can work as shortcuts instead of moving the focus or pressing a button.
  qApp->installEventFilter(this);
  WheelGuard::install(qApp);

  refresh_games();
  show_library();
  place_on_screen();
}

void EditorWindow::place_on_screen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a primary screen an area of 1440 by 900 is assumed.
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1440, 900);
  // The size and place the user left it in, as long as that fits this
  // screen: one saved on a larger monitor would reach past a laptop's.
  const QByteArray saved = settings_.value(QStringLiteral("window_geometry")).toByteArray();
  // restoreGeometry refuses data it cannot read, and the window then gets the default size, as on
  // a first start.
  if (!saved.isEmpty() && restoreGeometry(saved)) {
    if (isMaximized() || isFullScreen()) return;
    const QRect placed = geometry();
    // The size is tested first because std::clamp needs a lower bound that is not above the upper
    // one. QRect::right() is left + width - 1, hence the + 1: on an area 1440 wide starting at 0,
    // a window 1200 wide saved at 500 moves to 1439 + 1 - 1200 = 240.
    if (placed.width() <= area.width() && placed.height() <= area.height()) {
      // Whole, so it can be moved fully onto the screen.
      move(std::clamp(placed.left(), area.left(), area.right() + 1 - placed.width()),
           std::clamp(placed.top(), area.top(), area.bottom() + 1 - placed.height()));
      return;
    }
    // Drops any window state that came with the oversized geometry, so the plain resize and move
    // below take effect.
    setWindowState(Qt::WindowNoState);
  }
  // The roomy default where it fits, or the whole available area of a
  // smaller screen (a laptop) less a window manager's title bar and borders.
  // Not maximized: a size the user then gives the window is what is kept.
  constexpr int FRAME_ALLOWANCE = 40;
  const QSize roomy(1440, 900);
  // The roomy size needs 1480 by 940 free pixels: an area of 1920 by 1080 gets it, one of 1366 by
  // 768 falls through to the resize below.
  if (area.width() >= roomy.width() + FRAME_ALLOWANCE && area.height() >= roomy.height() + FRAME_ALLOWANCE) {
    resize(roomy);
    move(area.center() - QPoint(roomy.width() / 2, roomy.height() / 2));
    return;
  }
  // An area of 1366 by 768 gives a window of 1366 by 728. The height does not go below 480, even
  // on a very low screen.
  resize(area.width(), std::max(area.height() - FRAME_ALLOWANCE, 480));
  move(area.topLeft());
}

// The application outlives the window, so the filter comes off before anything is torn down.
EditorWindow::~EditorWindow() {
  qApp->removeEventFilter(this);
  // A download still cutting ends first: it holds the session.
  downloads_.waitForDone();
  // closeEvent may have closed this session already without resetting the pointer, so
  // Session::close() has to bear a second call.
  if (session_) session_->close();
}

// Buttons made here take no keyboard focus, so a click on one leaves the focused widget as it was.
// eventFilter decides by that widget which keys are shortcuts.
QPushButton* EditorWindow::make_button(const QString& text, const QString& tooltip) {
  auto* button = new QPushButton(text);
  button->setToolTip(tooltip);
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

QPushButton* EditorWindow::make_transport(const QIcon& icon, const QString& tooltip) {
  QPushButton* button = make_button(QString(), tooltip);
  button->setIcon(icon);
  button->setIconSize(QSize(16, 16));
  theme::flag(button, "transport");
  return button;
}

QWidget* EditorWindow::build_header() {
  auto* header = new QWidget;
  header->setObjectName(QStringLiteral("Header"));
  header->setAttribute(Qt::WA_StyledBackground, true);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(16, 10, 16, 10);
  row->setSpacing(10);

  back_button_ = make_button(QStringLiteral("◂ Games"), QStringLiteral("Back to all games"));
  picker_ = new QComboBox;
  picker_->setObjectName(QStringLiteral("GamePicker"));
  picker_->setToolTip(QStringLiteral("Games in ") + games_dir_text_);
  picker_->setFocusPolicy(Qt::NoFocus);
  rescan_button_ = make_button(QString(), QStringLiteral("Rescan the games folder"));
  rescan_button_->setIcon(icons::reload());

  auto* status_column = new QVBoxLayout;
  status_column->setSpacing(0);
  status_ = new QLabel;
  status_->setObjectName(QStringLiteral("StatusLine"));
  // A long message (a refused path, an ffmpeg error) is cut at the window's
  // edge, whole in its tip, instead of widening the window past the screen.
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  proxy_line_ = new QLabel;
  theme::flag(proxy_line_, "muted");
  status_column->addWidget(status_);
  status_column->addWidget(proxy_line_);

  download_button_ =
      make_button(QStringLiteral("Download clip"), QStringLiteral("Save this clip, cut to its POIs (no re-encoding)"));
  reel_button_ = make_button(QStringLiteral("Build reel"),
                             QStringLiteral("Render every included clip with POIs into one reel"));
  theme::flag(reel_button_, "primary");
  full_quality_box_ = new QCheckBox(QStringLiteral("Full quality"));
  full_quality_box_->setToolTip(QStringLiteral("Play the original file instead of the fast 720p preview"));
  full_quality_box_->setFocusPolicy(Qt::NoFocus);
  // Set before connect_widgets connects the box, so restoring the stored choice does not run
  // on_full_quality.
  full_quality_box_->setChecked(full_quality_);

  row->addWidget(back_button_);
  row->addWidget(picker_);
  row->addWidget(rescan_button_);
  row->addSpacing(12);
  row->addLayout(status_column, 1);
  row->addWidget(download_button_);
  row->addWidget(reel_button_);
  row->addWidget(full_quality_box_);
  return header;
}

QWidget* EditorWindow::build_editor_page() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(build_header());

  // Left: the clips.
  auto* left = new QWidget;
  left->setObjectName(QStringLiteral("SidePanel"));
  left->setAttribute(Qt::WA_StyledBackground, true);
  auto* left_column = new QVBoxLayout(left);
  left_column->setContentsMargins(12, 12, 6, 12);
  left_column->addWidget(heading(QStringLiteral("Clips")));
  clip_list_ = new ClipList;
  left_column->addWidget(clip_list_, 1);

  // Centre: video, ruler card, transport, key hint.
  auto* centre = new QWidget;
  centre->setObjectName(QStringLiteral("Editor"));
  centre->setAttribute(Qt::WA_StyledBackground, true);
  auto* centre_column = new QVBoxLayout(centre);
  centre_column->setContentsMargins(16, 16, 16, 12);
  centre_column->setSpacing(10);
  video_ = new VideoView;
  centre_column->addWidget(video_, 1);

  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("Card"));
  auto* card_column = new QVBoxLayout(card);
  card_column->setContentsMargins(6, 6, 6, 8);
  timeline_ = new Timeline;
  card_column->addWidget(timeline_);
  auto* readout = new QHBoxLayout;
  readout->setContentsMargins(8, 0, 8, 0);
  time_label_ = new QLabel(QStringLiteral("0:00.000 / 0:00.000"));
  time_label_->setFont(monospace_font());
  frame_label_ = new QLabel;
  frame_label_->setFont(monospace_font());
  theme::flag(frame_label_, "muted");
  readout->addWidget(time_label_);
  readout->addSpacing(16);
  readout->addWidget(frame_label_);
  readout->addStretch();
  card_column->addLayout(readout);
  centre_column->addWidget(card);

  auto* transport = new QHBoxLayout;
  prev_button_ = make_transport(icons::prev_clip(), QStringLiteral("Previous clip (Shift+Tab)"));
  back_step_button_ = make_transport(icons::step_back(), QStringLiteral("Step back 1 frame (←)"));
  play_button_ = make_transport(icons::play(), QStringLiteral("Play/pause (Space)"));
  forward_step_button_ = make_transport(icons::step_forward(), QStringLiteral("Step forward 1 frame (→)"));
  next_button_ = make_transport(icons::next_clip(), QStringLiteral("Next clip (Tab)"));
  add_poi_button_ = make_button(QStringLiteral("Add POI"), QStringLiteral("Add a POI at the current frame ([)"));
  theme::flag(add_poi_button_, "primary");
  clear_pois_button_ = make_button(QStringLiteral("Clear POIs"), QStringLiteral("Clear all POIs (])"));
  preview_button_ = make_button(QStringLiteral("Preview scene"),
                                QStringLiteral("Render this scene as it will appear in the reel"));
  for (QPushButton* b : {prev_button_, back_step_button_, play_button_, forward_step_button_, next_button_})
    transport->addWidget(b);
  transport->addStretch();
  for (QPushButton* b : {add_poi_button_, clear_pois_button_, preview_button_}) transport->addWidget(b);
  centre_column->addLayout(transport);

  auto* hint = new QLabel(QStringLiteral(
      "Space play/pause · ←/→ step · Shift+←/→ 10 frames · J/K/L shuttle · [ add POI · ] clear POIs · "
      "Tab next clip · C mark a tap"));
  theme::flag(hint, "muted");
  centre_column->addWidget(hint);

  // Right: the scene parameters.
  params_ = new ParamsPanel;

  auto* splitter = new QSplitter(Qt::Horizontal);
  splitter->addWidget(left);
  splitter->addWidget(centre);
  splitter->addWidget(params_);
  // Extra width goes to the centre column alone, which the next line also keeps from being dragged
  // shut.
  splitter->setStretchFactor(1, 1);
  splitter->setCollapsible(1, false);
  splitter->setSizes({280, 840, 340});
  splitter->setHandleWidth(1);
  // Kept so that open_game can put the wait cursor over these columns and leave the header out.
  editor_columns_ = splitter;
  column->addWidget(splitter, 1);
  return page;
}

// Called once from the constructor, when the widgets and playback_ exist, since both ends of a
// connection have to be live objects.
void EditorWindow::connect_widgets() {
  connect(picker_, &QComboBox::activated, this, &EditorWindow::on_game_picked);
  connect(rescan_button_, &QPushButton::clicked, this,
          [this] { refresh_games(picker_->currentData().toString()); });
  connect(reel_button_, &QPushButton::clicked, this, &EditorWindow::build_reel);
  connect(back_button_, &QPushButton::clicked, this, &EditorWindow::show_library);
  connect(library_, &LibraryPage::open_game, this, &EditorWindow::open_game);
  connect(library_, &LibraryPage::sync_drive, this, &EditorWindow::open_drive_sync);
  connect(download_button_, &QPushButton::clicked, this, &EditorWindow::download_clip);
  connect(full_quality_box_, &QCheckBox::toggled, this, &EditorWindow::on_full_quality);
  connect(clip_list_, &ClipList::selected, this, &EditorWindow::select_clip);
  // The last argument leaves the parameter panel as it is; reload_clips refills the list with the
  // stored value in any case.
  connect(clip_list_, &ClipList::enabled_changed, this, [this](const QString& filename, bool on) {
    patch(filename, {{QStringLiteral("enabled"), on}}, false);
  });
  connect(clip_list_, &ClipList::reordered, this, &EditorWindow::on_reordered);
  connect(params_, &ParamsPanel::clip_patch, this,
          [this](const QString& filename, const QVariantMap& p) { patch(filename, p, true); });
  connect(params_, &ParamsPanel::defaults_patch, this, &EditorWindow::patch_defaults);
  connect(params_, &ParamsPanel::apply_all, this, &EditorWindow::apply_all);
  connect(params_, &ParamsPanel::seek, this, &EditorWindow::seek_to);
  connect(params_, &ParamsPanel::remove_poi, this, &EditorWindow::remove_poi);
  // A drag on the ruler goes to scrub_to, with on_scrubbing told when it starts and ends, while
  // the panel's jumps go to seek_to.
  connect(timeline_, &Timeline::seek, this, &EditorWindow::scrub_to);
  connect(timeline_, &Timeline::scrubbing, this, &EditorWindow::on_scrubbing);
  connect(timeline_, &Timeline::poi_moved, this, &EditorWindow::move_poi);
  connect(video_, &VideoView::clicked, this, &EditorWindow::add_click);
  connect(prev_button_, &QPushButton::clicked, this, [this] { next_clip(-1); });
  connect(next_button_, &QPushButton::clicked, this, [this] { next_clip(+1); });
  connect(back_step_button_, &QPushButton::clicked, this, [this] { step(-1); });
  connect(forward_step_button_, &QPushButton::clicked, this, [this] { step(+1); });
  connect(play_button_, &QPushButton::clicked, this, &EditorWindow::toggle_play);
  connect(add_poi_button_, &QPushButton::clicked, this, &EditorWindow::add_poi);
  connect(clear_pois_button_, &QPushButton::clicked, this, &EditorWindow::clear_pois);
  connect(preview_button_, &QPushButton::clicked, this, &EditorWindow::preview_scene);
  connect(playback_, &Playback::readout, this, &EditorWindow::show_readout);
  connect(playback_, &Playback::hold_picture, video_, &VideoView::hold_picture);
  connect(video_, &VideoView::picture_painted, playback_, &Playback::picture_painted);
  connect(playback_, &Playback::playing_changed, this,
          [this](bool playing) { play_button_->setIcon(playing ? icons::pause() : icons::play()); });
  connect(playback_, &Playback::error, this, [this](const QString& message) {
    set_status(QStringLiteral("Playback error: ") + message, QStringLiteral("error"));
  });
  connect(this, &EditorWindow::cut_done, this, [this](const QString& message, bool ok) {
    set_status(message, ok ? QStringLiteral("done") : QStringLiteral("error"));
  });

  // Runs for the life of the window, with or without an open game; poll_proxies clears its line
  // when there is none.
  proxy_poll_.setInterval(2500);
  connect(&proxy_poll_, &QTimer::timeout, this, &EditorWindow::poll_proxies);
  proxy_poll_.start();
}

RenderDialog* EditorWindow::render_dialog() const { return render_dialog_; }
DriveSyncDialog* EditorWindow::drive_dialog() const { return drive_dialog_; }

// ---------------------------------------------------------------- games

void EditorWindow::refresh_games(const QString& select_id) {
  std::vector<GameRecord> games;
  std::error_code ec;
  // A folder that is missing or cannot be looked at counts as having no games, and the error code
  // keeps is_directory from throwing.
  if (std::filesystem::is_directory(games_dir_, ec)) games = scan_games(games_dir_);
  // Held until the function returns, so clearing and refilling the picker sends out none of the
  // passing states.
  const QSignalBlocker blocker(picker_);
  picker_->clear();
  if (games.empty()) {
    // The placeholder carries an empty id, which on_game_picked ignores.
    picker_->addItem(QStringLiteral("No games in ") + games_dir_text_, QString());
    return;
  }
  auto* model = qobject_cast<QStandardItemModel*>(picker_->model());
  for (const GameRecord& game : games) {
    QString text = q(game.title) + QString::fromUtf8(PICKER_SEPARATOR) + q(game.when) +
                   QString::fromUtf8(PICKER_SEPARATOR) + QString::number(game.clips) + QStringLiteral(" clips");
    if (game.state != "ready") {
      text += game.state == "incomplete" ? QStringLiteral("   (still syncing)") : QStringLiteral("   (empty)");
    }
    picker_->addItem(text, q(game.id));
    // A game that is not ready stays visible but cannot be picked. The row just added is the last
    // one, count() - 1.
    if (game.state != "ready" && model) model->item(picker_->count() - 1)->setEnabled(false);
  }
  if (!select_id.isEmpty()) {
    const int index = picker_->findData(select_id);
    // An id that is no longer in the folder leaves the picker as it stood after filling.
    if (index >= 0) picker_->setCurrentIndex(index);
  }
}

void EditorWindow::on_game_picked(int index) {
  const QString id = picker_->itemData(index).toString();
  if (id.isEmpty()) return;
  // The picker sits on the editor page, so picking the game that is already open needs no action.
  if (!session_ || q(session_->game_id()) != id) open_game(id);
}

// Only pauses: the session and the loaded clip stay, so opening the same game again just turns the
// page back.
void EditorWindow::show_library() {
  playback_->pause();
  setWindowTitle(QString::fromLatin1(APPLICATION));
  library_->rescan();
  stack_->setCurrentIndex(0);
}

bool EditorWindow::opening() const { return opener_->busy(); }

// Starts an opening and returns; on_game_opened or on_open_failed finishes it. Each refusal comes
// before the old session is closed, so a refused request leaves the open game untouched.
void EditorWindow::open_game(const QString& id) {
  if (session_ && q(session_->game_id()) == id) {
    stack_->setCurrentIndex(1);
    return;
  }
  if (opener_->busy()) {
    if (opener_->id() == id) {  // asked again: it is on its way
      stack_->setCurrentIndex(1);
      return;
    }
    set_status(QStringLiteral("A game is still opening; switch games when it has opened."), QStringLiteral("error"));
    // The picker may already show the refused choice, so it is turned back to the game that is
    // being opened.
    const int index = picker_->findData(opener_->id());
    if (index >= 0) picker_->setCurrentIndex(index);
    return;
  }
  if (running_job()) {
    set_status(QStringLiteral("A render is running; switch games when it finishes."), QStringLiteral("error"));
    // Here too the picker goes back, this time to the game that stays open during the render.
    if (session_) {
      const int index = picker_->findData(q(session_->game_id()));
      if (index >= 0) picker_->setCurrentIndex(index);
    }
    return;
  }
  // Only a direct, real sub-folder of the games folder opens.
  const std::string name = id.toStdString();
  if (!is_plain_file_name(name)) return;
  namespace fs = std::filesystem;
  const fs::path folder = games_dir_ / path_from_utf8(name);
  std::error_code ec;
  // This has to look at the folder before it is resolved, because resolving follows the link and
  // hides it.
  if (fs::is_symlink(folder, ec)) return;
  // Both sides are resolved before they are compared, so a games folder that is itself reached
  // through a link still matches: if Games points to /data/games, both parents come out as
  // /data/games.
  const fs::path resolved_parent = fs::weakly_canonical(folder, ec).parent_path();
  if (ec) return;
  const fs::path resolved_library = fs::weakly_canonical(games_dir_, ec);
  if (ec || resolved_parent != resolved_library) return;

  // The player lets go of its file before the session closes, and the clips, the list and the
  // panel are emptied, so nothing offers edits to a closed session while the next game opens.
  playback_->unload();
  if (session_) session_->close();
  session_.reset();
  clips_.clear();
  active_.clear();
  clip_list_->set_clips(nullptr, {});
  params_->show_clip(std::nullopt);

  // The probes run in the background (a game never opened before takes
  // seconds); only the editor's columns wait, the header and the library
  // page stay live.
  opener_->start(id, folder);
  editor_columns_->setCursor(Qt::WaitCursor);
  // A game that arrived after the picker was last filled is missing from it, so the folder is
  // scanned again.
  if (picker_->findData(id) < 0) refresh_games(id);
  const int index = picker_->findData(id);
  if (index >= 0) picker_->setCurrentIndex(index);
  // Cuts the row's text at the first separator: "Cup final   ·   3 May   ·   12 clips" gives "Cup
  // final". A game without a row is called by its id.
  const QString title = index >= 0 ? picker_->currentText().section(QStringLiteral("   ·"), 0, 0) : id;
  setWindowTitle(title + QStringLiteral(" — ") + QString::fromLatin1(APPLICATION));
  set_status(QStringLiteral("Opening ") + title + QStringLiteral("…"), QStringLiteral("running"));
  // Remembered so that a failed opening can return to the page it was asked from.
  page_before_open_ = stack_->currentIndex();
  stack_->setCurrentIndex(1);
}

void EditorWindow::on_game_opened(const QString& id, const std::shared_ptr<Session>& session) {
  editor_columns_->unsetCursor();
  // Set before the calls below, since reload_clips, select_clip and poll_proxies all depend on it.
  session_ = session;
  settings_.setValue(QStringLiteral("last_game"), id);
  reload_clips();
  // Filling the list makes a row current without emitting selected, so the first clip has to be
  // chosen here.
  if (!clips_.empty()) select_clip(q(clips_.front().filename));
  // A clean open clears the status line; what opening left out is said there.
  QStringList warnings;
  for (const std::string& warning : session_->warnings()) warnings << q(warning);
  set_status(warnings.join(QStringLiteral("; ")), warnings.isEmpty() ? QString() : QStringLiteral("error"));
  // Shows the preview line now instead of up to 2.5 seconds later, at the next tick of the timer.
  poll_proxies();
  // A user who went back to the games meanwhile stays there; the game is
  // open when they come back to it.
}

// open_game has already closed the previous game, so only the page is put back, not the session.
void EditorWindow::on_open_failed(const QString&, const QString& message) {
  editor_columns_->unsetCursor();
  set_status(QString());
  setWindowTitle(QString::fromLatin1(APPLICATION));
  // A user who has gone back to the library meanwhile is left there.
  if (stack_->currentIndex() == 1) stack_->setCurrentIndex(page_before_open_);
  prompts_.open_failed(this, message);
}

void EditorWindow::games_changed() {
  library_->rescan();
  // The current choice is passed along by id, so it survives the refill even if its row number
  // changes.
  refresh_games(picker_->currentData().toString());
}

// ---------------------------------------------------------------- clips

void EditorWindow::reload_clips(bool reshow) {
  if (!session_) return;
  // Rebuilding the panel hides its widgets; a field hidden while the user
  // edits it saves its value and asks for a reload from inside this one.
  // That reload waits, and this one draws again from the stored state, so
  // the panel and the ruler never keep an older copy.
  if (reloading_) {
    reload_again_ = true;
    reshow_again_ = reshow_again_ || reshow;
    return;
  }
  reloading_ = true;
  bool show_clip = reshow;
  // Each pass draws from the stored state, and a reload asked for during it leads to one more pass
  // here, not to a nested one. If the outer call had reshow false and an inner one asks with true,
  // the second pass rebuilds the panel as well.
  do {
    reload_again_ = false;
    reshow_again_ = false;
    clips_ = session_->clips();
    // This makes the row of active_ current without emitting selected, so a reload does not run
    // select_clip.
    clip_list_->set_clips(session_, clips_, active_);
    params_->show_defaults(session_->defaults());
    const std::optional<Clip> active = current();
    if (show_clip) params_->show_clip(active);
    if (active) timeline_->set_clip(active->duration, active->merged, active->state.clicks);
    // Once a pass has needed the panel rebuilt, later passes rebuild it too, so it cannot keep
    // values read before the last change.
    show_clip = show_clip || reshow_again_;
  } while (reload_again_);
  reloading_ = false;
}

// Finds the record by file name in the window's own list and returns a copy, which stays valid
// when reload_clips replaces clips_. Empty when no clip is active or the name is no longer there.
std::optional<Clip> EditorWindow::current() const {
  for (const Clip& clip : clips_) {
    if (q(clip.filename) == active_) return clip;
  }
  return std::nullopt;
}

void EditorWindow::select_clip(const QString& filename) {
  if (!session_) return;
  // The list's selected signal leads here too, so a call for the clip already loaded stops at once
  // and does not jump back to its start. With nothing loaded the call goes on.
  if (filename == active_ && playback_->has_clip()) return;
  active_ = filename;
  const std::optional<Clip> clip = current();
  if (!clip) return;
  clear_stale_error();
  clip_list_->select(filename);
  params_->show_clip(clip);
  timeline_->set_clip(clip->duration, clip->merged, clip->state.clicks);
  load_video(0.0, false);
}

void EditorWindow::next_clip(int delta) {
  // Steps follow the order the list shows, and do nothing when the active clip has no row.
  const QStringList names = clip_list_->filenames();
  const qsizetype at = names.indexOf(active_);
  if (names.isEmpty() || at < 0) return;
  const qsizetype n = names.size();
  // Wraps round at both ends. In C++ the remainder of a negative number is negative or zero, so n
  // is added before the second %: with 5 clips, -1 from row 0 gives (-1 % 5 + 5) % 5 = 4, and +1
  // from row 4 gives 0.
  select_clip(names[((at + delta) % n + n) % n]);
}

void EditorWindow::set_status(const QString& message, const QString& kind) {
  status_->setText(message);
  status_->setToolTip(message);
  // The kind becomes the label's "status" property, which clear_stale_error reads back, so the
  // word "error" has to stay the same in both places.
  theme::flag(status_, "status", kind);
}

void EditorWindow::clear_stale_error() {
  // A later edit or another clip makes an earlier error old news.
  if (status_->property("status").toString() == QLatin1String("error")) set_status(QString());
}

// Runs one change on the session and turns an exception into a status message. It gives true only
// if the change went through. Callers then refresh what they show; after a failure the reload has
// already been done here.
bool EditorWindow::edit(const std::function<void()>& change) {
  if (!session_) return false;
  try {
    change();
    clear_stale_error();
    return true;
  } catch (const std::exception& e) {
    set_status(QString::fromUtf8(e.what()), QStringLiteral("error"));
    reload_clips();  // the widgets show what is stored again
    return false;
  }
}

void EditorWindow::patch(const QString& filename, const QVariantMap& p, bool reshow) {
  // The panel shows only the active clip, so a change to another clip does not rebuild it.
  if (edit([&] { session_->update_clip(filename.toStdString(), patch_to_json(p)); }))
    reload_clips(reshow && filename == active_);
}

void EditorWindow::patch_defaults(const QVariantMap& p) {
  if (edit([&] { session_->update_defaults(patch_to_json(p)); })) reload_clips();
}

void EditorWindow::apply_all(const QVariantMap& values) {
  if (!edit([&] { session_->apply_to_all(patch_to_json(values)); })) return;
  reload_clips();
  // Comes after edit(), which on success clears an earlier error and would otherwise have the last
  // word.
  set_status(QStringLiteral("Applied to all clips."), QStringLiteral("done"));
}

void EditorWindow::history_step(bool undo) {
  std::optional<std::string> name;
  if (!edit([&] { name = undo ? session_->undo() : session_->redo(); })) return;
  // The session gives no name when there is no step in that direction. Nothing has changed then,
  // so there is no reload.
  if (!name) {
    set_status(undo ? QStringLiteral("Nothing to undo") : QStringLiteral("Nothing to redo"));
    return;
  }
  reload_clips();
  set_status((undo ? QStringLiteral("Undone: ") : QStringLiteral("Redone: ")) + q(*name),
             QStringLiteral("done"));
}

void EditorWindow::on_reordered(const QStringList& filenames) {
  std::vector<std::string> names;
  for (const QString& name : filenames) names.push_back(name.toStdString());
  // The list already shows the new order, so on success only clips_ is refreshed and the rows are
  // not rebuilt. On failure the reload inside edit() puts the stored order back.
  if (edit([&] { session_->reorder(names); })) clips_ = session_->clips();
}

double EditorWindow::current_time() const { return playback_->current_time(); }

void EditorWindow::add_poi() {
  const std::optional<Clip> clip = current();
  if (!session_ || !clip) return;
  const double t = current_time();
  qCDebug(lc_playback) << "POI at" << t << "position" << playback_->player()->position() << "picture"
                       << playback_->shown_frame().value_or(-1) << "settling" << playback_->settling();
  // The namespace is needed, since this method's own name would hide the free function. That one
  // returns the whole new list, or nothing when the time is refused.
  const std::optional<std::vector<double>> pois = editor::add_poi(clip->state.pois, t);
  if (!pois) {
    video_->flash(QStringLiteral("POI already here"));
    return;
  }
  // A patch replaces the whole list of POIs, so the old ones are sent along with the new one.
  QVariantList list;
  for (double p : *pois) list.push_back(p);
  patch(active_, {{QStringLiteral("pois"), list}}, true);
  // The new POI is found by its rounded time to get its number: 3.4 added between 1.2 and 5.6 sits
  // at index 1 and is flashed as POI 2.
  const double rounded = round_millis(t);
  const auto at = std::find(pois->begin(), pois->end(), rounded);
  video_->flash(QStringLiteral("POI %1").arg(at - pois->begin() + 1));
}

void EditorWindow::remove_poi(int index) {
  const std::optional<Clip> clip = current();
  if (!session_ || !clip) return;
  std::vector<double> pois = clip->state.pois;
  // The index counts POIs in time order, while the stored order may differ: with 5.0 and 2.0
  // stored, index 0 removes 2.0. The list that is stored afterwards is the sorted one.
  std::sort(pois.begin(), pois.end());
  if (index < 0 || index >= static_cast<int>(pois.size())) return;
  pois.erase(pois.begin() + index);
  QVariantList list;
  for (double p : pois) list.push_back(p);
  patch(active_, {{QStringLiteral("pois"), list}}, true);
}

void EditorWindow::move_poi(double from, double to) {
  const std::optional<Clip> clip = current();
  if (!session_ || !clip) return;
  std::vector<double> pois = clip->state.pois;
  // The dragged POI is known by its old time only. The tiny tolerance absorbs rounding in the
  // floating-point value and cannot reach a neighbour even a millisecond away.
  const auto held = std::find_if(pois.begin(), pois.end(), [from](double p) { return std::abs(p - from) < 1e-9; });
  if (held == pois.end()) return;
  // Taken out before the new time is tried, so a short drag does not collide with the POI's own
  // old place.
  pois.erase(held);
  // The POI goes to the middle of the frame the drag ended on, which is
  // the frame the video settles on.
  if (clip->fps > 0) to = (static_cast<double>(frame_at(to, clip->fps)) + 0.5) / clip->fps;
  // The middle of the last frame can lie past the clip's stated length, so the time is capped
  // there.
  const std::optional<std::vector<double>> moved = editor::add_poi(pois, std::min(to, clip->duration));
  if (!moved) {
    video_->flash(QStringLiteral("POI already here"));
    // Nothing was stored, so no reload follows; the ruler is redrawn here instead.
    timeline_->update();
    return;
  }
  QVariantList list;
  for (double p : *moved) list.push_back(p);
  patch(active_, {{QStringLiteral("pois"), list}}, true);  // one edit, one undo step
}

void EditorWindow::clear_pois() {
  const std::optional<Clip> clip = current();
  // With no POIs there is nothing to clear, and stopping here avoids an edit and an undo step that
  // change nothing.
  if (!session_ || !clip || clip->state.pois.empty()) return;
  patch(active_, {{QStringLiteral("pois"), QVariantList()}}, true);
}

void EditorWindow::add_click() {
  const std::optional<Clip> clip = current();
  if (!session_ || !clip) return;
  const double t = round_millis(current_time());
  QVariantList list;
  for (double c : clip->state.clicks) {
    // A tap closer than POI_DEDUPE_S to one already stored is dropped without a message. Other
    // taps are added at the end of the list, not sorted in.
    if (std::abs(c - t) < POI_DEDUPE_S) return;
    list.push_back(c);
  }
  list.push_back(t);
  // The panel is not rebuilt for a tap, but reload_clips still hands the new list to the ruler.
  patch(active_, {{QStringLiteral("clicks"), list}}, false);
  video_->flash(QStringLiteral("TAP"));
}

// ---------------------------------------------------------------- playback

void EditorWindow::load_video(double at, bool play) {
  const std::optional<Clip> clip = current();
  if (!session_ || !clip) return;
  // full_quality_ is passed on with each load, so a change of the setting shows only when the clip
  // is loaded again.
  const std::filesystem::path path = session_->video_path(active_.toStdString(), full_quality_);
  playback_->load(q(path.string()), clip->duration, clip->fps, at, play);
}

void EditorWindow::toggle_play() { playback_->toggle_play(); }

void EditorWindow::step(int frames) { playback_->step(frames); }

void EditorWindow::seek_to(double seconds) { playback_->seek_to(seconds); }

void EditorWindow::scrub_to(double seconds) { playback_->scrub_to(seconds); }

void EditorWindow::on_scrubbing(bool down) { playback_->set_scrubbing(down); }

void EditorWindow::change_shuttle(int delta) { playback_->change_shuttle(delta); }

void EditorWindow::show_readout(const QString& time, const QString& frame, double seconds) {
  time_label_->setText(time);
  frame_label_->setText(frame);
  // With an empty frame text the ruler's marker keeps its last place.
  if (!frame.isEmpty()) timeline_->set_position(seconds);
}

void EditorWindow::on_full_quality(bool on) {
  full_quality_ = on;
  settings_.setValue(QStringLiteral("full_quality"), on);
  if (!current()) return;
  // The other file is loaded at the same time and in the same play state, so the switch carries on
  // where it was.
  load_video(current_time(), playback_->playing());
}

void EditorWindow::poll_proxies() {
  if (!session_) {
    proxy_line_->clear();
    return;
  }
  // Fields missing from the status read as 0 or false, so an incomplete record leads to an empty
  // line and not to an exception.
  const nlohmann::ordered_json status = session_->proxy_status();
  const long long total = status.value("total", 0LL);
  const long long ready = status.value("ready", 0LL);
  const long long failed = status.value("failed", 0LL);
  QString line;
  // Work in progress comes before failures, so the line counts up first, as in "Preparing fast
  // preview 3/12", and names failed clips only when the work is over.
  if (status.value("working", false)) {
    line = QStringLiteral("Preparing fast preview %1/%2").arg(ready).arg(total);
  } else if (failed > 0) {
    line = QStringLiteral("%1 clip%2 without a fast preview").arg(failed).arg(failed == 1 ? "" : "s");
    const auto error = status.find("error");
    proxy_line_->setToolTip(error != status.end() && error->is_string() ? q(error->get<std::string>()) : QString());
  } else if (total > 0 && ready == total) {
    line = QStringLiteral("Fast preview ready");
  }
  proxy_line_->setText(line);

  // Changing files reloads the player, so it waits until playback stands still, and it does not
  // apply while the original is being shown.
  if (!current() || full_quality_ || playback_->playing()) return;
  const QString wanted = q(session_->video_path(active_.toStdString(), false).string());
  // The path for the preview can change from one poll to the next. When it is no longer the loaded
  // file, the new one is loaded at the same time, paused.
  if (playback_->source_file() != wanted) load_video(current_time(), false);
}

// ---------------------------------------------------------------- keyboard

bool EditorWindow::eventFilter(QObject* watched, QEvent* event) {
  // Shortcuts work only while this window is active and the editor page is shown, so dialogs and
  // the library page keep their keys.
  if (event->type() != QEvent::KeyPress || !isActiveWindow() || stack_->currentIndex() != 1)
    return QMainWindow::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  const QString text = key->text();
  // A field being edited keeps its keys; only "[" and "]" still add and
  // clear POIs from a number field. A spin box is the focus proxy of its
  // line edit, so either may be the focus widget.
  QWidget* focus = QApplication::focusWidget();
  const bool number_field = qobject_cast<QAbstractSpinBox*>(focus) != nullptr ||
                            (qobject_cast<QLineEdit*>(focus) && qobject_cast<QAbstractSpinBox*>(focus->parentWidget()));
  if (number_field) {
    if (text != QLatin1String("[") && text != QLatin1String("]")) return QMainWindow::eventFilter(watched, event);
  } else if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QComboBox*>(focus)) {
    return QMainWindow::eventFilter(watched, event);
  }

  const bool shift = key->modifiers() & Qt::ShiftModifier;
  // Ctrl+Z undoes and Ctrl+Shift+Z redoes. Alt is ruled out because some keyboard layouts report
  // AltGr as Ctrl with Alt.
  if (key->key() == Qt::Key_Z && (key->modifiers() & Qt::ControlModifier) &&
      !(key->modifiers() & Qt::AltModifier)) {
    history_step(!shift);
    return true;
  }
  // The letter shortcuts compare lower case, so they also work with Caps Lock on. The brackets are
  // matched by the text they type and not by key code, wherever the layout has them.
  const QString lower = text.toLower();
  switch (key->key()) {
    case Qt::Key_Space:
      toggle_play();
      return true;
    case Qt::Key_Left:
      step(shift ? -10 : -1);
      return true;
    case Qt::Key_Right:
      step(shift ? 10 : 1);
      return true;
    default:
      break;
  }
  if (text == QLatin1String(",")) {
    step(-1);
  } else if (text == QLatin1String(".")) {
    step(1);
  } else if (lower == QLatin1String("j")) {
    change_shuttle(-1);
  } else if (lower == QLatin1String("k")) {
    playback_->stop_shuttle();
  } else if (lower == QLatin1String("l")) {
    change_shuttle(1);
  } else if (text == QLatin1String("[")) {
    add_poi();
  } else if (text == QLatin1String("]")) {
    clear_pois();
  } else if (lower == QLatin1String("c")) {
    add_click();
  } else if (key->key() == Qt::Key_Tab) {
    next_clip(shift ? -1 : 1);
  } else if (key->key() == Qt::Key_Backtab) {
    // Qt usually reports Shift+Tab as a key of its own, Backtab. The shift test in the branch
    // above covers a Tab that arrives with Shift held.
    next_clip(-1);
  } else {
    return QMainWindow::eventFilter(watched, event);
  }
  // True ends the event here, so Tab does not move the focus as well and Space does not press a
  // focused widget.
  return true;
}

void EditorWindow::closeEvent(QCloseEvent* event) {
  // The question comes before anything is stopped, so a No leaves the render, a pending opening
  // and the session as they were.
  if (const JobPtr job = running_job()) {
    if (!prompts_.confirm_quit_during_render(this)) {
      event->ignore();
      return;
    }
    job->cancel();
  }
  if (opener_->busy()) {
    opener_->cancel();  // its probes stop; nothing outlives the window
    editor_columns_->unsetCursor();
  }
  if (session_) session_->close();
  // place_on_screen reads this back at the next start.
  settings_.setValue(QStringLiteral("window_geometry"), saveGeometry());
  event->accept();
}

// ---------------------------------------------------------------- renders

void EditorWindow::build_reel() {
  if (!session_) return;
  JobPtr job;
  try {
    // Only an InputError becomes a status message here; any other exception passes on to the
    // caller. The job is shown after the try block, so an error from the dialog is not taken for a
    // refused render.
    job = session_->start_reel();
  } catch (const InputError& e) {
    set_status(QString::fromUtf8(e.what()), QStringLiteral("error"));
    return;
  }
  show_job(job);
}

void EditorWindow::preview_scene() {
  // The preview is of the active clip, so an open game alone is not enough.
  if (!session_ || !current()) return;
  JobPtr job;
  try {
    job = session_->start_scene_preview(active_.toStdString());
  } catch (const InputError& e) {
    set_status(QString::fromUtf8(e.what()), QStringLiteral("error"));
    return;
  }
  show_job(job);
}

void EditorWindow::show_job(const JobPtr& job) {
  // Asked again for the job it already shows, the dialog only comes to the front. Another job gets
  // a new dialog, and the old one is left to the event loop, so it is not destroyed in the middle
  // of one of its own signals.
  if (!render_dialog_ || render_dialog_->job() != job) {
    if (render_dialog_) render_dialog_->deleteLater();
    // Included clips the reel leaves out are named now, not only at its end.
    const QString left_out = left_out_text(record_to_map(job->to_dict()));
    set_status(left_out.isEmpty() ? QStringLiteral("Render started.")
                                  : QStringLiteral("Render started; ") + left_out + QLatin1Char('.'),
               QStringLiteral("running"));
    // Off for scene previews as well as reels; on_job_finished turns it on again whatever the
    // outcome.
    reel_button_->setEnabled(false);
    render_dialog_ = new RenderDialog(this, job, session_ ? session_->project_dir() : games_dir_);
    connect(render_dialog_, &RenderDialog::finished_job, this, &EditorWindow::on_job_finished);
    connect(render_dialog_, &RenderDialog::play_file, this, &EditorWindow::open_path);
    connect(render_dialog_, &RenderDialog::show_folder, this, &EditorWindow::open_path);
  }
  render_dialog_->show();
  render_dialog_->raise();
}

void EditorWindow::open_path(const QString& path) {
  if (!opener_fn_(QUrl::fromLocalFile(path))) set_status(open_failed_text(path), QStringLiteral("error"));
}

void EditorWindow::set_opener(Opener opener) {
  opener_fn_ = std::move(opener);
  // The argument has been moved from by now, so the member is passed on. The library page gets the
  // same opener as this window.
  library_->set_opener(opener_fn_);
}

// Words the outcome by the record's status. Anything other than done or cancelled counts as an
// error, and one without a text is reported as unknown.
void EditorWindow::on_job_finished(const QVariantMap& record) {
  reel_button_->setEnabled(true);
  const QString status = record.value(QStringLiteral("status")).toString();
  const QString kind = record.value(QStringLiteral("kind")).toString();
  if (status == QLatin1String("done")) {
    set_status(kind == QLatin1String("reel") ? reel_done_text(record) : QStringLiteral("Preview done."),
               QStringLiteral("done"));
  } else if (status == QLatin1String("cancelled")) {
    set_status(QStringLiteral("Render cancelled."), QStringLiteral("error"));
  } else {
    QString error = record.value(QStringLiteral("error")).toString();
    if (error.isEmpty()) error = QStringLiteral("unknown");
    set_status(QStringLiteral("Error: ") + error, QStringLiteral("error"));
  }
  // Told on the desktop too when the user works in another program meanwhile.
  QString name = QFileInfo(record.value(QStringLiteral("output_path")).toString()).fileName();
  // A job whose record has no output path is named by its label instead.
  if (name.isEmpty()) name = record.value(QStringLiteral("label")).toString();
  notifier_->job_finished(record, name);
}

void EditorWindow::download_clip() {
  const std::optional<Clip> clip = current();
  if (!session_ || !clip) return;
  const QString downloads = QDir::home().filePath(QStringLiteral("Downloads"));
  const QString folder = QFileInfo(downloads).isDir() ? downloads : QDir::homePath();
  // completeBaseName drops only the last extension, so "final.set2.mp4" suggests
  // "final.set2_trim.mp4".
  const QString suggestion =
      QDir(folder).filePath(QFileInfo(q(clip->filename)).completeBaseName() + QStringLiteral("_trim.mp4"));
  const QString destination = prompts_.save_clip_as(this, suggestion);
  if (destination.isEmpty()) return;
  // Worked out here for the length in the message, in case the saved file cannot be probed
  // afterwards.
  const Span window = trim_window(clip->merged, clip->duration);
  const QString name = QFileInfo(destination).fileName();
  try {
    // Checked before the job starts, so a destination that is refused is reported at once and no
    // cut begins.
    session_->check_cut_destination(destination.toStdString());
  } catch (const std::exception& e) {
    set_status(QStringLiteral("Could not save the clip: ") + QString::fromUtf8(e.what()), QStringLiteral("error"));
    return;
  }
  set_status(QStringLiteral("Saving ") + name + QStringLiteral("…"), QStringLiteral("running"));
  // The worker holds the session and a guarded pointer to the window, so a
  // game switch while it cuts touches nothing freed; the window waits for
  // it before it goes.
  downloads_.start([session = session_, window_ptr = QPointer<EditorWindow>(this), filename = clip->filename,
                    dest = destination.toStdString(), name, length = window.second - window.first] {
    QString message;
    bool ok = false;
    try {
      session->cut_clip(filename, dest);
      // A stream copy starts at the keyframe before the cut: the file says
      // how long it really is.
      double saved = length;
      // The clip is already saved at this point, so a failed probe does not make the download a
      // failure; the message then gives the planned length.
      try {
        saved = probe(dest).duration;
      } catch (const std::exception&) {
      }
      message = QStringLiteral("Saved %1 (%2 s)").arg(name, QString::number(saved, 'f', 1));
      ok = true;
    } catch (const std::exception& e) {
      message = QStringLiteral("Could not save the clip: ") + QString::fromUtf8(e.what());
    }
    // The call is posted to the application object, which is still there when the window is not.
    // The window pointer is tested inside it, on the GUI thread, where the window is destroyed, so
    // it cannot vanish between the test and the signal.
    QMetaObject::invokeMethod(
        qApp,
        [window_ptr, message, ok] {
          if (window_ptr) Q_EMIT window_ptr->cut_done(message, ok);
        },
        Qt::QueuedConnection);
  });
}

void EditorWindow::open_drive_sync() {
  // Made on first use and then reused, so the connection below is made once per dialog and not on
  // each opening.
  if (!drive_dialog_) {
    drive_dialog_ = new DriveSyncDialog(this, games_dir_);
    connect(drive_dialog_, &DriveSyncDialog::gamesChanged, this, &EditorWindow::games_changed);
  }
  // open() makes the dialog modal to this window and returns at once, unlike exec(), which would
  // wait here until it closes.
  drive_dialog_->open();
}

}  // namespace skarvel::editor
