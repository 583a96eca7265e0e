/*
 * Turns a render job's JSON record into text and drives a dialog that follows the job by polling
 * it. The free functions at the top are pure formatters: some read the JSON directly, others read
 * the QVariantMap that record_to_map makes of it. RenderDialog::poll takes a fresh record on each
 * tick, refreshes the labels and keeps output_path_, which output_file later joins to the game
 * folder. The first record whose status is not "running" goes to show_ended, which stops the
 * timer, switches the buttons, resizes the window and emits finished_job. reported_ makes that
 * ending happen once.
 */
#include "render_dialog.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "skarvel/chapters.h"
#include "theme.h"

namespace skarvel::editor {

namespace {

const QString DASH = QStringLiteral("\u2014");
const char* const TITLE_STYLE = "font-size: 17px; font-weight: 600;";

// A missing key or a value of another type counts as 0.0, because get<double>() on a string or an
// array would throw out of the poll.
double number(const nlohmann::ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string text(const nlohmann::ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Recurses through arrays and objects, so nested lists such as "chapters" and "left_out" arrive as
// QVariantList and QVariantMap, which their readers unpack with toList() and toMap(). Null falls
// to the default branch.
QVariant to_variant(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return QVariant::fromValue(value.get<qlonglong>());
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    case nlohmann::json::value_t::string:
      return QString::fromStdString(value.get<std::string>());
    case nlohmann::json::value_t::array: {
      QVariantList list;
      for (const auto& item : value) list.append(to_variant(item));
      return list;
    }
    case nlohmann::json::value_t::object: {
      QVariantMap map;
      for (const auto& [key, item] : value.items()) map.insert(QString::fromStdString(key), to_variant(item));
      return map;
    }
    default:
      return {};
  }
}

}  // namespace

QString fmt_clock(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return DASH;
  // Halves go to the even neighbour (2.5 s reads 0:02), as the estimate is
  // a float and whole-second flicker at .5 would be noise either way.
  const auto s = static_cast<long long>(std::nearbyint(*seconds));
  // Minutes and seconds are split after rounding, so 59.7 s becomes 60 and reads 1:00 rather than
  // 0:60. 3725 s gives m = 62 and ss = 5, which reads 1:02:05.
  const long long m = s / 60;
  const long long ss = s % 60;
  if (m >= 60) {
    return QStringLiteral("%1:%2:%3")
        .arg(m / 60)
        .arg(m % 60, 2, 10, QLatin1Char('0'))
        .arg(ss, 2, 10, QLatin1Char('0'));
  }
  return QStringLiteral("%1:%2").arg(m).arg(ss, 2, 10, QLatin1Char('0'));
}

// The order of the checks is the priority: a requested cancel hides the engine's own wording, and
// that wording hides the text worked out from the step count.
QString step_text(const nlohmann::ordered_json& record) {
  const QString status = QString::fromStdString(text(record, "status"));
  if (status != QLatin1String("running")) return status;
  const auto cancel = record.find("cancel_requested");
  if (cancel != record.end() && cancel->is_boolean() && cancel->get<bool>()) return QStringLiteral("cancelling\u2026");
  // What the engine says is being made ("scenes 1, 2 / 3"), when it says.
  if (const std::string doing = text(record, "doing"); !doing.empty()) return QString::fromStdString(doing);
  if (text(record, "kind") != "reel") return QStringLiteral("encoding");
  // A reel's total_steps counts one step more than its scenes, the joining at the end. With
  // total_steps 4 there are 3 scenes: step 0 reads "scene 1 / 3", step 2 reads "scene 3 / 3" and
  // step 3 reads "concatenating".
  const long long scenes = static_cast<long long>(number(record, "total_steps")) - 1;
  const long long step = static_cast<long long>(number(record, "step"));
  if (step >= scenes) return QStringLiteral("concatenating");
  return QStringLiteral("scene %1 / %2").arg(std::min(step + 1, scenes)).arg(scenes);
}

QString reused_text(const QVariantMap& record) {
  const qlonglong reused = record.value(QStringLiteral("reused")).toLongLong();
  if (reused <= 0) return {};
  // As in step_text, a reel's last step is not a scene: total_steps 7 with 4 reused reads "4 of 6
  // scenes". Other kinds count as a single scene.
  const qlonglong total = record.value(QStringLiteral("kind")).toString() == QLatin1String("reel")
                              ? record.value(QStringLiteral("total_steps")).toLongLong() - 1
                              : 1;
  return QStringLiteral("%1 of %2 %3 reused from an earlier render")
      .arg(reused)
      .arg(total)
      .arg(total == 1 ? QStringLiteral("scene") : QStringLiteral("scenes"));
}

QString left_out_text(const QVariantMap& record) {
  const QVariantList clips = record.value(QStringLiteral("left_out")).toList();
  if (clips.isEmpty()) return {};
  QStringList named;
  for (const QVariant& clip : clips) {
    const QVariantMap entry = clip.toMap();
    named << entry.value(QStringLiteral("file")).toString() + QStringLiteral(": ") +
                 entry.value(QStringLiteral("reason")).toString();
  }
  // The three strings go into one arg() call, which fills the places in a single pass. Chained
  // calls would treat a "%1" inside a file name as another place to fill.
  return QStringLiteral("%1 %2 left out (%3)")
      .arg(QString::number(clips.size()), clips.size() == 1 ? QStringLiteral("clip") : QStringLiteral("clips"),
           named.join(QStringLiteral(", ")));
}

QString reel_done_text(const QVariantMap& record) {
  const QString left_out = left_out_text(record);
  return left_out.isEmpty() ? QStringLiteral("Reel done.") : QStringLiteral("Reel done: ") + left_out;
}

// Each entry ends in a newline, the last one too. A record without chapters gives an empty string,
// which show_ended takes as the sign to keep Copy chapters hidden.
QString chapters_text(const QVariantMap& record) {
  QString text;
  for (const QVariant& chapter : record.value(QStringLiteral("chapters")).toList()) {
    const QVariantMap entry = chapter.toMap();
    text += entry.value(QStringLiteral("time")).toString() + QLatin1Char(' ') +
            entry.value(QStringLiteral("title")).toString() + QLatin1Char('\n');
  }
  return text;
}

// A record that is not a JSON object comes out as an empty map, since toMap() returns one for
// other variant types.
QVariantMap record_to_map(const nlohmann::ordered_json& record) { return to_variant(record).toMap(); }

QString output_location_text(const QString& output_path, const QString& file, bool chapters) {
  QString text;
  // The first path component decides the wording: ".output/reel.mp4" gives ".output" and the
  // hidden-folder text. The test for a slash keeps a bare name such as ".reel.mp4" from being
  // taken for a folder.
  const QString folder = output_path.section(QLatin1Char('/'), 0, 0);
  if (folder.startsWith(QLatin1Char('.')) && output_path.contains(QLatin1Char('/'))) {
    text = QStringLiteral("Saved in the game's hidden %1 folder (file managers hide it; Show in folder opens it):\n")
               .arg(folder);
  } else {
    text = QStringLiteral("Saved as:\n");
  }
  text += file;
  if (chapters) {
    text += QStringLiteral("\nChapter list beside it: ") +
            QString::fromStdString(chapter_list_path(file.toStdString()).filename().string());
  }
  return text;
}

RenderDialog::RenderDialog(QWidget* parent, JobPtr job, const std::filesystem::path& game_dir)
    : QDialog(parent), job_(std::move(job)), game_dir_(QFileInfo(game_dir).filePath()) {
  // Reads job_ and not the parameter, which was moved from in the initializer list.
  const QString label = job_->label().empty() ? QStringLiteral("Rendering") : QString::fromStdString(job_->label());
  setWindowTitle(label);
  setMinimumWidth(460);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 18, 20, 16);

