// The ruler's geometry: which time a press or drag asks for, when it
// repaints, and what its scale and shading show. A 316 px wide ruler over a
// 30 s clip has a 300 px track from x = 8: 10 px per second.
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "theme.h"
#include "timeline.h"

using skarvel::MergedClip;
using skarvel::editor::Timeline;

namespace {

// 316 px less a margin of 8 px on both sides leaves the 300 px track. The pixel positions written
// out in the tests depend on these three values.
constexpr int WIDTH = 316;
constexpr double TRACK_LEFT = 8.0;
constexpr double TRACK_W = 300.0;
constexpr int TRACK_TOP = Timeline::FLAG_H + 2;
// The first pixel row below the track, as the track's rows start at TRACK_TOP. Tick and label
// checks count down from here.
constexpr int TRACK_BOTTOM = TRACK_TOP + Timeline::TRACK_H;

// The test's own time-to-pixel formula, for example 10.1 s of 30 s: 8 + 101 = 109. The duration
// must not be zero.
int x_at(double t, double duration) { return qRound(TRACK_LEFT + t / duration * TRACK_W); }

// Keeps the POIs in the order given, so a test can hand the ruler an unsorted list.
MergedClip with_pois(const QList<double>& pois) {
  MergedClip merged;
  merged.pois.assign(pois.begin(), pois.end());
  return merged;
}

// Returns null when the window is not exposed in time. Callers check that with QVERIFY, which can
// only leave a void function and so can't be used in here.
std::unique_ptr<Timeline> shown_ruler(double duration, const MergedClip& merged) {
  auto ruler = std::make_unique<Timeline>();
  ruler->resize(WIDTH, ruler->minimumHeight());
  ruler->set_clip(duration, merged, {});
  ruler->show();
  if (!QTest::qWaitForWindowExposed(ruler.get())) return nullptr;
  return ruler;
}

// Largest difference of any channel from `base` in a small box.
int contrast(const QImage& image, QRect box, QColor base) {
  int most = 0;
  // Clipping keeps pixelColor inside the image; a box wholly outside it gives a contrast of 0.
  box = box.intersected(image.rect());
  for (int y = box.top(); y <= box.bottom(); ++y) {
    for (int x = box.left(); x <= box.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      most = std::max({most, std::abs(c.red() - base.red()), std::abs(c.green() - base.green()),
                       std::abs(c.blue() - base.blue())});
    }
  }
  return most;
}

class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    // Returning false passes the event on, so the ruler still paints while it is counted.
    return false;
  }
};

}  // namespace

class TimelineTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Runs once before the tests, so that colours and fonts are the editor's own when pixels are
  // compared.
  void initTestCase() { skarvel::editor::theme::apply(*qApp); }

  void press_seeks_data() {
    QTest::addColumn<QList<double>>("pois");
    QTest::addColumn<int>("x");
    QTest::addColumn<double>("expected");
    // 10.0 and 10.2 lie 2 px apart: the earliest within reach wins.
    QTest::newRow("overlapping flags") << QList<double>{10.2, 10.0} << x_at(10.1, 30) << 10.0;
    // The flag at 10 s stands at x = 108, and 8 px is the last distance that snaps to it. At 117
    // the press is 9 px away and asks for the plain time, (117 - 8) / 10 = 10.9 s.
    QTest::newRow("8 px right of a flag") << QList<double>{10.0} << 116 << 10.0;
    QTest::newRow("8 px left of a flag") << QList<double>{10.0} << 100 << 10.0;
    QTest::newRow("9 px from a flag") << QList<double>{10.0} << 117 << 10.9;
    // x = 2 would be -0.6 s and x = 314 would be 30.6 s; both are clamped to the clip.
    QTest::newRow("left of the track") << QList<double>{} << 2 << 0.0;
    QTest::newRow("right of the track") << QList<double>{} << 314 << 30.0;
  }

  void press_seeks() {
    QFETCH(QList<double>, pois);
    QFETCH(int, x);
    QFETCH(double, expected);
    auto ruler = shown_ruler(30.0, with_pois(pois));
    QVERIFY(ruler);
    QSignalSpy seeks(ruler.get(), &Timeline::seek);
    QSignalSpy scrubs(ruler.get(), &Timeline::scrubbing);

    // Only the horizontal distance counts: press below the track.
    QTest::mousePress(ruler.get(), Qt::LeftButton, {}, QPoint(x, TRACK_BOTTOM + 8));
    QCOMPARE(scrubs.size(), 1);
    QCOMPARE(scrubs[0][0].toBool(), true);
    QCOMPARE(seeks.size(), 1);
    // QCOMPARE allows doubles a tiny relative difference, so a computed 10.9 need not match to the
    // last bit.
    QCOMPARE(seeks[0][0].toDouble(), expected);

    QTest::mouseRelease(ruler.get(), Qt::LeftButton, {}, QPoint(x, TRACK_BOTTOM + 8));
    QCOMPARE(scrubs.size(), 2);
    QCOMPARE(scrubs[1][0].toBool(), false);
  }

  // Snapping applies to the press only. The press at 110 gives the flag's 10.0, but the move to
  // 112 gives (112 - 8) / 10 = 10.4 although the flag is just 4 px away.
  void drag_from_a_flag_follows_the_pointer() {
    auto ruler = shown_ruler(30.0, with_pois({10.0}));
    QVERIFY(ruler);
    QSignalSpy seeks(ruler.get(), &Timeline::seek);
    QSignalSpy scrubs(ruler.get(), &Timeline::scrubbing);

    QTest::mousePress(ruler.get(), Qt::LeftButton, {}, QPoint(110, TRACK_TOP + 5));
    QTest::mouseMove(ruler.get(), QPoint(112, TRACK_TOP + 5));  // still within the flag's reach
    QTest::mouseMove(ruler.get(), QPoint(400, TRACK_TOP + 5));  // past the end
    QTest::mouseRelease(ruler.get(), Qt::LeftButton, {}, QPoint(400, TRACK_TOP + 5));
    QTest::mouseMove(ruler.get(), QPoint(50, TRACK_TOP + 5));  // after the release

    // One seek for the press and one for both moves made while the button was down; the release
    // and the move after it add none.
    QCOMPARE(seeks.size(), 3);
    QCOMPARE(seeks[0][0].toDouble(), 10.0);
    QCOMPARE(seeks[1][0].toDouble(), 10.4);
    QCOMPARE(seeks[2][0].toDouble(), 30.0);
    QCOMPARE(scrubs.size(), 2);
  }

  void ignored_presses() {
    // A clip of zero length has no time scale to turn a pixel into a time, so even a left press
    // must stay silent.
    for (const auto& [button, duration] : {std::pair{Qt::RightButton, 30.0}, std::pair{Qt::LeftButton, 0.0}}) {
      auto ruler = shown_ruler(duration, with_pois({10.0}));
      QVERIFY(ruler);
      QSignalSpy seeks(ruler.get(), &Timeline::seek);
      QSignalSpy scrubs(ruler.get(), &Timeline::scrubbing);
      QTest::mousePress(ruler.get(), button, {}, QPoint(108, TRACK_TOP + 5));
      QTest::mouseMove(ruler.get(), QPoint(150, TRACK_TOP + 5));
      QTest::mouseRelease(ruler.get(), button, {}, QPoint(150, TRACK_TOP + 5));
      QCOMPARE(seeks.size(), 0);
      QCOMPARE(scrubs.size(), 0);
    }
  }

  void set_position_repaints_only_real_moves() {
    auto ruler = shown_ruler(30.0, {});
    QVERIFY(ruler);
    PaintCounter counter;
    ruler->installEventFilter(&counter);
    // Handles paints still pending from showing the window, so that the count starts from a quiet
    // ruler.
    QCoreApplication::processEvents();
    counter.paints = 0;

    // A change this small is dropped altogether: the stored position stays at 0.0 as well, not
    // just the picture.
    ruler->set_position(0.00005);
    QCoreApplication::processEvents();
    QCOMPARE(counter.paints, 0);
    QCOMPARE(ruler->position(), 0.0);

    ruler->set_position(0.0002);
    // The repaint arrives through the event loop, so the count is polled instead of read at once.
    QTRY_COMPARE(counter.paints, 1);
    QCOMPARE(ruler->position(), 0.0002);
  }

  void negative_duration_counts_as_zero() {
    Timeline ruler;
    ruler.set_clip(-3.0, {}, {});
    QCOMPARE(ruler.duration(), 0.0);
  }

  // Major ticks reach 6 px below the track, minor ones 3 px: look 4 px below.
  void scale_label_step_data() {
    QTest::addColumn<double>("duration");
    QTest::addColumn<bool>("major_at_55");
    // With a step of 5 s, 55 is a major tick; with 10 s it is a minor one. The two durations sit
    // on either side of the change.
    QTest::newRow("60.0 s: every 5 s") << 60.0 << true;
    QTest::newRow("60.5 s: every 10 s") << 60.5 << false;
  }

  void scale_label_step() {
    QFETCH(double, duration);
    QFETCH(bool, major_at_55);
    Timeline ruler;
    ruler.resize(WIDTH, ruler.minimumHeight());
    ruler.set_clip(duration, {}, {});
    // grab() renders the widget without showing it, so no window is needed here.
    const QImage image = ruler.grab().toImage();
    const QColor bg = image.pixelColor(2, TRACK_BOTTOM + 4);  // left of the track
    auto tick_reaches = [&](double t, int below) {
      const int x = x_at(t, duration);
      // Three pixels wide, so that a tick rounded to the neighbouring column is still found.
      return contrast(image, QRect(x - 1, TRACK_BOTTOM + below, 3, 1), bg) > 40;
    };
    QCOMPARE(tick_reaches(55, 4), major_at_55);
    // 50 is a multiple of both steps, so this tick must be long in both rows.
    QVERIFY(tick_reaches(50, 4));
    for (int s : {0, 1, 54, 59, 60}) QVERIFY2(tick_reaches(s, 2), qPrintable(QString::number(s)));
  }

  // The clip's last second is a labelled one: its label sits left of the
  // tick instead of running off the right edge.
  void last_label_stays_inside() {
    Timeline ruler;
    ruler.resize(WIDTH, ruler.minimumHeight());
    ruler.set_clip(30.0, {}, {});
    const QImage image = ruler.grab().toImage();
    const QColor bg = image.pixelColor(2, TRACK_BOTTOM + Timeline::TICK_H - 2);
    // Spans x = 289 to 306, short of the last tick at 308, and starts 7 px down, below the longest
    // ticks. Only label text can give contrast there.
    const QRect left_of_last_tick(x_at(28, 30) + 1, TRACK_BOTTOM + 7, 18, Timeline::TICK_H - 7);
    QVERIFY(contrast(image, left_of_last_tick, bg) > 40);
  }

  // Shading needs POIs; slow-motion shading needs slow_mo on.
  void shading_data() {
    QTest::addColumn<QList<double>>("pois");
    QTest::addColumn<bool>("slow_mo");
    QTest::addColumn<bool>("trim_shaded");
    QTest::addColumn<bool>("slow_shaded");
    QTest::newRow("no POIs") << QList<double>{} << true << false << false;
    QTest::newRow("POI, slow motion") << QList<double>{15.0} << true << true << true;
    QTest::newRow("POI, no slow motion") << QList<double>{15.0} << false << true << false;
  }

  void shading() {
    QFETCH(QList<double>, pois);
    QFETCH(bool, slow_mo);
    QFETCH(bool, trim_shaded);
    QFETCH(bool, slow_shaded);
    MergedClip merged = with_pois(pois);
    // x2 and x3 reach back from the POI, y2 and y3 forward: 15 - 3 = 12 to 15 + 2 = 17, and 14 to
    // 16.
    merged.x2 = 3.0;  // trim 12..17
    merged.y2 = 2.0;
    merged.x3 = 1.0;  // slow 14..16
    merged.y3 = 1.0;
    merged.slow_mo = slow_mo;
    Timeline ruler;
    ruler.resize(WIDTH, ruler.minimumHeight());
    ruler.set_clip(30.0, merged, {});
    const QImage image = ruler.grab().toImage();
    const int edge_row = TRACK_TOP + 3;
    const int middle_row = TRACK_TOP + Timeline::TRACK_H / 2;
    const QColor plain = image.pixelColor(x_at(5, 30), edge_row);
    const QColor in_trim = image.pixelColor(x_at(12.5, 30), edge_row);
    // 14.5 s is inside the slow range yet 5 px left of the POI at 15 s, so that the POI's own mark
    // is not sampled.
    const QColor in_slow = image.pixelColor(x_at(14.5, 30), middle_row);
    QCOMPARE(in_trim != plain, trim_shaded);
    // The trim colour is the same in both rows, so a difference at 14.5 s comes from slow motion
    // and not from the row.
    QCOMPARE(image.pixelColor(x_at(12.5, 30), middle_row) == in_trim, true);
    QCOMPARE(in_slow != in_trim, slow_shaded);
    QCOMPARE(image.pixelColor(x_at(20, 30), edge_row), plain);
  }
};

QTEST_MAIN(TimelineTest)
#include "tst_timeline.moc"
