// The clips column: row texts, which frame a thumbnail shows, thumbnails made
// on the pool and kept across rebuilds, the include box's hit area, and
// reordering by a real drag and drop.
#include <QApplication>
#include <QMouseEvent>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "cliplist.h"
#include "session.h"
#include "test_support.h"
#include "theme.h"

using namespace skarvel;
using namespace skarvel::editor;
namespace fs = std::filesystem;

namespace {

// Builds a clip in memory, with no file behind it. The merged view is computed from the state and
// default settings, so the POIs have to be set first.
Clip clip_of(const std::string& name, double duration, std::vector<double> pois,
             const std::string& error = {}) {
  Clip clip;
  clip.filename = name;
  clip.duration = duration;
  clip.state.filename = name;
  clip.state.pois = std::move(pois);
  clip.merged = clip.state.merged(Defaults{});
  clip.error = error;
  return clip;
}

// A game folder of real tiny clips, opened as the editor opens it.
struct Game {
  // The member order matters: dir is built from tmp, and since members are destroyed in reverse,
  // the session goes before its folder is removed.
  test::TempDir tmp;
  fs::path dir;
  std::shared_ptr<Session> session;
  explicit Game(const std::vector<std::string>& names, const std::string& clips_json = {},
                const std::string& id = "game_20260301_1800")
      : dir(tmp / id) {
    for (const std::string& name : names) test::copy_clip({.seconds = 2.0}, dir / name);
    // The sidecar file has to be in place before the session opens the folder.
    if (!clips_json.empty()) test::write_text(dir / "clips.json", clips_json);
    session = std::make_shared<Session>(dir);
  }
};

// Wraps the session's thumbnail maker, recording each call and its thread.
struct Recorder {
  // Guards both containers below, which several pool threads may fill at once.
  std::mutex mutex;
  std::vector<std::pair<std::string, double>> calls;
  std::set<QThread*> threads;

  ClipList::Thumbnailer thumbnailer() {
    // The returned function keeps a pointer to this recorder. The tests declare the recorder
    // before the list, so it is destroyed after it.
    return [this](const Session& session, const std::string& filename, double t) {
      {
        // The lock covers the recording alone. Held during the slow thumbnail call, it would make
        // the pool's jobs wait for one another.
        const std::lock_guard lock(mutex);
        calls.emplace_back(filename, t);
        threads.insert(QThread::currentThread());
      }
      return session.thumbnail(filename, t);
    };
  }
  std::size_t count() {
    const std::lock_guard lock(mutex);
    return calls.size();
  }
};

// A row without a picture yields a null pixmap, whether the role is empty or unset.
bool has_thumb(const ClipList& list, int row) {
  return !list.item(row)->data(ClipList::ROLE_THUMB).value<QPixmap>().isNull();
}

// The event is handled before this returns. button is the one that changed, and buttons are those
// held afterwards, so a move during a drag passes NoButton with LeftButton.
void send_mouse(QWidget* target, QEvent::Type type, QPoint pos, Qt::MouseButton button,
                Qt::MouseButtons buttons) {
  QMouseEvent event(type, pos, target->mapToGlobal(pos), button, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &event);
}

}  // namespace