  title_ = new QLabel(label, this);
  title_->setObjectName(QStringLiteral("RenderTitle"));
  title_->setStyleSheet(QLatin1String(TITLE_STYLE));
  layout->addWidget(title_);

  subline_ = new QLabel(this);
  subline_->setObjectName(QStringLiteral("RenderSubline"));
  subline_->setWordWrap(true);
  subline_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  theme::flag(subline_, "muted");
  layout->addWidget(subline_);

  bar_ = new QProgressBar(this);
  bar_->setObjectName(QStringLiteral("RenderProgress"));
  // Thousandths rather than percent, so the bar moves in finer steps than the percentage beside
  // it; poll scales progress to match.
  bar_->setRange(0, 1000);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  layout->addWidget(bar_);
  layout->addSpacing(6);

  auto* grid = new QGridLayout();
  step_ = add_value(grid, 0, QStringLiteral("Step"));
  progress_ = add_value(grid, 1, QStringLiteral("Progress"));
  elapsed_ = add_value(grid, 2, QStringLiteral("Elapsed"));
  eta_ = add_value(grid, 3, QStringLiteral("ETA"));
  layout->addLayout(grid);

  hint_ = new QLabel(QStringLiteral("You can close this window; the render keeps going."), this);
  hint_->setObjectName(QStringLiteral("RenderHint"));
  theme::flag(hint_, "muted");
  layout->addWidget(hint_);

