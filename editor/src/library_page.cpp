/*
 * Turns the game records found on disk into a searchable card grid and offers the actions on a
 * card. A scan reads the records and their clips.json, replaces the in-memory list only when
 * something shown prominently changed, and then queues cover jobs on a small thread pool. Filling
 * the grid works from that list and the search text alone, so typing touches no disk. Cover jobs
 * hand back a file path through a queued signal, and the pixmap is loaded and kept on the GUI
 * thread, where later refills find it again. Scans come from the constructor, the button, the
 * periodic timer, the debounced folder watcher and showing the page.
 */
#include "library_page.h"

#include <algorithm>
#include <system_error>

#include <QDir>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

#include "game_card_delegate.h"
#include "icons.h"
#include "skarvel/game_cover.h"
#include "skarvel/json_util.h"
#include "theme.h"

namespace skarvel::editor {

namespace fs = std::filesystem;

namespace {

constexpr const char* SYNCING_TIP = "Still syncing from the phone - it opens once every clip has arrived";

// Paths cross to Qt and back as UTF-16, so names with non-ASCII letters do not depend on the
// platform's narrow encoding.
QString to_qstring(const fs::path& path) { return QString::fromStdU16String(path.u16string()); }
fs::path to_path(const QString& text) { return fs::path(text.toStdU16String()); }
QString qs(const std::string& text) { return QString::fromStdString(text); }

OrderedJson read_clips_json(const fs::path& game) {
  return read_json_object_lenient(game / "clips.json");
}

// Counts clips, not POIs: a clip with three POIs adds one. A missing or non-array "clips" gives 0,
// and entries that are not objects are skipped.
std::int64_t pois_in(const OrderedJson& clips_json) {
  const OrderedJson& clips = member_or_null(clips_json, "clips");
  if (!clips.is_array()) return 0;
  return std::count_if(clips.begin(), clips.end(), [](const OrderedJson& entry) {
    return entry.is_object() && json_truthy(member_or_null(entry, "pois"));
  });
}

// The master reel to play: the first "*_master.mp4" by path in a sub-folder
// of .output, else .output/output.mp4.
fs::path reel_file(const fs::path& game) {
  const fs::path output = game / ".output";
  std::vector<fs::path> masters;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable .output from throwing: the loop just
  // ends and the output.mp4 fallback applies.
  for (fs::directory_iterator sub(output, ec); !ec && sub != fs::directory_iterator();
       sub.increment(ec)) {
    // A separate error code per sub-folder, so one that cannot be read is passed over without
    // ending the outer walk.
    std::error_code sub_ec;
    if (!sub->is_directory(sub_ec)) continue;
    for (fs::directory_iterator f(sub->path(), sub_ec); !sub_ec && f != fs::directory_iterator();
         f.increment(sub_ec)) {
      if (f->path().filename().string().ends_with("_master.mp4")) masters.push_back(f->path());
    }
  }
  // Directory iteration order is unspecified, so sorting makes the choice repeatable. The
  // sub-folder name decides before the file name: a/9_master.mp4 comes before b/1_master.mp4.
  std::sort(masters.begin(), masters.end());
  return masters.empty() ? output / "output.mp4" : masters.front();
}

// The fields a card shows prominently; a change in any of them rebuilds the
// cards, a change elsewhere (date, venue) alone does not.
std::tuple<const std::string&, const std::string&, std::int64_t, bool, std::int64_t, const std::string&>
card_key(const GameRecord& game, std::int64_t pois) {
  // The tuple refers to the strings inside `game` instead of copying them, so it must not outlive
  // the record. `pois` and the numbers are copied.
  return {game.id, game.state, game.clips, game.reel, pois, game.title};
}

// `query` must already be lower-case, as fill() passes it, since only the record's text is lowered
// here. The fields are joined by spaces, so a query may run across neighbours: title "Cup" and
// team "Reds" match "cup reds".
bool matches(const GameRecord& game, const QString& query) {
  const QString text = QStringList{qs(game.title), qs(game.team), qs(game.opponent),
                                   qs(game.venue), qs(game.when), qs(game.id)}
                           .join(QLatin1Char(' '))
                           .toLower();
  return text.contains(query);
}

// The card grid, with 12 px of space around the cards inside the view.
class CardGrid : public QListView {
 public:
  explicit CardGrid(QWidget* parent) : QListView(parent) { setViewportMargins(12, 12, 12, 12); }
};

// Cover results cross from the pool threads to the page by a queued signal.
class CoverReporter : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 Q_SIGNALS:
  // An empty `path` reports that no cover was obtained.
  void done(const QString& id, const QString& path);
};

}  // namespace

std::int64_t poi_count(const fs::path& game) { return pois_in(read_clips_json(game)); }

