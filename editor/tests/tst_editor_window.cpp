// The editor window's logic on the offscreen platform: the game picker,
// which folders open, clip navigation, POI and tap-mark edits, the status
// line, stored settings and closing during a render.
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QtTest>

#include <filesystem>

#include "editor_window.h"
#include "held_job.h"
#include "params.h"
#include "render_dialog.h"
#include "session.h"
#include "skarvel/sidecar.h"
#include "test_support.h"
#include "theme.h"
#include "video_view.h"

using namespace skarvel;
using namespace skarvel::editor;
namespace fs = std::filesystem;

namespace {

// The picker reads date and time out of the folder name: 20260912_1830 is shown as 2026-09-12
// 18:30. The three folders are made in initTestCase, one for each state the picker tells apart.
constexpr const char* READY = "game_20260912_1830";
constexpr const char* SYNCING = "game_20260901_1000";
constexpr const char* EMPTY = "game_20260801_1000";

// The title goes into the JSON text as it is, so it must not contain quotes or backslashes.
void write_game_json(const fs::path& game, const std::string& title) {
  test::write_text(game / "game.json", "{\"game\": {\"title\": \"" + title + "\", \"team\": \"Home\"}}");
}

// Opens the sidecar afresh from disk, so a test sees what was really saved and not what the
// session holds in memory. The clip must have an entry in the file, as the result is dereferenced
// unchecked.
std::vector<double> stored_pois(const fs::path& game, const std::string& clip) {
  SidecarStore store(game / "clips.json");
  return store.clip(clip)->pois;
}

// What of `window` a user cannot see whole at its present size: a visible
// label, button or field reaching past the window (or, inside a scroll area,
// past its sides), or showing only part of its text.
QStringList cut_off(QWidget* window) {
  // Walks all descendants, measures each text widget against the window or its nearest scroll
  // area, and returns one line per problem. An empty list means everything fits.
  QStringList problems;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    // isVisibleTo() leaves out widgets on a hidden page. Separate windows and widgets without any
    // area cannot be cut off by this window.
    if (!w->isVisibleTo(window) || w->isWindow() || w->size().isEmpty()) continue;
    const bool text_widget = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) ||
                             qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w);
    // Widgets placed inside a line edit, such as its clear button, belong to the field and are not
    // measured on their own.
    if (!text_widget || qobject_cast<QLineEdit*>(w->parentWidget())) continue;
    QAbstractScrollArea* area = nullptr;
    for (QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget())
      if ((area = qobject_cast<QAbstractScrollArea*>(p))) break;
    // Both rectangles are mapped to the window's coordinates, so they can be compared however
    // deeply the widget is nested.
    const QRect rect(w->mapTo(window, QPoint(0, 0)), w->size());
    const QRect bounds = area ? QRect(area->viewport()->mapTo(window, QPoint(0, 0)), area->viewport()->size())
                              : window->rect();
    const QString name = w->metaObject()->className() + QStringLiteral(" \"") +
                         (qobject_cast<QLabel*>(w) ? qobject_cast<QLabel*>(w)->text()
                          : qobject_cast<QAbstractButton*>(w) ? qobject_cast<QAbstractButton*>(w)->text()
                                                              : w->objectName()) + QStringLiteral("\"");
    // Inside a scroll area the bottom edge is not checked, because scrolling down reaches it;
    // sticking out at the sides counts in both cases.
    if (rect.left() < bounds.left() || rect.right() > bounds.right() ||
        (!area && rect.bottom() > bounds.bottom())) {
      problems << name + QStringLiteral(" lies outside the window");
      continue;
    }
    if (auto* label = qobject_cast<QLabel*>(w)) {
      // A label with the Ignored policy takes whatever width it gets, so its size hint says
      // nothing about being cut.
      if (label->text().isEmpty() || label->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored) continue;
      // Wrapped text is cut when it needs more height at its present width, single-line text when
      // it needs more width. One pixel of difference is tolerated.
      const bool fits = label->wordWrap() ? label->heightForWidth(label->width()) <= label->height() + 1
                                          : label->sizeHint().width() <= label->width() + 1;
      if (!fits) problems << name + QStringLiteral(" is cut");
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      if (!button->text().isEmpty() && button->sizeHint().width() > button->width() + 1)
        problems << name + QStringLiteral(" is cut");
    }
  }
  return problems;
}

}  // namespace

// The tests share one library and run in the order they are declared. An edit to the ready game
// stays in its clips.json after the window is gone, so a test that changes clips others rely on
// has to put them back before it ends.
class EditorWindowTest : public QObject {
  Q_OBJECT

 private:
  // Must stay above library_, whose path is built from it.
  test::TempDir tmp_;
  fs::path library_ = tmp_ / "games";
  test::TempDir settings_dir_;

  // Builds a window whose failed openings fail the running test with the window's own message.
  // QFAIL returns from the lambda alone, so the test goes on to its next check.
  std::unique_ptr<EditorWindow> make_window(const fs::path& library) {
    auto window = std::make_unique<EditorWindow>(QString::fromStdString(library.string()));
    window->prompts().open_failed = [](QWidget*, const QString& message) { QFAIL(qPrintable(message)); };
    return window;
  }