  auto* buttons = new QHBoxLayout();
  cancel_ = new QPushButton(QStringLiteral("Cancel render"), this);
  cancel_->setObjectName(QStringLiteral("CancelRender"));
  theme::flag(cancel_, "danger");
  folder_ = new QPushButton(QStringLiteral("Show in folder"), this);
  folder_->setObjectName(QStringLiteral("ShowInFolder"));
  folder_->hide();
  play_ = new QPushButton(QStringLiteral("Play"), this);
  play_->setObjectName(QStringLiteral("Play"));
  theme::flag(play_, "primary");
  play_->hide();
  copy_chapters_ = new QPushButton(QStringLiteral("Copy chapters"), this);
  copy_chapters_->setObjectName(QStringLiteral("CopyChapters"));
  copy_chapters_->hide();
  close_ = new QPushButton(QStringLiteral("Close"), this);
  close_->setObjectName(QStringLiteral("Close"));
  // QDialog presses an auto-default button on Enter, and a focused button reacts to Space. With
  // both turned off, a stray key cannot cancel a render or start playback.
  for (QPushButton* button : {cancel_, copy_chapters_, folder_, play_, close_}) {
    button->setAutoDefault(false);
    button->setFocusPolicy(Qt::NoFocus);
  }
  buttons->addWidget(cancel_);
  buttons->addStretch(1);
  buttons->addWidget(copy_chapters_);
  buttons->addWidget(folder_);
  buttons->addWidget(play_);
  buttons->addWidget(close_);
  layout->addLayout(buttons);

  connect(cancel_, &QPushButton::clicked, this, &RenderDialog::cancel);
  // Close hides instead of destroying, so the timer and the job pointer live on and the end is
  // still reported.
  connect(close_, &QPushButton::clicked, this, &QWidget::hide);
  connect(play_, &QPushButton::clicked, this, [this] { Q_EMIT play_file(output_file()); });
  // Reads chapters_ at the moment of the click, so the connection can be made here although the
  // text is filled in by show_ended.
  connect(copy_chapters_, &QPushButton::clicked, this, [this] {
    QGuiApplication::clipboard()->setText(chapters_);
    copy_chapters_->setText(QStringLiteral("Chapters copied"));
  });
  connect(folder_, &QPushButton::clicked, this,
          [this] { Q_EMIT show_folder(QFileInfo(output_file()).absolutePath()); });