fs::path thumb_cache_dir() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  const fs::path root = base.isEmpty() ? to_path(QDir::homePath()) / ".cache" / "skarvel-editor"
                                       : to_path(base);
  return root / "game-cards";
}

LibraryPage::LibraryPage(fs::path library, QWidget* parent)
    : LibraryPage(std::move(library), Timing{}, parent) {}

LibraryPage::LibraryPage(const QString& library, QWidget* parent)
    : LibraryPage(to_path(library), Timing{}, parent) {}

LibraryPage::LibraryPage(fs::path library, Timing timing, QWidget* parent)
    : QWidget(parent), library_(std::move(library)), cache_dir_(thumb_cache_dir()), opener_(open_with_desktop) {
  setObjectName(QStringLiteral("Editor"));
  // A plain QWidget subclass paints a style sheet background only with this attribute set.
  setAttribute(Qt::WA_StyledBackground);
  pool_.setMaxThreadCount(COVER_THREADS);

  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("Header"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(16, 10, 16, 10);
  row->setSpacing(10);
  auto* title = new QLabel(QStringLiteral("Skarvel Video"), header);
  title->setObjectName(QStringLiteral("AppTitle"));
  auto* games_label = new QLabel(QStringLiteral("Games"), header);
  theme::flag(games_label, "muted");
  search_ = new QLineEdit(header);
  search_->setPlaceholderText(QStringLiteral("Search team, opponent, venue\u2026"));
  search_->setClearButtonEnabled(true);
  search_->setFixedWidth(300);
  auto* rescan_button = new QPushButton(header);
  rescan_button->setIcon(icons::reload());
  rescan_button->setToolTip(QStringLiteral("Rescan the games folder"));
  rescan_button->setFocusPolicy(Qt::NoFocus);
  auto* sync = new QPushButton(QStringLiteral("Sync from Drive"), header);
  theme::flag(sync, "primary");
  sync->setToolTip(QStringLiteral("Download games the phone uploaded to Google Drive"));
  sync->setFocusPolicy(Qt::NoFocus);
  status_ = new QLabel(header);
  status_->setObjectName(QStringLiteral("LibraryStatus"));
  // A long path is cut at the header's edge (whole in the tooltip) rather
  // than pushing the buttons off a small screen.
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  theme::flag(status_, "status", QStringLiteral("error"));
  row->addWidget(title);
  row->addWidget(games_label);
  row->addSpacing(12);
  row->addWidget(status_, 1);
  row->addWidget(search_);
  row->addWidget(rescan_button);
  row->addWidget(sync);

  model_ = new QStandardItemModel(this);
  grid_ = new CardGrid(this);
  grid_->setObjectName(QStringLiteral("LibraryGrid"));
  grid_->setModel(model_);
  grid_->setItemDelegate(new GameCardDelegate(grid_));
  grid_->setViewMode(QListView::IconMode);
  grid_->setGridSize(QSize(CARD_W, CARD_H));
  // Holds because fill() gives every item the same size hint; the view may then measure one item
  // for all.
  grid_->setUniformItemSizes(true);
  grid_->setResizeMode(QListView::Adjust);
  grid_->setMovement(QListView::Static);
  grid_->setSpacing(0);
  grid_->setSelectionMode(QAbstractItemView::NoSelection);
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->setFocusPolicy(Qt::NoFocus);
  grid_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  grid_->setMouseTracking(true);
  grid_->setContextMenuPolicy(Qt::CustomContextMenu);
  grid_->setFrameShape(QFrame::NoFrame);

  message_ = new QLabel(this);
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  theme::flag(message_, "muted");

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(header);
  // The grid and the message have equal stretch, but fill() shows just one of them, which then
  // takes the whole area below the header.
  column->addWidget(grid_, 1);
  column->addWidget(message_, 1);

  auto* reporter = new CoverReporter(this);
  reporter_ = reporter;
  // The signal is emitted on a pool thread, while on_cover() touches the model and creates a
  // QPixmap, which belongs on the GUI thread. The queued connection makes that switch.
  connect(reporter, &CoverReporter::done, this, &LibraryPage::on_cover, Qt::QueuedConnection);
  connect(search_, &QLineEdit::textChanged, this, &LibraryPage::fill);
  connect(rescan_button, &QPushButton::clicked, this, &LibraryPage::rescan);
  connect(sync, &QPushButton::clicked, this, &LibraryPage::sync_drive);
  connect(grid_, &QListView::clicked, this, &LibraryPage::on_clicked);
  connect(grid_, &QListView::customContextMenuRequested, this, &LibraryPage::on_context_menu);

  watcher_ = new QFileSystemWatcher(this);
  std::error_code ec;
  if (fs::is_directory(library_, ec)) watcher_->addPath(to_qstring(library_));
  // Each change restarts the single-shot timer, so a burst leads to one scan: with 500 ms, changes
  // at 0, 200 and 400 ms scan at about 900 ms.
  connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { debounce_.start(); });

  debounce_.setSingleShot(true);
  debounce_.setInterval(timing.debounce_ms);
  connect(&debounce_, &QTimer::timeout, this, &LibraryPage::on_folder_changed);
  rescan_timer_.setInterval(timing.rescan_ms);
  connect(&rescan_timer_, &QTimer::timeout, this, [this] {
    if (isVisible()) rescan();
  });
  rescan_timer_.start();

  // Needed before the first scan: rescan() refills only when the list differs from games_, and for
  // an empty library both are empty, so the "No games" message would never be set.
  fill();
  rescan();
}