  // Opens the ready game and waits until its first clip shows a frame.
  void open_ready(EditorWindow& w) {
    // Opening is asynchronous: the session appears first, then the player loads the clip. Either
    // media status means that a clip is ready, so both are accepted.
    w.open_game(QString::fromLatin1(READY));
    QTRY_VERIFY_WITH_TIMEOUT(w.session(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(w.player()->mediaStatus() == QMediaPlayer::LoadedMedia ||
                                 w.player()->mediaStatus() == QMediaPlayer::BufferedMedia,
                             10000);
  }

  // Shows the window as the active one, with the ready game open.
  void show_ready(EditorWindow& w) {
    // Key events and focus need an active window. A failed check in this helper returns from the
    // helper and not from the test, so a test that must not go on asks QTest::currentTestFailed()
    // afterwards.
    w.show();
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
    open_ready(w);
  }

  // A plain text field of the parameters panel (not a number field's).
  static QLineEdit* visible_text_field(EditorWindow& w) {
    // A number field contains a line edit of its own, recognised by its spin box parent and
    // skipped. With several plain fields the last visible one wins; with none the result is null.
    QLineEdit* found = nullptr;
    for (QLineEdit* edit : w.params()->findChildren<QLineEdit*>()) {
      if (!qobject_cast<QAbstractSpinBox*>(edit->parentWidget()) && edit->isVisible()) found = edit;
    }
    return found;
  }

  // The clip form's number field for `key` (x2, y2, x3, y3, audio_gain_db).
  static QDoubleSpinBox* clip_number(EditorWindow& w, const char* key) {
    // The key is the object name of a holder widget, and the spin box is a child of it. A rebuild
    // of the panel replaces the field, so fetch it again after an edit instead of keeping the
    // pointer.
    QWidget* holder = w.params()->findChild<QWidget*>(QStringLiteral("ClipBox"))->findChild<QWidget*>(QLatin1String(key));
    return holder ? holder->findChild<QDoubleSpinBox*>() : nullptr;
  }

  // The text of the clip form's label for the field `key`.
  static QString clip_label(EditorWindow& w, const char* key) {
    // A form label has no name of its own to search for; it is found through its buddy, the widget
    // it stands for.
    QWidget* holder = w.params()->findChild<QWidget*>(QStringLiteral("ClipBox"))->findChild<QWidget*>(QLatin1String(key));
    for (QLabel* label : w.params()->findChildren<QLabel*>())
      if (label->buddy() == holder) return label->text();
    return {};
  }

  // Seeks and waits until the player reports a position near the target
  // (the backend may report the presented frame's own time).
  void seek_and_wait(EditorWindow& w, double seconds) {
    w.seek_to(seconds);
    // 34 ms is just over one frame at 30 fps (33.3 ms). For a target of 0.5 s any position from
    // 466 to 534 ms will do, so tests that need the exact time read it back from the player.
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(w.player()->position() - static_cast<qint64>(seconds * 1000)) <= 34, 5000);
  }

 private Q_SLOTS:
  void initTestCase() {
    // Has to run before the first window is made, since it affects QSettings objects created
    // later. It keeps the tests away from the user's own settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(settings_dir_.path().string()));
    theme::apply(*qApp);
    const fs::path ready = library_ / READY;
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) test::copy_clip({.seconds = 2.0}, ready / name);
    write_game_json(ready, "Home vs. Hawks");
    // Stored without POIs, so the test decides every POI.
    test::write_text(ready / "clips.json", R"({"version": 2, "defaults": {}, "clips": [
      {"filename": "a.mp4", "pois": [], "order": 1},
      {"filename": "b.mp4", "pois": [], "order": 2},
      {"filename": "c.mp4", "pois": [], "order": 3}]})");
    // One clip of the four expected and the state "partial": a game cut off in the middle of a
    // sync.
    const fs::path syncing = library_ / SYNCING;
    test::copy_clip({.seconds = 2.0}, syncing / "x.mp4");
    write_game_json(syncing, "Cup round");
    test::write_text(syncing / ".sync.json", R"({"state": "partial", "expected_clips": 4})");
    // A game.json but no clips, so the folder is a game with nothing to edit.
    fs::create_directories(library_ / EMPTY);
    write_game_json(library_ / EMPTY, "Nothing yet");
    // Leads to a game that would open under its own name; the link itself must be refused.
    fs::create_directory_symlink(ready, library_ / "linked");
  }

  void pickerListsGamesAndDisablesThoseThatCannotOpen() {
    auto w = make_window(library_);
    QComboBox* picker = w->game_picker();
    auto* model = qobject_cast<QStandardItemModel*>(picker->model());
    QVERIFY(model);
    // findData() returns -1 for an id that is not listed, so the three positions are checked
    // before they are used as rows.
    const int ready = picker->findData(QString::fromLatin1(READY));
    const int syncing = picker->findData(QString::fromLatin1(SYNCING));
    const int empty = picker->findData(QString::fromLatin1(EMPTY));
    QVERIFY(ready >= 0 && syncing >= 0 && empty >= 0);
    QCOMPARE(picker->itemText(ready), QStringLiteral("Home vs. Hawks   ·   2026-09-12 18:30   ·   3 clips"));
    // Entries that cannot open stay in the list, greyed out through the model's item flags, so the
    // user sees that the game exists.
    QVERIFY(model->item(ready)->isEnabled());
    QVERIFY(picker->itemText(syncing).endsWith(QStringLiteral("1 clips   (still syncing)")));
    QVERIFY(!model->item(syncing)->isEnabled());
    QVERIFY(picker->itemText(empty).endsWith(QStringLiteral("   (empty)")));
    QVERIFY(!model->item(empty)->isEnabled());
    QCOMPARE(picker->toolTip(), QStringLiteral("Games in ") + QString::fromStdString(library_.string()));
    QCOMPARE(w->pages()->currentIndex(), 0);
    QVERIFY(!w->session());  // filling the picker opens nothing
  }

  void missingLibraryShowsOneEntryThatOpensNothing() {
    const fs::path missing = tmp_ / "no-such-folder";
    auto w = make_window(missing);
    QCOMPARE(w->game_picker()->count(), 1);
    QCOMPARE(w->game_picker()->itemText(0), QStringLiteral("No games in ") + QString::fromStdString(missing.string()));
    // QComboBox emits activated for a user's choice, not for a change made by code, so the choice
    // is imitated by emitting it.
    Q_EMIT w->game_picker()->activated(0);
    QVERIFY(!w->session() && !w->opening());
  }

  void onlyRealSubFoldersOfTheLibraryOpen() {
    auto w = make_window(library_);
    // Each id is wrong in its own way: the parent, the library itself, no name, a symbolic link, a
    // path with several parts, and an absolute path. Joining the library's path with "/etc" using
    // std::filesystem gives plain "/etc", so the last one would leave the library altogether.
    for (const char* id : {"..", ".", "", "linked", "games/../games", "/etc"}) {
      w->open_game(QString::fromLatin1(id));
      // opening() is checked as well because opening is asynchronous: a missing session alone
      // could mean that the game is still loading.
      QVERIFY2(!w->session() && !w->opening(), id);
      QCOMPARE(w->pages()->currentIndex(), 0);
    }
    // The id ".." would resolve to this folder, so a cache here would show that it had been
    // treated as a game.
    QVERIFY(!fs::exists(tmp_ / ".cache"));
  }

  void openingSelectsTheFirstClipAndRemembersTheGame() {
    auto w = make_window(library_);
    open_ready(*w);
    QCOMPARE(w->pages()->currentIndex(), 1);
    QCOMPARE(w->windowTitle(), QStringLiteral("Home vs. Hawks — Skarvel Video Editor"));
    QCOMPARE(w->active(), QStringLiteral("a.mp4"));
    QCOMPARE(w->game_picker()->currentData().toString(), QString::fromLatin1(READY));
    // A QSettings object with the same organisation and application names reads what the window
    // stored.
    QCOMPARE(QSettings(QStringLiteral("Corvantis"), QStringLiteral("Skarvel Video Editor"))
                 .value(QStringLiteral("last_game"))
                 .toString(),
             QString::fromLatin1(READY));
    QTRY_COMPARE(w->frame_label()->text(), QStringLiteral("frame 0 @ 30.00 fps"));

    // Asking for the open game again only switches the page.
    const auto session = w->session();
    w->show_library();
    QCOMPARE(w->pages()->currentIndex(), 0);
    w->open_game(QString::fromLatin1(READY));
    // Comparing the session pointers shows that the game was not loaded a second time.
    QCOMPARE(w->session(), session);
    QCOMPARE(w->pages()->currentIndex(), 1);
  }

  void nextClipWrapsAround() {
    auto w = make_window(library_);
    open_ready(*w);
    // With three clips, going back from index 0 lands on index 2, and going forward from 2 lands
    // on 0.
    w->next_clip(-1);
    QCOMPARE(w->active(), QStringLiteral("c.mp4"));
    w->next_clip(+1);
    QCOMPARE(w->active(), QStringLiteral("a.mp4"));
    w->next_clip(+1);
    QCOMPARE(w->active(), QStringLiteral("b.mp4"));
  }

  void poiAndTapEditsAreStoredWithTheirFlashes() {
    auto w = make_window(library_);
    open_ready(*w);
    const fs::path game = library_ / READY;
    // Reads the player's real position, which may differ from the one asked for by part of a
    // frame. Dividing the same milliseconds by 1000 as the window does gives equal doubles, so the
    // comparisons below can be exact.
    const auto now = [&] { return static_cast<double>(w->player()->position()) / 1000.0; };

    seek_and_wait(*w, 1.0);
    w->add_poi();
    const double first = now();
    QCOMPARE(stored_pois(game, "a.mp4"), std::vector<double>{first});
    QCOMPARE(w->video_view()->badge_text(), QStringLiteral("POI 1"));
    seek_and_wait(*w, first + 0.03);  // within 50 ms of the POI
    w->add_poi();
    QCOMPARE(w->video_view()->badge_text(), QStringLiteral("POI already here"));
    QCOMPARE(stored_pois(game, "a.mp4"), std::vector<double>{first});
    seek_and_wait(*w, 0.5);  // before every other POI
    w->add_poi();
    const double second = now();
    // POIs are kept in order of time, not of entry: the one near 0.5 s goes before the one near
    // 1.0 s, and its badge says "POI 1" although it was added second.
    QCOMPARE(stored_pois(game, "a.mp4"), (std::vector<double>{second, first}));
    QCOMPARE(w->video_view()->badge_text(), QStringLiteral("POI 1"));

    w->add_click();
    QCOMPARE(w->video_view()->badge_text(), QStringLiteral("TAP"));
    seek_and_wait(*w, second + 0.02);
    w->add_click();  // within 50 ms of a tap mark: ignored
    QCOMPARE(w->session()->clip("a.mp4")->state.clicks, std::vector<double>{second});

    // The index counts in order of time, so 0 removes the POI near 0.5 s and leaves the one near
    // 1.0 s.
    w->remove_poi(0);
    QCOMPARE(stored_pois(game, "a.mp4"), std::vector<double>{first});
    w->clear_pois();
    QVERIFY(stored_pois(game, "a.mp4").empty());
    // There is no clear_pois() counterpart in use here for tap marks, so they are emptied through
    // the session. Later tests open the same file and expect none.
    w->session()->update_clip("a.mp4", {{"clicks", nlohmann::json::array()}});
  }

  void statusLineKinds() {
    auto w = make_window(library_);
    QLabel* status = w->status_label();
    // The kind is kept in the label's "status" property and also picks the text colour. Without a
    // kind the colour goes back to normal, so an old error does not tint the next message.
    w->set_status(QStringLiteral("Broken"), QStringLiteral("error"));
    QCOMPARE(status->property("status").toString(), QStringLiteral("error"));
    QCOMPARE(status->palette().color(QPalette::WindowText), theme::color(theme::DANGER));
    w->set_status(QStringLiteral("Fine"), QStringLiteral("done"));
    QCOMPARE(status->palette().color(QPalette::WindowText), theme::color(theme::ACCENT_2));
    w->set_status(QString());
    QCOMPARE(status->palette().color(QPalette::WindowText), theme::color(theme::TEXT));
  }

  void fullQualityIsStored() {
    auto w = make_window(library_);
    open_ready(*w);
    // Searched by type alone, so the test relies on this being the first check box found under the
    // window.
    auto* box = w->findChild<QCheckBox*>();
    QVERIFY(box);
    box->setChecked(true);
    QCOMPARE(QSettings(QStringLiteral("Corvantis"), QStringLiteral("Skarvel Video Editor"))
                 .value(QStringLiteral("full_quality"))
                 .toBool(),
             true);
    // Clearing it is tested too, and leaves the setting off for the windows of later tests.
    box->setChecked(false);
    QCOMPARE(QSettings(QStringLiteral("Corvantis"), QStringLiteral("Skarvel Video Editor"))
                 .value(QStringLiteral("full_quality"))
                 .toBool(),
             false);
  }

  void gamesAreNotSwitchedWhileARenderRuns() {
    auto w = make_window(library_);
    open_ready(*w);
    const fs::path other = library_ / "game_20260101_0900";
    test::copy_clip({.seconds = 2.0}, other / "z.mp4");
    // The window was made before this folder existed, so the picker has to be filled again, with
    // the ready game still chosen.
    w->refresh_games(QString::fromLatin1(READY));
    {
      // The render counts as running for as long as this object lives. The inner block ends it
      // before the second game's folder is deleted.
      test::HeldJob held("Building reel (3 scenes)");
      const int index = w->game_picker()->findData(QStringLiteral("game_20260101_0900"));
      // A user's choice changes the current entry and then emits activated, so both are done here.
      // The window has to undo the first part too: the picker must show the open game again after
      // the refusal.
      w->game_picker()->setCurrentIndex(index);
      Q_EMIT w->game_picker()->activated(index);
      QCOMPARE(w->session()->game_id(), std::string(READY));
      QCOMPARE(w->status_label()->text(), QStringLiteral("A render is running; switch games when it finishes."));
      QCOMPARE(w->status_label()->property("status").toString(), QStringLiteral("error"));
      QCOMPARE(w->game_picker()->currentData().toString(), QString::fromLatin1(READY));
    }
    fs::remove_all(other);
  }

  void closingDuringARenderAsksFirst() {
    auto w = make_window(library_);
    w->show();
    test::HeldJob held("Building reel (3 scenes)");
    int asked = 0;
    // The first answer is no: the window stays and the render goes on untouched. The second is
    // yes: the window closes and the render is asked to cancel. The counter shows that each
    // attempt asks exactly once.
    w->prompts().confirm_quit_during_render = [&](QWidget*) {
      ++asked;
      return false;
    };
    QVERIFY(!w->close());
    QCOMPARE(asked, 1);
    QVERIFY(w->isVisible());
    QVERIFY(!held.job->cancel_requested());
    w->prompts().confirm_quit_during_render = [&](QWidget*) {
      ++asked;
      return true;
    };
    QVERIFY(w->close());
    QCOMPARE(asked, 2);
    QVERIFY(held.job->cancel_requested());
  }

  // A clip whose file left the game is left out of the reel, and the
  // status line says so when the reel is done.
  void reelDoneNamesTheClipsLeftOut() {
    // Uses a library of its own, because its clips.json names a file that is not in the folder,
    // which the shared ready game must not do.
    test::TempDir tmp;
    const fs::path game = tmp / "games" / "game_20260301_1000";
    test::copy_clip({.seconds = 2.0}, game / "a.mp4");
    test::write_text(game / "clips.json", R"({"version": 2,
      "defaults": {"x2": 0.5, "y2": 0.5, "x3": 0.3, "y3": 0.3, "output_fps": 30},
      "clips": [{"filename": "a.mp4", "pois": [1.0], "order": 1},
                {"filename": "rally_07.mp4", "pois": [1.0], "order": 2}]})");
    auto w = make_window(tmp / "games");
    w->open_game(QStringLiteral("game_20260301_1000"));
    QTRY_VERIFY_WITH_TIMEOUT(w->session(), 10000);
    w->build_reel();
    QVERIFY(w->render_dialog());
    // The reel is really rendered here, without a held job, hence the limit of two minutes.
    QTRY_COMPARE_WITH_TIMEOUT(w->status_label()->text(),
                              QStringLiteral("Reel done: 1 clip left out (rally_07.mp4: file missing)"), 120000);
    QCOMPARE(w->status_label()->property("status").toString(), QStringLiteral("done"));
  }

  void keysReachTheEditorButNotTextFields() {
    auto w = make_window(library_);
    show_ready(*w);
    // show_ready() may have failed and returned early; without an open session the lines below
    // would dereference null.
    if (QTest::currentTestFailed()) return;
    QTest::keyClick(w.get(), Qt::Key_Tab);
    QCOMPARE(w->active(), QStringLiteral("b.mp4"));
    QTest::keyClick(w.get(), Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(w->active(), QStringLiteral("a.mp4"));
    // Four presses but a shuttle of 3: it climbs 1, 2, 3 and stays at its limit. After K sets it
    // to 0, L and then J make 1 and 0 again.
    QTest::keyClick(w.get(), Qt::Key_L);
    QTest::keyClick(w.get(), Qt::Key_L);
    QTest::keyClick(w.get(), Qt::Key_L);
    QTest::keyClick(w.get(), Qt::Key_L);
    QCOMPARE(w->shuttle(), 3);
    QTest::keyClick(w.get(), Qt::Key_K);
    QCOMPARE(w->shuttle(), 0);
    QTest::keyClick(w.get(), Qt::Key_L);
    QTest::keyClick(w.get(), Qt::Key_J);
    QCOMPARE(w->shuttle(), 0);

    // A text field keeps its keys; "[" typed into a number field adds a POI.
    QLineEdit* text_field = visible_text_field(*w);
    QVERIFY(text_field);
    text_field->setFocus();
    QTest::keyClicks(text_field, QStringLiteral("c["));
    QCOMPARE(text_field->text(), QStringLiteral("c["));
    // Both lists still empty: neither letter nor bracket got through to the editor.
    QVERIFY(w->session()->clip("a.mp4")->state.clicks.empty());
    QVERIFY(w->session()->clip("a.mp4")->state.pois.empty());

    auto* spin = w->params()->findChild<QDoubleSpinBox*>();
    QVERIFY(spin);
    spin->setFocus();
    // Sent to the focused number field, yet it has to arrive in the editor as "add a POI", since a
    // bracket can be no part of a number.
    QTest::keyClick(spin, Qt::Key_BracketLeft, Qt::NoModifier);
    QCOMPARE(w->session()->clip("a.mp4")->state.pois.size(), std::size_t{1});
    w->clear_pois();
  }

  void numberFieldsTakeEveryKeyButPoiKeys() {
    auto w = make_window(library_);
    show_ready(*w);
    if (QTest::currentTestFailed()) return;
    seek_and_wait(*w, 0.5);
    // Position, playback state, status text and active clip are the witnesses: a key that leaked
    // to the editor would change one of them, such as Space starting playback or Tab moving on to
    // the next clip.
    const qint64 position = w->player()->position();
    QDoubleSpinBox* spin = clip_number(*w, "x2");
    QVERIFY(spin);
    spin->setFocus();
    QCOMPARE(QApplication::focusWidget(), spin);
    spin->selectAll();
    // Decimals, commas, Space, arrows and Ctrl+Z are the field's own.
    QTest::keyClicks(spin, QStringLiteral("2,5"));
    QTest::keyClick(spin, Qt::Key_Space);
    QTest::keyClick(spin, Qt::Key_Left);
    QTest::keyClick(spin, Qt::Key_Right);
    QTest::keyClick(spin, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(spin, Qt::Key_Tab);
    QCOMPARE(w->player()->playbackState(), QMediaPlayer::PausedState);
    QCOMPARE(w->player()->position(), position);
    QCOMPARE(w->status_label()->text(), QString());  // no undo ran
    QCOMPARE(w->active(), QStringLiteral("a.mp4"));

    // Looked up again because leaving the field may have rebuilt the panel and replaced it.
    spin = clip_number(*w, "x2");
    spin->setFocus();
    spin->selectAll();
    QTest::keyClicks(spin, QStringLiteral("1.5"));
    QTest::keyClick(spin, Qt::Key_Return);
    QCOMPARE(w->session()->clip("a.mp4")->state.x2, std::optional<double>(1.5));
    QCOMPARE(w->player()->position(), position);
    // Null removes the clip's own value, so the default applies again in later tests.
    w->session()->update_clip("a.mp4", {{"x2", nullptr}});
  }

  // A field edited but not yet saved is saved when a POI edit rebuilds the
  // panel; the panel and the ruler then show what clips.json holds.
  void panelShowsTheStoredStateAfterAnEditHidesAFieldBeingEdited() {
    auto w = make_window(library_);
    show_ready(*w);
    if (QTest::currentTestFailed()) return;
    seek_and_wait(*w, 0.5);
    // The action receives the field because the two keys are pressed inside it, while the removal
    // goes straight to the window.
    struct Case {
      const char* name;
      std::function<void(QWidget* field)> act;
    };
    // The order matters, as each case leaves the POIs the next one needs: "[" adds one, "]" clears
    // it, and the loop adds one more so that index 0 exists for "remove". The list ends empty.
    const Case cases[] = {
        {"[", [&](QWidget* field) { QTest::keyClick(field, Qt::Key_BracketLeft); }},
        {"]", [&](QWidget* field) { QTest::keyClick(field, Qt::Key_BracketRight); }},
        {"remove", [&](QWidget*) { w->remove_poi(0); }},
    };
    // Runs through 3, 4 and 5, so a value left over from the case before cannot pass for the new
    // one.
    double value = 3.0;
    for (const Case& c : cases) {
      // Lets the panel rebuilt by the previous case take its place before the field is looked up.
      QCoreApplication::processEvents();
      QDoubleSpinBox* spin = clip_number(*w, "y3");
      QVERIFY2(spin, c.name);
      QTRY_VERIFY(spin->isVisible());
      // The offscreen platform drops the window's activation along with the
      // focus of a hidden field.
      QApplication::setActiveWindow(w.get());
      spin->setFocus();
      QVERIFY2(QApplication::focusWidget() == spin, c.name);
      spin->selectAll();
      QTest::keyClicks(spin, QString::number(value, 'f', 1));
      // At this point the number is typed but not confirmed: no Return and no change of focus. The
      // rebuild hides the field, and the value has to be stored on the way.
      c.act(spin);
      QCOMPARE(w->session()->clip("a.mp4")->state.y3, std::optional<double>(value));
      QCoreApplication::processEvents();
      QCOMPARE(clip_number(*w, "y3")->value(), value);
      // The star after a no-break space marks a value the clip has set for itself in place of the
      // default.
      QCOMPARE(clip_label(*w, "y3"), QStringLiteral("Slow after (s)\u00a0*"));
      QCOMPARE(w->current()->merged.y3, value);
      value += 1.0;
      if (std::string(c.name) == "]") w->add_poi();
    }
    QVERIFY(w->session()->clip("a.mp4")->state.pois.empty());
    w->session()->update_clip("a.mp4", {{"y3", nullptr}});
  }

  void downloadRefusesTheGameFolderAndReportsItsEnd() {
    // The two other file endings show that the suggested name drops the old one: e.mov becomes
    // e_trim.mp4.
    const fs::path game = library_ / "game_20260301_1000";
    test::copy_clip({.seconds = 2.0}, game / "e.mov");
    test::copy_clip({.seconds = 2.0}, game / "f.m4v");
    auto w = make_window(library_);
    w->open_game(QStringLiteral("game_20260301_1000"));
    QTRY_VERIFY_WITH_TIMEOUT(w->session(), 10000);
    QStringList suggested;
    QString destination;
    // Reads destination by reference, so changing the variable changes the next answer. It starts
    // as a null string, which stands for a cancelled dialog.
    w->prompts().save_clip_as = [&](QWidget*, const QString& suggestion) {
      suggested << QFileInfo(suggestion).fileName();
      return destination;
    };
    // A cancelled dialog saves nothing and says nothing.
    w->download_clip();
    w->next_clip(+1);
    w->download_clip();
    QCOMPARE(suggested, (QStringList{QStringLiteral("e_trim.mp4"), QStringLiteral("f_trim.mp4")}));
    QCOMPARE(w->status_label()->text(), QString());

    // Taken before the refused attempts, so that the comparisons afterwards prove that neither the
    // clip nor its sidecar was touched.
    const std::string clip_bytes = test::read_text(game / "f.m4v");
    const std::string sidecar = test::read_text(game / "clips.json");
    const auto in_game = [&](const fs::path& p) { return QString::fromStdString(p.string()); };
    // The open clip, another clip, the sidecar, a new file and one in the cache folder. The last
    // path starts with a different folder and returns through "..", so comparing the start of the
    // text would not find it inside the game.
    for (const QString& refused : {in_game(game / "f.m4v"), in_game(game / "e.mov"), in_game(game / "clips.json"),
                                   in_game(game / "new.mp4"), in_game(game / ".cache" / "x.mp4"),
                                   in_game(library_ / "games" / ".." / "game_20260301_1000" / "f.m4v")}) {
      destination = refused;
      w->download_clip();
      QVERIFY2(w->status_label()->text().startsWith(QStringLiteral("Could not save the clip: ")), qPrintable(refused));
      QVERIFY(w->status_label()->text().contains(QStringLiteral("inside the game folder")));
      QCOMPARE(w->status_label()->property("status").toString(), QStringLiteral("error"));
    }
    QCOMPARE(test::read_text(game / "f.m4v"), clip_bytes);
    QCOMPARE(test::read_text(game / "clips.json"), sidecar);
    QVERIFY(!fs::exists(game / "new.mp4"));

    // A name with "%2" in it is shown as it is.
    const fs::path out = tmp_ / "downloads";
    fs::create_directories(out);
    // QString::arg() replaces markers such as %2, so a message built in steps could swallow this
    // part of the name.
    destination = QString::fromStdString((out / "cut%2.mp4").string());
    w->download_clip();
    QCOMPARE(w->status_label()->text(), QStringLiteral("Saving cut%2.mp4…"));
    QCOMPARE(w->status_label()->property("status").toString(), QStringLiteral("running"));
    // The clip is cut in the background: the status is "running" right after the call and "done"
    // once the file is written. With no POIs stored, the whole 2.0 s are saved.
    QTRY_COMPARE_WITH_TIMEOUT(w->status_label()->property("status").toString(), QStringLiteral("done"), 20000);
    QCOMPARE(w->status_label()->text(), QStringLiteral("Saved cut%2.mp4 (2.0 s)"));
    QVERIFY(fs::file_size(out / "cut%2.mp4") > 0);

    // This folder does not exist, so the destination is allowed but writing fails. The error
    // arrives later, unlike the refusals above, which show at once, and is therefore waited for.
    destination = QString::fromStdString((out / "no-such-folder" / "x.mp4").string());
    w->download_clip();
    QTRY_COMPARE_WITH_TIMEOUT(w->status_label()->property("status").toString(), QStringLiteral("error"), 20000);
    QVERIFY2(w->status_label()->text().startsWith(QStringLiteral("Could not save the clip: ")),
             qPrintable(w->status_label()->text()));
    // The window goes first, so that its session and player no longer use the folder when it is
    // deleted.
    w.reset();
    fs::remove_all(game);
  }

  // Closing while a clip is cut waits for the cut, which ends complete.
  void closingDuringADownloadWaitsForIt() {
    auto w = make_window(library_);
    open_ready(*w);
    const fs::path out = tmp_ / "closing" / "a_trim.mp4";
    fs::create_directories(out.parent_path());
    w->prompts().save_clip_as = [&](QWidget*, const QString&) { return QString::fromStdString(out.string()); };
    w->download_clip();
    QVERIFY(w->close());
    // Nothing waits between here and the size check, so the cut must have ended by the time the
    // window is gone. file_size() throws if there is no file.
    w.reset();
    QVERIFY(fs::file_size(out) > 0);
  }

  void aSecondRenderRequestBringsBackTheRunningRendersDialog() {
    auto w = make_window(library_);
    open_ready(*w);
    w->session()->update_clip("a.mp4", {{"pois", {1.0}}});
    // In an optional, so that the test can end the render halfway by resetting it; in_place builds
    // the job inside it without a move.
    std::optional<test::HeldJob> held(std::in_place, "Building reel (3 scenes)");
    w->build_reel();
    RenderDialog* dialog = w->render_dialog();
    QVERIFY(dialog);
    // The dialog shows the render that was already running; no second one was started.
    QCOMPARE(dialog->job(), held->job);
    QCOMPARE(w->status_label()->text(), QStringLiteral("Render started."));
    QVERIFY(!w->reel_button()->isEnabled());
    // A hidden dialog does not end the render. Both the preview and the reel request have to bring
    // back this same dialog, which comparing the pointers proves.
    dialog->hide();
    w->preview_scene();
    QCOMPARE(w->render_dialog(), dialog);
    QVERIFY(dialog->isVisible());
    dialog->hide();
    w->build_reel();
    QCOMPARE(w->render_dialog(), dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY(!w->reel_button()->isEnabled());

    held.reset();  // the render ends
    QTRY_VERIFY_WITH_TIMEOUT(w->reel_button()->isEnabled(), 5000);
    QVERIFY(w->status_label()->text().startsWith(QStringLiteral("Reel done")));
    // The POI was stored for this test and must not be there for the next one.
    w->session()->update_clip("a.mp4", {{"pois", nlohmann::json::array()}});
  }

  void ctrlZTakesBackEditsToTheExactFileAndCtrlShiftZMakesThemAgain() {
    auto w = make_window(library_);
    show_ready(*w);
    if (QTest::currentTestFailed()) return;
    const fs::path file = library_ / READY / "clips.json";
    // Earlier tests edited this same file, but the history starts empty when a game is opened, so
    // their edits cannot be undone here.
    QTest::keyClick(w.get(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(w->status_label()->text(), QStringLiteral("Nothing to undo"));

    // The whole text of the file is compared, not just the POIs, so undo must also leave no trace
    // in its layout or other fields.
    const std::string start = test::read_text(file);
    seek_and_wait(*w, 0.5);
    QTest::keyClick(w.get(), Qt::Key_BracketLeft);
    QCOMPARE(stored_pois(library_ / READY, "a.mp4").size(), std::size_t{1});
    const std::string one_poi = test::read_text(file);
    QTest::keyClick(w.get(), Qt::Key_BracketRight);
    QVERIFY(stored_pois(library_ / READY, "a.mp4").empty());

    // Undo goes backwards: the clearing is taken back first, giving the file with one POI, then
    // the adding, giving the file from the start. Redo then begins with the step undone last.
    QTest::keyClick(w.get(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(w->status_label()->text(), QStringLiteral("Undone: Clear POIs (a.mp4)"));
    QCOMPARE(test::read_text(file), one_poi);
    QCOMPARE(w->current()->state.pois.size(), std::size_t{1});  // the window shows it again
    QTest::keyClick(w.get(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(w->status_label()->text(), QStringLiteral("Undone: Add POI (a.mp4)"));
    QCOMPARE(test::read_text(file), start);

    QTest::keyClick(w.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(w->status_label()->text(), QStringLiteral("Redone: Add POI (a.mp4)"));
    QCOMPARE(test::read_text(file), one_poi);

    // In a text field the keys are the field's own.
    QCoreApplication::processEvents();  // the panels rebuilt by the steps are shown
    QLineEdit* text_field = visible_text_field(*w);
    QVERIFY(text_field);
    text_field->setFocus();
    // Had the window taken this key, it would have undone the POI just made again and changed the
    // file.
    QTest::keyClick(text_field, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(test::read_text(file), one_poi);
    w->clear_pois();
  }

  // A size left on a larger screen is not restored past this one: the
  // window opens as if nothing were saved.
  void savedGeometryLargerThanTheScreenIsNotRestored() {
    QSettings settings(QStringLiteral("Corvantis"), QStringLiteral("Skarvel Video Editor"));
    // Windows of earlier tests may have saved a geometry; without one, the next window shows the
    // size it chooses by itself.
    settings.remove(QStringLiteral("window_geometry"));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize fresh = make_window(library_)->size();
    QWidget elsewhere;
    // 600 pixels wider and 400 taller than the space on this screen. A plain widget writes the
    // geometry in Qt's own format, the one a window restores from.
    elsewhere.setGeometry(QRect(area.topLeft(), area.size() + QSize(600, 400)));
    settings.setValue(QStringLiteral("window_geometry"), elsewhere.saveGeometry());
    const QSize restored = make_window(library_)->size();
    // Done before the comparison, because a failing QCOMPARE returns at once and would leave the
    // oversized geometry to later tests.
    settings.remove(QStringLiteral("window_geometry"));
    QCOMPARE(restored, fresh);
  }

  // At a laptop's size (the screen less a title bar) the library page, the
  // editor page and the render dialog show every control and text whole.
  void fitsLaptopScreens() {
    for (const QSize size : {QSize(1366, 728), QSize(1280, 680)}) {
      auto w = make_window(library_);
      // A window's layout does not let it shrink below this size, so it is checked first and the
      // message gives the size that is needed.
      QVERIFY2(w->minimumSizeHint().width() <= size.width() && w->minimumSizeHint().height() <= size.height(),
               qPrintable(QStringLiteral("the window needs %1x%2").arg(w->minimumSizeHint().width())
                              .arg(w->minimumSizeHint().height())));
      // A maximised window does not keep a size given to it, so that state is cleared before the
      // resize.
      w->setWindowState(Qt::WindowNoState);
      w->resize(size);
      show_ready(*w);
      // Showing the window and loading a game must not have made it grow; otherwise the checks
      // below would measure a larger window than intended.
      QCOMPARE(w->size(), size);
      w->show_library();
      QTRY_VERIFY(w->pages()->currentIndex() == 0);
      QCoreApplication::processEvents();
      QStringList cut = cut_off(w.get());
      QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("library page: ") + cut.join(QStringLiteral("; "))));
      w->open_game(QString::fromLatin1(READY));
      QTRY_VERIFY(w->pages()->currentIndex() == 1);
      // An overridden value (its mark) and a long error on the status line.
      Q_EMIT w->params()->clip_patch(QStringLiteral("a.mp4"), {{QStringLiteral("slow_mo"), false}});
      w->set_status(QStringLiteral("Could not save the clip: ") + QString(200, QLatin1Char('x')),
                    QStringLiteral("error"));
      cut = cut_off(w.get());
      // At most 25 rounds of 20 ms, about half a second. The loop stops as soon as nothing is cut,
      // so a layout that has settled costs no time and a real fault is still reported.
      for (int i = 0; i < 25 && !cut.isEmpty(); ++i) {  // the rebuilt panel settles
        QTest::qWait(20);
        cut = cut_off(w.get());
      }
      QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("editor page: ") + cut.join(QStringLiteral("; "))));
      // The long message does not fit the status line, so its full text has to be reachable
      // through the tooltip.
      QVERIFY(!w->status_label()->toolTip().isEmpty());  // the whole message
    }
  }
};

// Supplies main() with an application object and runs the slots. The moc output is included below
// because the class is declared in this .cpp file.
QTEST_MAIN(EditorWindowTest)
#include "tst_editor_window.moc"