  // The timer and the single shot below both lead to poll, which ignores calls once the end has
  // been reported.
  connect(&timer_, &QTimer::timeout, this, &RenderDialog::poll);
  timer_.start(500);
  // The first poll comes from the event loop, so a job that ended before
  // the caller connected finished_job is still reported to it.
  QTimer::singleShot(0, this, &RenderDialog::poll);
}

// Puts the heading in row 0 and the value in row 1 of the given column. The labels belong to the
// dialog; the caller keeps the returned one to update it. The object name comes from the key as
// written, so "Step" gives "StepValue" while its heading shows "STEP".
QLabel* RenderDialog::add_value(QGridLayout* grid, int column, const QString& key) {
  auto* heading = new QLabel(key.toUpper(), this);
  theme::flag(heading, "heading");
  grid->addWidget(heading, 0, column);
  auto* value = new QLabel(DASH, this);
  value->setObjectName(key + QStringLiteral("Value"));
  value->setStyleSheet(QStringLiteral("font-size: 15px;"));
  grid->addWidget(value, 1, column);
  return value;
}

QString RenderDialog::output_file() const {
  if (output_path_.isEmpty()) return game_dir_;
  // filePath() returns an absolute output_path unchanged and joins a relative one to the game
  // folder; cleanPath() then removes "." and ".." parts and doubled slashes.
  return QDir::cleanPath(QDir(game_dir_).filePath(output_path_));
}

void RenderDialog::poll() {
  // A poll already waiting in the event loop when the end is reported must not emit finished_job
  // again.
  if (reported_) return;
  const nlohmann::ordered_json record = job_->to_dict();
  const double progress = number(record, "progress");
  const double elapsed = number(record, "elapsed");
  // progress is a fraction of 1: 0.4567 sets the bar to 457 and the text to 46%. The clamp keeps
  // the bar inside its range, as QProgressBar ignores a value outside it.
  bar_->setValue(static_cast<int>(std::clamp(std::lround(progress * 1000), 0L, 1000L)));
  progress_->setText(QStringLiteral("%1%").arg(std::lround(progress * 100)));
  const QVariantMap map = record_to_map(record);
  step_->setText(step_text(record));
  elapsed_->setText(fmt_clock(elapsed));
  // Must be stored before show_ended runs, since output_file() builds the displayed and the played
  // path from it.
  output_path_ = QString::fromStdString(text(record, "output_path"));

  // Any other status, a missing one included, is treated as the end of the job.
  if (text(record, "status") == "running") {
    // The step column has no room to spare: the count goes on the sub-line.
    subline_->setText(reused_text(map));
    // The engine's own estimate, once it has one.
    const auto remaining = record.find("remaining");
    eta_->setText(remaining != record.end() && remaining->is_number() ? fmt_clock(remaining->get<double>()) : DASH);
    return;
  }
  show_ended(record, map);
}

void RenderDialog::show_ended(const nlohmann::ordered_json& record, const QVariantMap& map) {
  // Set before anything else, so that if a slot of finished_job runs its own event loop, a poll
  // delivered there returns at once.
  reported_ = true;
  timer_.stop();
  eta_->setText(DASH);
  cancel_->hide();
  // The render no longer "keeps going": the hint would now mislead.
  hint_->hide();

  const std::string status = text(record, "status");
  // The warning colour stands for the cancelled case; the done and error branches replace it.
  const char* colour = theme::WARN;
  if (status == "done") {
    title_->setText(text(record, "kind") == "reel" ? QStringLiteral("Reel ready") : QStringLiteral("Preview ready"));
    colour = theme::ACCENT_2;
    // Filled before the location text, which mentions the chapter list file only when there are
    // chapters.
    chapters_ = chapters_text(map);
    QString where = output_location_text(output_path_, output_file(), !chapters_.isEmpty());
    const QString left_out = left_out_text(map);
    if (!left_out.isEmpty()) where += QLatin1Char('\n') + left_out;
    subline_->setText(where);
    folder_->show();
    play_->show();
    copy_chapters_->setToolTip(chapters_);
    copy_chapters_->setVisible(!chapters_.isEmpty());
  } else if (status == "error") {
    title_->setText(QStringLiteral("Render failed"));
    colour = theme::DANGER;
    subline_->setText(QString::fromStdString(text(record, "error")));
  } else {
    // Takes every status other than "done" and "error". In all three branches the new title also
    // replaces the "Cancelling…" that cancel() may have left.
    title_->setText(QStringLiteral("Render cancelled"));
  }
  title_->setStyleSheet(QLatin1String(TITLE_STYLE) + QStringLiteral(" color: %1;").arg(QLatin1String(colour)));
  // Copies the title just chosen, so this has to follow the branches above.
  setWindowTitle(title_->text());
  // Measures the sub-line, so its final text must be in place. The signal comes last, so its
  // receivers find the dialog in its finished state.
  fit_to_text();
  Q_EMIT finished_job(map);
}

// An ended render names a full path or ffmpeg's message, which wrap only at
// spaces, and the dialog was sized for the shorter running text: it widens
// to the longest unbroken run (within the screen) and grows to the sub-line's
// height at that width, so no line is cut, and stays on the screen.
void RenderDialog::fit_to_text() {
  // Applies the style sheet now; otherwise the font measured below could differ from the one
  // drawn.
  subline_->ensurePolished();
  const QFontMetrics metrics(subline_->font());
  int widest = 0;
  for (const QString& line : subline_->text().split(QLatin1Char('\n')))
    for (const QString& run : line.split(QLatin1Char(' '), Qt::SkipEmptyParts))
      widest = std::max(widest, metrics.horizontalAdvance(run) + 2);
  const QScreen* shown_on = screen();
  const QRect room = shown_on ? shown_on->availableGeometry() : QRect();
  const QMargins margins = layout()->contentsMargins();
  // The room left for text is the screen less the layout margins and 40 pixels to spare: 1920 wide
  // with margins of 20 and 20 leaves 1840. Without a known screen the longest run sets the width
  // alone.
  const int most = room.isValid() ? room.width() - margins.left() - margins.right() - 40 : widest;
  subline_->setMinimumWidth(std::min(widest, most));
  // Taken before adjustSize(), which changes the size and with it the centre.
  const QPoint centre = frameGeometry().center();
  layout()->activate();
  adjustSize();
  if (room.isValid() && isVisible()) {
    QRect frame = frameGeometry();
    frame.moveCenter(centre);  // grows about where it stood
    // Right and bottom are limited first, left and top last. For a dialog larger than the screen
    // the last two win, so the title and the start of the text stay in view.
    frame.moveRight(std::min(frame.right(), room.right()));
    frame.moveBottom(std::min(frame.bottom(), room.bottom()));
    frame.moveLeft(std::max(frame.left(), room.left()));
    frame.moveTop(std::max(frame.top(), room.top()));
    move(frame.topLeft());
  }
}

// Asks the job to stop and returns; the dialog stays in its running state until a poll sees the
// status change. Disabling the button keeps a second click from repeating the request.
void RenderDialog::cancel() {
  cancel_->setEnabled(false);
  title_->setText(QStringLiteral("Cancelling\u2026"));
  job_->cancel();
}

// QDialog would answer Escape with reject(), which also emits rejected and finished. Here it hides
// the window just as Close does.
void RenderDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    hide();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace skarvel::editor