// Running jobs hold a raw pointer to the reporter, a child object that the base class destructor
// deletes, so they must have ended before this body returns.
LibraryPage::~LibraryPage() {
  // Covers not started yet are dropped; running ones finish their frame.
  pool_.clear();
  pool_.waitForDone();
}

void LibraryPage::rescan() {
  ++scans_;
  pending_scan_ = false;
  std::error_code ec;
  std::vector<GameRecord> records;
  if (fs::is_directory(library_, ec)) {
    records = scan_games(library_);
    // A library created after the page, or removed and made again, is
    // watched from now on.
    if (watcher_->directories().isEmpty()) watcher_->addPath(to_qstring(library_));
  }

  std::vector<Game> fresh;
  fresh.reserve(records.size());
  std::vector<std::optional<CoverFrame>> covers;
  covers.reserve(records.size());
  for (GameRecord& record : records) {
    const fs::path folder = library_ / record.id;
    const OrderedJson clips_json = read_clips_json(folder);
    // One read of clips.json serves both the cover choice and the POI count. The folder is taken
    // from the record's id before the record is moved away below.
    covers.push_back(cover_in(folder, clips_json));
    fresh.push_back({std::move(record), pois_in(clips_json)});
  }

  // The four-iterator form also compares lengths, so an added or removed game counts as a change,
  // and so does a different order.
  const bool same = std::equal(fresh.begin(), fresh.end(), games_.begin(), games_.end(),
                               [](const Game& a, const Game& b) {
                                 return card_key(a.record, a.pois) == card_key(b.record, b.pois);
                               });
  if (!same) {
    games_ = std::move(fresh);
    fill();
  }

  // covers[i] belongs to games_[i] in both cases: either games_ was just replaced by the fresh
  // list, or the keys, which include the id, matched position by position.
  for (std::size_t i = 0; i < covers.size(); ++i) {
    if (!covers[i]) continue;
    const std::string& id = games_[i].record.id;
    // The key is the game, clip and time, so repeated scans do not queue the same frame twice, not
    // even after a failed attempt. If the chosen time moves from 3.5 to 4.0, the key is new and
    // another job starts.
    if (started_.emplace(id, covers[i]->clip, covers[i]->t).second) start_cover(id);
  }
}

// The job gets copies of the paths and the id and uses no page members, so a rescan may replace
// games_ while it runs. Exceptions are caught inside because none may leave a pool thread.
void LibraryPage::start_cover(const std::string& id) {
  const fs::path game = library_ / id;
  auto* reporter = static_cast<CoverReporter*>(reporter_);
  pool_.start([game, id, reporter, cache_dir = cache_dir_] {
    QString result;
    try {
      if (const auto cover = cached_cover(cache_dir, game, id)) result = to_qstring(*cover);
    } catch (...) {
      // No cover: the card keeps its plain picture area.
      result.clear();
    }
    Q_EMIT reporter->done(qs(id), result);
  });
}

// A failed job or unreadable image leaves an earlier cover in place. The pixmap is stored even if
// the search currently hides the card, and fill() applies it once the card returns.
void LibraryPage::on_cover(const QString& id, const QString& path) {
  if (path.isEmpty()) return;
  const QPixmap pixmap(path);
  if (pixmap.isNull()) return;
  covers_.insert(id, pixmap);
  for (int row = 0; row < model_->rowCount(); ++row) {
    QStandardItem* item = model_->item(row);
    if (qs(item->data(ROLE_GAME).value<GameRecord>().id) == id) item->setData(pixmap, ROLE_THUMB);
  }
  Q_EMIT cover_arrived(id);
}

