// The video view's badge and clicks, and the drawn transport icons.
#include <QApplication>
#include <QElapsedTimer>
#include <QGraphicsVideoItem>
#include <QIcon>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <vector>

#include "icons.h"
#include "theme.h"
#include "video_view.h"

namespace icons = skarvel::editor::icons;
namespace theme = skarvel::editor::theme;
using skarvel::editor::VideoView;

class VideoViewTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { theme::apply(*qApp); }

  // The badge stays its full time after the latest flash, then hides.
  void badge_stays_after_the_latest_flash() {
    VideoView view;
    view.resize(320, 180);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QVERIFY(!view.badge_visible());

    view.flash(QStringLiteral("POI 1"));
    QVERIFY(view.badge_visible());
    // Long enough that a timer left over from the first flash would hide the badge about 400 ms
    // too early, which the elapsed check below would catch.
    QTest::qWait(400);
    view.flash(QStringLiteral("TAP"));
    QElapsedTimer since_latest;
    since_latest.start();
    QCOMPARE(view.badge_text(), QStringLiteral("TAP"));

    QTRY_VERIFY_WITH_TIMEOUT(!view.badge_visible(), 3000);
    // The clock starts just after the flash and so can read slightly less than the badge's time; 5
    // ms allow for that.
    QVERIFY2(since_latest.elapsed() >= VideoView::BADGE_MS - 5,
             qPrintable(QString::number(since_latest.elapsed())));
  }

  void video_follows_the_view_and_left_press_clicks() {
    VideoView view;
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The item fills the whole view, and the aspect ratio mode fits the picture inside it.
    QCOMPARE(view.video_item()->size(), QSizeF(400, 300));
    QCOMPARE(view.video_item()->aspectRatioMode(), Qt::KeepAspectRatio);
    // A click on the video must not take the keyboard focus from another widget.
    QCOMPARE(view.focusPolicy(), Qt::NoFocus);

    QSignalSpy clicks(&view, &VideoView::clicked);
    // A graphics view receives its mouse events through the viewport, so the presses go there and
    // not to the view.
    QTest::mousePress(view.viewport(), Qt::RightButton, {}, QPoint(50, 50));
    QCOMPARE(clicks.size(), 0);
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, QPoint(50, 50));
    QCOMPARE(clicks.size(), 1);
  }

  // Each icon is drawn in the requested colour, and in the muted colour
  // when disabled (a disabled transport button shows it muted).
  void icons_normal_and_disabled() {
    struct Case {
      const char* name;
      std::function<QIcon(const QColor&)> make;
      std::vector<QPoint> inside;
      QPoint outside;
    };
    // Points are pixels of an image icons::SIZE wide and high. Those in `inside` must lie well
    // within a shape, because a blended edge pixel would fail the exact comparison. Each `outside`
    // point is in a gap or beyond the shape: for pause, 22 and 41 hit the bars and 32 the space
    // between them.
    const std::vector<Case> cases = {
        {"play", icons::play, {{30, 32}}, {52, 32}},
        {"pause", icons::pause, {{22, 32}, {41, 32}}, {32, 32}},
        {"step_back", icons::step_back, {{34, 32}, {47, 32}}, {12, 32}},
        {"step_forward", icons::step_forward, {{17, 32}, {30, 32}}, {52, 32}},
        {"prev_clip", icons::prev_clip, {{13, 32}, {28, 32}, {46, 32}}, {54, 32}},
        {"next_clip", icons::next_clip, {{18, 32}, {36, 32}, {51, 32}}, {8, 32}},
        {"reload", icons::reload, {{14, 32}, {32, 49}, {40, 15}}, {32, 32}},
    };
    const QColor red(Qt::red);
    const QColor muted = theme::color(theme::MUTED);
    for (const Case& c : cases) {
      const QIcon icon = c.make(red);
      const QImage normal = icon.pixmap(icons::SIZE, QIcon::Normal).toImage();
      // The disabled picture has to be muted although only red was passed in, so the icon brings
      // its own disabled version.
      const QImage disabled = icon.pixmap(icons::SIZE, QIcon::Disabled).toImage();
      QCOMPARE(normal.size(), QSize(icons::SIZE, icons::SIZE));
      for (const QPoint& point : c.inside) {
        QVERIFY2(normal.pixelColor(point) == red, c.name);
        QVERIFY2(disabled.pixelColor(point) == muted, c.name);
      }
      QVERIFY2(normal.pixelColor(c.outside).alpha() == 0, c.name);
      // A transparent corner shows that the icon is drawn without a background.
      QVERIFY2(normal.pixelColor(0, 0).alpha() == 0, c.name);
    }
    // Without an argument the icon takes the theme's text colour.
    QCOMPARE(icons::play().pixmap(icons::SIZE).toImage().pixelColor(30, 32),
             theme::color(theme::TEXT));
  }

  void app_icon_is_the_play_sign_on_accent() {
    const QImage image = icons::app_icon(256).toImage();
    QCOMPARE(image.size(), QSize(256, 256));
    // x = 120 is on the play sign and x = 40 on the accent area left of it, both at mid height;
    // the corner pixel is fully transparent.
    QCOMPARE(image.pixelColor(120, 128), theme::color(theme::ON_ACCENT));
    QCOMPARE(image.pixelColor(40, 128), theme::color(theme::ACCENT));
    QCOMPARE(image.pixelColor(1, 1).alpha(), 0);
    const QByteArray svg = icons::app_icon_svg();
    QVERIFY(svg.startsWith("<svg "));
    // The SVG must carry the accent colour as the theme writes it, so that both forms of the icon
    // follow a change of theme.
    QVERIFY(svg.contains(theme::ACCENT));
  }
};

QTEST_MAIN(VideoViewTest)
#include "tst_video_view.moc"