class TestClipList : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { theme::apply(*qApp); }
  // Removes the shared game folder after the last test.
  void cleanupTestCase() { unticked_game_.reset(); }

  void row_texts_data() {
    QTest::addColumn<Clip>("clip");
    QTest::addColumn<QString>("text");
    QTest::newRow("one") << clip_of("a.mp4", 15.0, {3.0}) << "1 POI · 15.0s";
    QTest::newRow("three") << clip_of("a.mp4", 9.28, {1, 2, 3}) << "3 POIs · 9.3s";
    QTest::newRow("none") << clip_of("a.mp4", 0.5, {}) << "no POI · 0.5s";
    // An error takes the place of both the POI count and the length, even though this clip has a
    // POI.
    QTest::newRow("unreadable") << clip_of("a.mp4", 0.0, {1.0}, "moov atom not found") << "unreadable";
  }
  void row_texts() {
    QFETCH(Clip, clip);
    QFETCH(QString, text);
    QCOMPARE(clip_details(clip), text);
  }

  void thumbnail_time_data() {
    QTest::addColumn<Clip>("clip");
    QTest::addColumn<double>("t");
    QTest::newRow("first stored POI, not the earliest") << clip_of("a.mp4", 20.0, {12.5, 3.0}) << 12.5;
    QTest::newRow("half the length without POIs") << clip_of("a.mp4", 9.0, {}) << 4.5;
  }
  void thumbnail_time() {
    QFETCH(Clip, clip);
    QFETCH(double, t);
    QCOMPARE(skarvel::editor::thumbnail_time(clip), t);
  }

  // Thumbnails are made on pool threads, arrive in the rows, survive a
  // rebuild with the same clips, and are never asked for twice.
  void thumbnails_off_the_gui_thread_and_kept_on_rebuild() {
    Game game({"a.mp4", "b.mp4", "c.mp4"});
    // The first stored POI is the later one, so the check for 1.25 below would fail if the
    // earliest were used.
    game.session->update_clip("b.mp4", {{"pois", {1.25, 0.5}}});
    Recorder recorder;
    ClipList list;
    list.set_thumbnailer(recorder.thumbnailer());
    QSignalSpy selected(&list, &ClipList::selected);
    list.set_clips(game.session, game.session->clips(), "b.mp4");
    // The waiting macro keeps the event loop running, which lets results from the pool reach the
    // rows.
    QTRY_VERIFY_WITH_TIMEOUT(has_thumb(list, 0) && has_thumb(list, 1) && has_thumb(list, 2), 20000);
    QCOMPARE(recorder.count(), 3u);
    QVERIFY(!recorder.threads.contains(QThread::currentThread()));
    QVERIFY(recorder.calls.end() != std::find(recorder.calls.begin(), recorder.calls.end(),
                                              std::pair<std::string, double>("b.mp4", 1.25)));

    // The cache key identifies the pixmap's data, so an equal key after the rebuild shows that the
    // picture was carried over and not loaded again from the same file.
    const qint64 before = list.item(1)->data(ClipList::ROLE_THUMB).value<QPixmap>().cacheKey();
    list.set_clips(game.session, game.session->clips(), "b.mp4");
    QVERIFY(has_thumb(list, 0) && has_thumb(list, 1) && has_thumb(list, 2));
    QCOMPARE(list.item(1)->data(ClipList::ROLE_THUMB).value<QPixmap>().cacheKey(), before);
    QCOMPARE(list.currentRow(), 1);
    // Waits out any job the rebuild might have started, so that an extra call would show in the
    // count.
    QVERIFY(list.wait_for_thumbnails(20000));
    QCOMPARE(recorder.count(), 3u);
    // Choosing the current row through set_clips is silent; the signal comes with select below.
    QVERIFY(selected.isEmpty());

    list.select("c.mp4");
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.at(0).at(0).toString(), QString("c.mp4"));
  }

  // A picture that arrives after its clip left the list is dropped, and the
  // clip asks again when it comes back.
  void thumbnail_for_an_unlisted_file_changes_nothing() {
    Game game({"a.mp4", "b.mp4"});
    Recorder recorder;
    ClipList list;
    list.set_thumbnailer(recorder.thumbnailer());
    const std::vector<Clip> both = game.session->clips();
    list.set_clips(game.session, both);
    list.set_clips(game.session, {both[1]});  // both jobs are under way
    QVERIFY(list.wait_for_thumbnails(20000));
    // Delivers results still queued for the list. The picture for a.mp4 arrives here at the latest
    // and finds no row.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(list.filenames(), QStringList{"b.mp4"});
    QVERIFY(has_thumb(list, 0));

    list.set_clips(game.session, both);
    QVERIFY(!has_thumb(list, 0));
    QTRY_VERIFY_WITH_TIMEOUT(has_thumb(list, 0), 20000);
    // Two calls from the first list and one more for a.mp4. The picture of b.mp4 was kept, so it
    // is not asked for again.
    QCOMPARE(recorder.count(), 3u);
  }

  // Another game's clip of the same name is another clip: nothing is
  // carried over from the previous session.
  void another_session_starts_afresh() {
    Game first({"a.mp4"});
    // Same file name but another folder and game id, so the name alone cannot tell the two clips
    // apart.
    Game second({"a.mp4"}, {}, "game_20260302_1800");
    Recorder recorder;
    ClipList list;
    list.set_thumbnailer(recorder.thumbnailer());
    list.set_clips(first.session, first.session->clips());
    QTRY_VERIFY_WITH_TIMEOUT(has_thumb(list, 0), 20000);
    list.set_clips(second.session, second.session->clips());
    // Checked before the event loop runs again, so a picture present now could only have come from
    // the first session.
    QVERIFY(!has_thumb(list, 0));
    QTRY_VERIFY_WITH_TIMEOUT(has_thumb(list, 0), 20000);
    QCOMPARE(recorder.count(), 2u);
  }

  // The 30 x 30 px area around the include box flips it; 5 px beyond does
  // not. The stored state has no "enabled": the box shows ticked and the
  // first flip excludes the clip.
  void include_box_hit_area_data() {
    QTest::addColumn<QPoint>("offset");  // from the box's top left corner
    QTest::addColumn<bool>("flips");
    QTest::newRow("centre") << QPoint(11, 11) << true;
    QTest::newRow("4 px above and left") << QPoint(-4, -4) << true;
    QTest::newRow("4 px below and right") << QPoint(25, 25) << true;
    QTest::newRow("5 px beyond the area, left") << QPoint(-9, 11) << false;
    QTest::newRow("5 px beyond the area, above") << QPoint(11, -9) << false;
  }
  void include_box_hit_area() {
    QFETCH(QPoint, offset);
    QFETCH(bool, flips);
    if (!unticked_game_) {
      unticked_game_ = std::make_unique<Game>(
          std::vector<std::string>{"a.mp4", "b.mp4"},
          R"({"version": 2, "defaults": {}, "clips": [{"filename": "a.mp4", "pois": [1.0]}]})");
    }
    ClipList list;
    list.resize(320, 300);
    list.set_clips(unticked_game_->session, unticked_game_->session->clips());
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    QCOMPARE(list.filenames().first(), QString("a.mp4"));
    QSignalSpy changed(&list, &ClipList::enabled_changed);
    QSignalSpy selected(&list, &ClipList::selected);

    const QRect card = list.visualItemRect(list.item(0)).adjusted(2, 3, -2, -3);
    const QPoint box(card.right() - ClipList::CHECK_W - 6,
                     card.top() + card.height() - ClipList::CHECK_W - 10);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, box + offset);
    QCOMPARE(changed.size(), flips ? 1 : 0);
    // The box is no part of the row's selection: flipping it loads nothing.
    QCOMPARE(selected.size(), flips ? 0 : 1);
    if (flips) {
      QCOMPARE(changed.at(0).at(0).toString(), QString("a.mp4"));
      QCOMPARE(changed.at(0).at(1).toBool(), false);
      QVERIFY(!list.item(0)->data(ClipList::ROLE_CLIP).value<Clip>().state.enabled);
    }
  }

  // A name too long for the row keeps its end (a phone clip's rally time).
  void long_names_keep_their_end() {
    const QFontMetrics metrics(QApplication::font());
    const QString name = QStringLiteral("VID_20260912_match_court3_rally_183527.mp4");
    QCOMPARE(elide_clip_name(name, metrics, 10000), name);
    const QString stem = name.left(name.size() - 4);
    QCOMPARE(elide_clip_name(name, metrics, metrics.horizontalAdvance(stem)), stem);
    for (int width : {80, 120, 160}) {
      const QString shown = elide_clip_name(name, metrics, width);
      QVERIFY2(metrics.horizontalAdvance(shown) <= width, qPrintable(shown));
      QVERIFY2(shown.endsWith(QLatin1String("183527")), qPrintable(shown));
    }
  }

  // Row 4 dragged above row 1: one `reordered` with every name in the new
  // order. A real drag needs a real display (see tests/panels.cmake).
  void drag_to_the_top_reorders() {
    if (QGuiApplication::platformName() == "offscreen") QSKIP("drag and drop needs a display");
    Game game({"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"});
    ClipList list;
    list.resize(320, 400);
    list.set_clips(game.session, game.session->clips());
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    QSignalSpy reordered(&list, &ClipList::reordered);

    QWidget* view = list.viewport();
    const QPoint from = list.visualItemRect(list.item(3)).center();
    // 3 px below the top edge of the first row, near enough to the edge to mean a drop above it
    // and not onto it.
    const QPoint to = list.visualItemRect(list.item(0)).topLeft() + QPoint(60, 3);
    // Has to be scheduled before the press: a drag runs its own event loop inside the move that
    // starts it, so code after that move waits until the drop. The timer fires within that loop
    // and supplies the remaining moves and the release.
    QTimer::singleShot(100, view, [&] {
      send_mouse(view, QEvent::MouseMove, to + QPoint(0, 4), Qt::NoButton, Qt::LeftButton);
      send_mouse(view, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
      send_mouse(view, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    });
    send_mouse(view, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    // 2 px is less than Qt's default start distance of 10 px, so no drag begins yet; the next
    // move, 40 px away, begins it.
    send_mouse(view, QEvent::MouseMove, from + QPoint(0, -2), Qt::NoButton, Qt::LeftButton);
    send_mouse(view, QEvent::MouseMove, from + QPoint(0, -40), Qt::NoButton, Qt::LeftButton);
    QTRY_COMPARE(reordered.size(), 1);
    const QStringList order{"d.mp4", "a.mp4", "b.mp4", "c.mp4", "e.mp4"};
    QCOMPARE(reordered.at(0).at(0).toStringList(), order);
    QCOMPARE(list.filenames(), order);
    // Gives a late second signal the chance to arrive before the count is checked again.
    QCoreApplication::processEvents();
    QCOMPARE(reordered.size(), 1);
  }

  // A look at the column in the dark theme (SKARVEL_PNG_DIR set).
  void screenshot() {
    const QString out = qEnvironmentVariable("SKARVEL_PNG_DIR");
    if (out.isEmpty()) QSKIP("SKARVEL_PNG_DIR not set");
    Game game({"rally_001.mp4", "rally_002_with_a_rather_long_name.mp4", "rally_003.mp4", "rally_004.mp4"});
    test::write_not_a_video(game.dir / "rally_005.mp4");
    // The session opened by the constructor predates the unreadable file, so the folder is opened
    // again to list it.
    game.session = std::make_shared<Session>(game.dir);
    game.session->update_clip("rally_001.mp4", {{"pois", {1.0}}});
    game.session->update_clip("rally_003.mp4", {{"pois", nlohmann::json::array()}, {"enabled", false}});
    ClipList list;
    list.resize(300, 360);
    list.set_clips(game.session, game.session->clips(), "rally_002_with_a_rather_long_name.mp4");
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    // The last row is the unreadable file. No picture ever comes for it, so waiting for one would
    // use up the 20 seconds and fail.
    QTRY_VERIFY_WITH_TIMEOUT(has_thumb(list, 0) && has_thumb(list, 1) && has_thumb(list, 3), 20000);
    QVERIFY(list.grab().save(out + "/cliplist.png"));
  }

 private:
  // Kept between the data rows of the hit area test, so that the clips are copied and opened once.
  std::unique_ptr<Game> unticked_game_;
};

// Supplies main with a QApplication. The moc include after it is needed because the Q_OBJECT class
// is declared in a source file and not in a header.
QTEST_MAIN(TestClipList)
#include "tst_cliplist.moc"
