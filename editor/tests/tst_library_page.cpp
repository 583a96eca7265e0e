// The library page over a real games folder: cards and badges for every
// game state, covers, the search filter, rescans (by call, by the
// folder watcher, by the timer only while shown) that keep the cards and the
// scroll position, clicks, and that nothing is ever written into a game.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "game_card_delegate.h"
#include "library_page.h"
#include "skarvel/game_cover.h"
#include "test_support.h"
#include "theme.h"

namespace fs = std::filesystem;
using skarvel::GameRecord;
using skarvel::editor::LibraryPage;
using skarvel::test::copy_clip;
using skarvel::test::TempDir;
using skarvel::test::write_text;
namespace ed = skarvel::editor;

namespace {

// Every clip in these libraries is copied with this one spec, so the tests tell games apart by
// file names, counts and JSON, not by the video in them.
const skarvel::test::ClipSpec TINY{2.0, 160, 120, 30, false};

// The arguments go into the JSON as they are, without escaping, so a quote or backslash in one
// would make the manifest invalid. An empty argument still writes its key, with an empty string.
std::string manifest(const std::string& title, const std::string& team, const std::string& start) {
  return R"({"game": {"title": ")" + title + R"(", "team": ")" + team + R"(", "start_iso": ")" +
         start + R"("}})";
}

// Five games, one per state the cards show, newest first:
//   empty_game (Oct, no clips), ready_game (Sep 19, team Home Gym, a POI),
//   reel_game (Sep 5, a master reel), sync_expected (Aug 2, 12 of 30),
//   sync_open (Aug 1, syncing, no expected count).
void make_library(const fs::path& lib) {
  write_text(lib / "empty_game" / "game.json", manifest("", "", "2026-10-03T11:00"));

  // The POIs of b.mp4 are out of order on purpose of the checks below: the card counts one clip
  // with POIs, not two POIs, and the cover is expected at 0.75, the earlier time, though 1.5 is
  // listed first.
  const fs::path ready = lib / "ready_game";
  write_text(ready / "game.json", manifest("Saturday final", "Home Gym", "2026-09-19T18:00:00+02:00"));
  copy_clip(TINY, ready / "a.mp4");
  copy_clip(TINY, ready / "b.mp4");
  write_text(ready / "clips.json",
             R"({"clips": [{"filename": "a.mp4", "order": 1, "pois": []},
                           {"filename": "b.mp4", "order": 2, "pois": [1.5, 0.75]}]})");

  // The master file is empty: the "Reel built" badge expected below needs the file to be there,
  // not to be playable.
  const fs::path reel = lib / "reel_game";
  write_text(reel / "game.json", manifest("Cup round", "Rivers", "2026-09-05T10:00"));
  copy_clip(TINY, reel / "rally.mp4");
  write_text(reel / ".output" / "Cup round" / "Cup round_master.mp4", "");

  // The files run from c10.mp4 to c21.mp4. The badge "Syncing 12/30" takes 12 from these files and
  // 30 from expected_clips.
  const fs::path expected = lib / "sync_expected";
  write_text(expected / "game.json", manifest("", "", "2026-08-02T09:00"));
  for (int i = 0; i < 12; ++i) copy_clip(TINY, expected / ("c" + std::to_string(10 + i) + ".mp4"));
  write_text(expected / ".sync.json", R"({"state": "partial", "expected_clips": 30})");

  const fs::path open = lib / "sync_open";
  write_text(open / "game.json", manifest("", "", "2026-08-01T09:00"));
  copy_clip(TINY, open / "x.mp4");
  write_text(open / ".sync.json", R"({"state": "partial"})");
}

QListView* grid_of(LibraryPage& page) { return page.findChild<QListView*>(QStringLiteral("LibraryGrid")); }
// The message label has no object name to search by, so it is recognised as the first label with
// word wrap. A second wrapping label on the page could be returned instead.
QLabel* message_of(LibraryPage& page) {
  for (QLabel* label : page.findChildren<QLabel*>()) {
    if (label->wordWrap()) return label;
  }
  return nullptr;
}

// A row outside the model gives an invalid index and so a default GameRecord with no error;
// callers keep to rows below rowCount.
GameRecord record_at(LibraryPage& page, int row) {
  return grid_of(page)->model()->index(row, 0).data(ed::ROLE_GAME).value<GameRecord>();
}