void LibraryPage::fill() {
  const QString query = search_->text().trimmed().toLower();
  // Read before the rows are removed, because emptying the model resets the scroll range.
  const int scroll = grid_->verticalScrollBar()->value();

  QList<QStandardItem*> items;
  for (const Game& game : games_) {
    if (!query.isEmpty() && !matches(game.record, query)) continue;
    const QString id = qs(game.record.id);
    auto* item = new QStandardItem;
    item->setData(QVariant::fromValue(game.record), ROLE_GAME);
    item->setData(QVariant::fromValue<qint64>(game.pois), ROLE_POIS);
    if (const auto cover = covers_.constFind(id); cover != covers_.cend()) {
      item->setData(*cover, ROLE_THUMB);
    }
    item->setSizeHint(QSize(CARD_W, CARD_H));
    item->setToolTip(game.record.state == "ready" ? id : QString::fromLatin1(SYNCING_TIP));
    item->setEditable(false);
    item->setDragEnabled(false);
    items.append(item);
  }

  // An empty library takes precedence over the search text, so the message about missing games
  // appears even with a query typed.
  if (games_.empty()) {
    message_->setText(QStringLiteral("No games in %1 yet.\n\nRecord a game on the phone, then use "
                                     "Sync from Drive, or plug the phone in and run skarvel_sync.")
                          .arg(to_qstring(library_)));
  } else if (items.isEmpty()) {
    message_->setText(QStringLiteral("No game matches the search."));
  }

  const bool any = !items.isEmpty();
  grid_->setUpdatesEnabled(false);
  // Removing the rows deletes the old items along with their thumbnails, which is why covers_
  // keeps its own copies. The model takes ownership of the new items when they are appended.
  model_->removeRows(0, model_->rowCount());
  if (any) model_->invisibleRootItem()->appendRows(items);
  grid_->setVisible(any);
  message_->setVisible(!any);
  // Lay out now so the old scroll position can be restored before painting.
  grid_->doItemsLayout();
  // The scroll bar clamps the value: an old position of 900 with a new maximum of 400 ends at 400.
  grid_->verticalScrollBar()->setValue(scroll);
  grid_->setUpdatesEnabled(true);
}

// Clicks on cards in another state are ignored here, since those items still receive them.
void LibraryPage::on_clicked(const QModelIndex& index) {
  const GameRecord game = index.data(ROLE_GAME).value<GameRecord>();
  if (game.state == "ready") Q_EMIT open_game(qs(game.id));
}

// The pointer leads into games_ and is valid only until a rescan replaces the list, so callers
// must not keep it.
const LibraryPage::Game* LibraryPage::find_game(const QString& id) const {
  const auto it = std::find_if(games_.begin(), games_.end(),
                               [&](const Game& game) { return qs(game.record.id) == id; });
  return it == games_.end() ? nullptr : &*it;
}

// The actions capture the id and folder by value, not the Game pointer, because timers keep
// running while the menu is open and a rescan may replace games_.
std::unique_ptr<QMenu> LibraryPage::card_menu(const QString& id) {
  const Game* game = find_game(id);
  if (!game) return nullptr;
  auto menu = std::make_unique<QMenu>(this);
  const fs::path folder = library_ / game->record.id;
  if (game->record.state == "ready") {
    connect(menu->addAction(QStringLiteral("Open")), &QAction::triggered, this,
            [this, id] { Q_EMIT open_game(id); });
  }
  // Each attempt overwrites the header status, so a successful open clears the previous failure
  // text.
  const auto open = [this](const QString& path) {
    const bool opened = opener_(QUrl::fromLocalFile(path));
    const QString text = opened ? QString() : open_failed_text(path);
    status_->setText(text);
    status_->setToolTip(text);
  };
  if (game->record.reel) {
    // The reel is looked up when the action is triggered, not when the menu is built, so it
    // reflects the files present at that moment.
    connect(menu->addAction(QStringLiteral("Play the reel")), &QAction::triggered, this,
            [open, folder] { open(to_qstring(reel_file(folder))); });
  }
  connect(menu->addAction(QStringLiteral("Show in folder")), &QAction::triggered, this,
          [open, folder] { open(to_qstring(folder)); });
  return menu;
}

void LibraryPage::set_opener(Opener opener) { opener_ = std::move(opener); }

QString LibraryPage::status() const { return status_->text(); }

void LibraryPage::on_context_menu(const QPoint& pos) {
  const QModelIndex index = grid_->indexAt(pos);
  if (!index.isValid()) return;
  const auto menu = card_menu(qs(index.data(ROLE_GAME).value<GameRecord>().id));
  // exec() blocks in its own event loop until the menu closes; the menu is deleted on return.
  if (menu) menu->exec(grid_->viewport()->mapToGlobal(pos));
}

void LibraryPage::on_folder_changed() {
  // A hidden page does no scanning; it catches up when shown.
  if (isVisible()) {
    rescan();
  } else {
    pending_scan_ = true;
  }
}

void LibraryPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // rescan() clears the flag. Timer ticks skipped while hidden do not set it, so without a folder
  // change the page waits for the next tick, up to 5 seconds by default.
  if (pending_scan_) rescan();
}

}  // namespace skarvel::editor

#include "library_page.moc"