// The ids come in row order from the model the grid shows, so comparing this list checks both the
// sorting and the search filter.
QStringList shown_ids(LibraryPage& page) {
  QStringList ids;
  const int rows = grid_of(page)->model()->rowCount();
  for (int row = 0; row < rows; ++row) ids << QString::fromStdString(record_at(page, row).id);
  return ids;
}

// Gives -1 when the game is not shown, for example when the filter hides it.
int row_of(LibraryPage& page, const QString& id) { return shown_ids(page).indexOf(id); }

struct Shown {
  std::unique_ptr<LibraryPage> page;
  // The first timing value is the interval of the rescan timer, the second the quiet time of the
  // folder watcher. The default interval is so long that the timer does not fire within a test,
  // which leaves only the scans the test causes.
  explicit Shown(const fs::path& lib, LibraryPage::Timing timing = {10'000'000, 500}, QSize size = {1200, 800})
      : page(std::make_unique<LibraryPage>(lib, timing)) {
    page->resize(size);
    page->show();
    (void)QTest::qWaitForWindowExposed(page.get());
  }
};

}  // namespace

// The tests share one library, built once in initTestCase and only read afterwards, because the
// expected ids, counts and badges depend on it. A test that adds or changes games makes its own
// TempDir. The private helpers reach into the page through its child widgets and model roles, so
// they follow changes there.
class TestLibraryPage : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    // Test mode has to come before the cache directory is asked for: the next line deletes that
    // whole directory, and in test mode QStandardPaths gives locations apart from the user's real
    // ones.
    QStandardPaths::setTestModeEnabled(true);
    fs::remove_all(ed::thumb_cache_dir());
    ed::theme::apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    make_library(lib_.path());
  }
  void cleanupTestCase() { fs::remove_all(ed::thumb_cache_dir()); }

  void cards_show_each_state() {
    // The page is never shown here, so the cards must already be there after construction. This is
    // also why visibility is checked with isVisibleTo, which tells whether a widget would show if
    // the page did; isVisible would be false for all of them.
    LibraryPage page(lib_.path());
    QCOMPARE(shown_ids(page), (QStringList{"empty_game", "ready_game", "reel_game", "sync_expected",
                                           "sync_open"}));
    struct Want {
      QString badge, counts;
      bool ready;
    };
    const std::map<QString, Want> want = {
        {"empty_game", {"No clips", "0 clips \u00b7 no POIs yet", false}},
        {"ready_game", {"", "2 clips \u00b7 1 with POIs", true}},
        {"reel_game", {"Reel built", "1 clip \u00b7 no POIs yet", true}},
        {"sync_expected", {"Syncing 12/30", "12 clips \u00b7 no POIs yet", false}},
        {"sync_open", {"Syncing\u2026", "1 clip \u00b7 no POIs yet", false}},
    };
    auto* model = grid_of(page)->model();
    for (int row = 0; row < model->rowCount(); ++row) {
      const QModelIndex index = model->index(row, 0);
      const GameRecord game = index.data(ed::ROLE_GAME).value<GameRecord>();
      // A game that is missing from the table makes at() throw, so an unexpected card cannot slip
      // through unchecked.
      const Want& w = want.at(QString::fromStdString(game.id));
      // A missing expected count is passed as 0, which gives "Syncing…" instead of a fraction. A
      // ready game without a reel has an empty badge.
      QCOMPARE(ed::card_badge(QString::fromStdString(game.state), game.clips,
                              game.expected_clips.value_or(0), game.reel),
               w.badge);
      QCOMPARE(ed::card_counts(game.clips, index.data(ed::ROLE_POIS).toLongLong()), w.counts);
      QCOMPARE(index.data(Qt::ToolTipRole).toString(),
               w.ready ? QString::fromStdString(game.id)
                       : QStringLiteral("Still syncing from the phone - it opens once every clip has arrived"));
      QCOMPARE(index.data(Qt::SizeHintRole).toSize(), QSize(ed::CARD_W, ed::CARD_H));
    }
    QVERIFY(grid_of(page)->isVisibleTo(&page));
    QVERIFY(!message_of(page)->isVisibleTo(&page));
  }

  void filter() {
    LibraryPage page(lib_.path());
    auto* search = page.findChild<QLineEdit*>();
    // The search ignores case and looks at the team: "HO" finds "Home Gym". The next search,
    // "2026-09", matches the start dates of two games and keeps them newest first.
    search->setText(QStringLiteral("HO"));
    QCOMPARE(shown_ids(page), QStringList{"ready_game"});
    search->setText(QStringLiteral("2026-09"));
    QCOMPARE(shown_ids(page), (QStringList{"ready_game", "reel_game"}));
    // Blanks alone count as no search, so all five games return.
    search->setText(QStringLiteral("   "));
    QCOMPARE(shown_ids(page).size(), 5);
    search->setText(QStringLiteral("no such team"));
    QCOMPARE(shown_ids(page).size(), 0);
    QVERIFY(!grid_of(page)->isVisibleTo(&page));
    QVERIFY(message_of(page)->isVisibleTo(&page));
    QCOMPARE(message_of(page)->text(), QStringLiteral("No game matches the search."));
    // A rescan keeps the search text and what it shows.
    search->setText(QStringLiteral("rivers"));
    page.rescan();
    QCOMPARE(search->text(), QStringLiteral("rivers"));
    QCOMPARE(shown_ids(page), QStringList{"reel_game"});
  }

  void empty_and_missing_library() {
    TempDir empty;
    // A folder that is empty and one that does not exist must look the same to the user, and the
    // second must not make the constructor fail.
    for (const fs::path& lib : {empty.path(), empty / "not-there"}) {
      LibraryPage page(lib);
      QCOMPARE(shown_ids(page).size(), 0);
      QVERIFY(message_of(page)->isVisibleTo(&page));
      QCOMPARE(message_of(page)->text(),
               QStringLiteral("No games in %1 yet.\n\nRecord a game on the phone, then use Sync from "
                              "Drive, or plug the phone in and run skarvel_sync.")
                   .arg(QString::fromStdString(lib.string())));
    }
  }

  // An unchanged rescan leaves the cards alone; a new game rebuilds them
  // and the scroll position stays where the user left it.
  void rescan_keeps_cards_and_scroll() {
    // Games without video files: no cover work in this test.
    TempDir lib;
    // Twelve games, 20260910 to 20260921. They have no game.json, so their place in the order can
    // only come from the folder name.
    for (int i = 10; i < 22; ++i) {
      write_text(lib / ("game_202609" + std::to_string(i) + "_1800") / "clips.json",
                 R"({"clips": [{"filename": "a.mp4", "pois": [1.0]}]})");
    }
    // The small window makes twelve cards overflow. Without a real scroll range the position
    // checks would pass at 0 and prove nothing, hence the check for more than 100.
    Shown shown(lib.path(), {10'000'000, 500}, {600, 500});
    LibraryPage& page = *shown.page;
    auto* model = qobject_cast<QStandardItemModel*>(grid_of(page)->model());
    QCOMPARE(model->rowCount(), 12);
    QScrollBar* bar = grid_of(page)->verticalScrollBar();
    const int scroll = bar->maximum() / 2;
    QVERIFY(scroll > 100);
    bar->setValue(scroll);
    // The item's address stands for the card's identity: the same pointer after a rescan means
    // that the model was not refilled. After the rebuild it is only compared, never dereferenced,
    // as the old item may be gone.
    const QStandardItem* first = model->item(0);
    page.rescan();
    QCOMPARE(model->item(0), first);
    QCOMPARE(bar->value(), scroll);

    const fs::path oldest = lib / "game_20260801_1800";
    write_text(oldest / "notes.txt", "x");  // a new game: the last card
    page.rescan();
    QCOMPARE(model->rowCount(), 13);
    QVERIFY(model->item(0) != first);
    QCOMPARE(bar->value(), scroll);
    // A POI added to a game changes its card.
    write_text(oldest / "clips.json", R"({"clips": [{"filename": "a.mp4", "pois": [1.0]}]})");
    // Row 12 is the thirteenth and oldest game. No file was added to the library folder itself, so
    // the rescan has to notice a change inside a game.
    page.rescan();
    QCOMPARE(model->index(12, 0).data(ed::ROLE_POIS).toLongLong(), 1);
  }

  // A burst of new folders rescans once after the quiet time; the timer
  // rescans only while the page is shown.
  void watcher_and_timer() {
    TempDir lib;
    write_text(lib / "game_20260901_1800" / "notes.txt", "x");
    Shown shown(lib.path(), {10'000'000, 300});
    LibraryPage& page = *shown.page;
    const int before = page.scans();
    // The folders come about 50 ms apart, well inside the quiet time of 300, so the three changes
    // must end in one scan. The wait of 500 after it gives a second scan time to show up before
    // the count is compared.
    for (int i = 2; i < 5; ++i) {
      write_text(lib / ("game_2026090" + std::to_string(i) + "_1800") / "notes.txt", "x");
      QTest::qWait(50);
    }
    QTRY_COMPARE_WITH_TIMEOUT(shown_ids(page).size(), 4, 5000);
    QTest::qWait(500);
    QCOMPARE(page.scans(), before + 1);

    // This page is built but not shown. The wait of 600 is longer than both its timer interval of
    // 40 and its quiet time of 300, so either would have scanned by then.
    LibraryPage timed(lib.path(), {40, 300});
    const int hidden_scans = timed.scans();
    write_text(lib / "game_20260910_1800" / "notes.txt", "x");
    QTest::qWait(600);
    QCOMPARE(timed.scans(), hidden_scans);  // neither timer nor watcher scans while hidden
    timed.show();
    // At least three more scans are needed, so a single scan on being shown would not pass; the
    // timer has to repeat.
    QTRY_VERIFY(timed.scans() > hidden_scans + 2);
    QCOMPARE(shown_ids(timed).size(), 5);
  }

  void clicks_open_only_ready_games() {
    Shown shown(lib_.path());
    LibraryPage& page = *shown.page;
    QSignalSpy opened(&page, &LibraryPage::open_game);
    QListView* grid = grid_of(page);
    // An item view gets its mouse events through the viewport, and visualRect is in viewport
    // coordinates, so the click goes there. The card must lie in the visible part of the grid.
    auto click = [&](const QString& id) {
      const QModelIndex index = grid->model()->index(row_of(page, id), 0);
      QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(index).center());
    };
    click(QStringLiteral("sync_expected"));
    click(QStringLiteral("empty_game"));
    QCOMPARE(opened.size(), 0);
    click(QStringLiteral("ready_game"));
    QCOMPARE(opened.size(), 1);
    QCOMPARE(opened.at(0).at(0).toString(), QStringLiteral("ready_game"));

    // The menu follows the same rule as the click: a game still syncing offers no "Open", and
    // "Play the reel" needs a built reel.
    const auto texts = [&](const QString& id) {
      QStringList names;
      const auto menu = page.card_menu(id);
      for (QAction* action : menu->actions()) names << action->text();
      return names;
    };
    QCOMPARE(texts("reel_game"), (QStringList{"Open", "Play the reel", "Show in folder"}));
    QCOMPARE(texts("sync_open"), QStringList{"Show in folder"});
  }

  // Covers are made into the per-user cache and reach the cards; the games
  // are left exactly as they were.
  void covers_never_write_into_games() {
    // Taken before the page exists and compared after the inner block has destroyed it, so
    // anything written while opening, running or closing is caught.
    const auto before = skarvel::test::tree_snapshot(lib_.path());
    {
      LibraryPage page(lib_.path());
      QSignalSpy arrived(&page, &LibraryPage::cover_arrived);
      page.resize(1200, 800);
      page.show();
      // Four of the five games have a clip, including the two still syncing; empty_game gets no
      // cover.
      QTRY_COMPARE_WITH_TIMEOUT(arrived.size(), 4, 60000);  // every game with a clip
      page.rescan();
      for (const QString& id : shown_ids(page)) (void)page.card_menu(id);
      QTest::qWait(200);
      QCOMPARE(arrived.size(), 4);  // made once per game and cover choice

      const QModelIndex ready = grid_of(page)->model()->index(row_of(page, "ready_game"), 0);
      QVERIFY(!ready.data(ed::ROLE_THUMB).value<QPixmap>().isNull());
      const auto bytes = static_cast<std::int64_t>(fs::file_size(lib_ / "ready_game" / "b.mp4"));
      // The cover comes from b.mp4 because a.mp4, though first in order, has no POI. The name
      // holds the clip's stem, its size in bytes and the time, so a clip of another size or an
      // earlier POI leads to another file.
      const fs::path cover = skarvel::cover_cache_path(ed::thumb_cache_dir(), "ready_game", "b.mp4", bytes, 0.75);
      QCOMPARE(cover.filename().string(), "b_" + std::to_string(bytes) + "_0.75.jpg");
      QVERIFY(fs::is_regular_file(cover));
      QVERIFY(page.grab().save(QStringLiteral("/tmp/library_page.png")));
    }
    QCOMPARE(skarvel::test::tree_snapshot(lib_.path()), before);
  }

 private:
  TempDir lib_;
};

QTEST_MAIN(TestLibraryPage)
#include "tst_library_page.moc"
