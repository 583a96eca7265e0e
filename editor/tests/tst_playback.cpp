// Frame accuracy where a user feels it, with the real media backend in a
// real (Xvfb) window: after each frame step and each pause, the picture the
// video sink shows must be the frame ffmpeg decodes at the index the editor
// works with, for the original clip and for its 720p preview copy; a clip
// chosen after playing shows its first frame at once.
#include <QGraphicsVideoItem>
#include <QImage>
#include <QLabel>
#include <QMediaPlayer>
#include <QSettings>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtTest>

#include <cmath>
#include <filesystem>

#include "editor_window.h"
#include "session.h"
#include "skarvel/process.h"
#include "test_support.h"
#include "video_view.h"

using namespace skarvel;
using namespace skarvel::editor;
namespace fs = std::filesystem;

namespace {

constexpr int FRAMES = 60;  // 2 s at 30 fps

// A clip whose frame n is a flat grey of luma 8 + 4n (or `luma` of N), so
// neighbours differ by 4 grey levels everywhere in the picture.
void make_grey_ramp(const fs::path& out, int width, int height, const std::string& luma = "8+4*N") {
  fs::create_directories(out.parent_path());
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const RunResult r = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "color=black:s=" + size + ":r=30:d=2", "-vf",
                           "format=gray,geq=lum='" + luma + "',format=yuv420p", "-c:v", "libx264", "-preset",
                           "ultrafast", "-qp", "0", "-g", "15", out.string()});
  QVERIFY2(r.ok(), r.out.c_str());
}

// Mean grey of every frame as ffmpeg decodes the file to RGB, by index
// (the same colour conversion the video sink's picture went through).
std::vector<double> ffmpeg_frame_means(const fs::path& file) {
  const RunResult r = run({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-vf", "scale=8:8",
                           "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  std::vector<double> means;
  for (std::size_t at = 0; at + 192 <= r.out.size(); at += 192) {
    double sum = 0;
    for (std::size_t i = 0; i < 192; i += 3) {
      const auto* px = reinterpret_cast<const unsigned char*>(r.out.data() + at + i);
      sum += qGray(px[0], px[1], px[2]);
    }
    means.push_back(sum / 64);
  }
  return means;
}

double mean_luma(const QImage& image) {
  const QImage small = image.convertToFormat(QImage::Format_Grayscale8).scaled(8, 8);
  double sum = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) sum += qGray(small.pixel(x, y));
  return sum / 64;
}

int nearest_index(const std::vector<double>& means, double value) {
  int best = 0;
  for (int i = 1; i < static_cast<int>(means.size()); ++i)
    if (std::abs(means[i] - value) < std::abs(means[best] - value)) best = i;
  return best;
}

}  // namespace

class PlaybackTest : public QObject {
  Q_OBJECT

  test::TempDir tmp_;
  test::TempDir settings_dir_;
  fs::path library_ = tmp_ / "games";
  QImage last_frame_;
  int frames_seen_ = 0;

  // Waits until the sink has shown a new frame and then nothing new for a
  // while, and returns the index of the frame it shows.
  void shown_index(const std::vector<double>& means, bool changes, int& index) {
    const int before = frames_seen_;
    if (changes) QTRY_VERIFY_WITH_TIMEOUT(frames_seen_ > before, 5000);
    int seen = -1;
    while (seen != frames_seen_) {
      seen = frames_seen_;
      QTest::qWait(150);
    }
    index = nearest_index(means, mean_luma(last_frame_));
  }

  // Keeps the latest picture of the window's video sink until the
  // connection is dropped.
  QMetaObject::Connection watch(EditorWindow& w) {
    last_frame_ = QImage();
    QVideoSink* sink = w.video_view()->video_item()->videoSink();
    return connect(sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& f) {
      QImage image = f.toImage();
      if (image.isNull()) return;
      last_frame_ = image;
      ++frames_seen_;
    });
  }

  void show_game(EditorWindow& w, const char* game) {
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.open_game(QString::fromLatin1(game));
    QTRY_VERIFY_WITH_TIMEOUT(w.session(), 10000);  // the game opens in the background
  }

  void step_through(EditorWindow& w, const fs::path& played) {
    const std::vector<double> means = ffmpeg_frame_means(played);
    QCOMPARE(static_cast<int>(means.size()), FRAMES);
    const auto connection = watch(w);
    w.step(0);  // the frame shown, presented again for the watch
    QTRY_VERIFY_WITH_TIMEOUT(!last_frame_.isNull(), 10000);
    QTest::qWait(300);

    struct Step {
      int frames;
      int expected;
    };
    const Step steps[] = {{1, 1}, {1, 2}, {10, 12}, {-1, 11}, {-10, 1}, {-1, 0}, {-1, 0}, {10, 10}, {10, 20}};
    int previous = 0;
    for (const Step& s : steps) {
      w.step(s.frames);
      int shown = -1;
      shown_index(means, s.expected != previous, shown);
      previous = s.expected;
      QCOMPARE(shown, s.expected);
      QCOMPARE(w.frame_label()->text(), QStringLiteral("frame %1 @ 30.00 fps").arg(s.expected));
    }
    disconnect(connection);
  }

 private Q_SLOTS:
  void initTestCase() {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(settings_dir_.path().string()));
    make_grey_ramp(library_ / "game_20260101_1000" / "small.mp4", 320, 240);
    // Taller than 720 lines: the session makes a 720p preview copy of it.
    make_grey_ramp(library_ / "game_20260102_1000" / "tall.mp4", 1280, 736);
    // Two clips that start far apart in grey, and far from black.
    make_grey_ramp(library_ / "game_20260103_1000" / "a.mp4", 160, 120, "40+3*N");
    make_grey_ramp(library_ / "game_20260103_1000" / "b.mp4", 160, 120, "240-3*N");
  }

  // Play/pause and K pause at moments spread over the clip; each time the
  // picture, the readout and an added POI name the same frame.
  void pauseLandsThePoiOnTheFrameShown() {
    EditorWindow w(QString::fromStdString(library_.string()));
    show_game(w, "game_20260101_1000");
    if (QTest::currentTestFailed()) return;
    const std::vector<double> means = ffmpeg_frame_means(library_ / "game_20260101_1000" / "small.mp4");
    const auto connection = watch(w);
    QTRY_VERIFY_WITH_TIMEOUT(!last_frame_.isNull(), 10000);
    w.clear_pois();  // the ones a new clip is given
    int checked = 0;
    for (int i = 0; i < 10; ++i) {
      w.seek_to(0.0);
      QTRY_VERIFY_WITH_TIMEOUT(w.player()->position() < 34 && w.playback()->presented_frame() == 0, 5000);
      w.toggle_play();
      QTRY_VERIFY_WITH_TIMEOUT(w.playback()->playing(), 5000);
      QTest::qWait(150 + (i * 131) % 900);  // the moment the user pauses
      // A busy machine may have played the clip to its end already.
      if (!w.playback()->playing()) continue;
      if (i % 2) w.playback()->stop_shuttle();
      else w.toggle_play();
      QTRY_VERIFY_WITH_TIMEOUT(!w.playback()->playing() && !w.playback()->settling(), 5000);
      int shown = -1;
      shown_index(means, false, shown);
      w.add_poi();
      const std::vector<double> pois = w.session()->clip("small.mp4")->state.pois;
      QCOMPARE(pois.size(), std::size_t{1});
      QVERIFY2(frame_at(pois[0], 30) == shown,
               qPrintable(QStringLiteral("pause %1: POI %2 s, frame shown %3").arg(i).arg(pois[0]).arg(shown)));
      QCOMPARE(w.frame_label()->text(), QStringLiteral("frame %1 @ 30.00 fps").arg(shown));
      w.clear_pois();
      ++checked;
    }
    QVERIFY2(checked >= 5, qPrintable(QStringLiteral("%1 pauses while playing").arg(checked)));
    disconnect(connection);
  }

  // After playing and pausing, Tab and Shift+Tab show the chosen clip's
  // first frame without another step.
  void tabAfterPlayingShowsTheNextClip() {
    EditorWindow w(QString::fromStdString(library_.string()));
    show_game(w, "game_20260103_1000");
    if (QTest::currentTestFailed()) return;
    const fs::path game = library_ / "game_20260103_1000";
    const std::vector<double> a = ffmpeg_frame_means(game / "a.mp4");
    const std::vector<double> b = ffmpeg_frame_means(game / "b.mp4");
    const auto connection = watch(w);
    QTRY_VERIFY_WITH_TIMEOUT(!last_frame_.isNull() && nearest_index(a, mean_luma(last_frame_)) == 0, 10000);
    for (const auto& [delta, shows] : {std::pair{+1, &b}, std::pair{-1, &a}}) {
      w.toggle_play();
      QTRY_VERIFY_WITH_TIMEOUT(w.playback()->playing(), 5000);
      QTest::qWait(400);
      w.toggle_play();
      QTRY_VERIFY_WITH_TIMEOUT(!w.playback()->playing() && !w.playback()->settling(), 5000);
      w.next_clip(delta);
      const double first = (*shows)[0];
      QTRY_VERIFY2_WITH_TIMEOUT(std::abs(mean_luma(last_frame_) - first) < 8 &&
                                    nearest_index(*shows, mean_luma(last_frame_)) == 0,
                                qPrintable(QStringLiteral("grey %1, first frame %2").arg(mean_luma(last_frame_)).arg(first)),
                                5000);
      QCOMPARE(w.frame_label()->text(), QStringLiteral("frame 0 @ 30.00 fps"));
    }
    disconnect(connection);
  }

  void originalClipStepsFrameExactly() {
    EditorWindow w(QString::fromStdString(library_.string()));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.open_game(QStringLiteral("game_20260101_1000"));
    QTRY_VERIFY_WITH_TIMEOUT(w.session(), 10000);
    step_through(w, library_ / "game_20260101_1000" / "small.mp4");
  }

  void previewCopyStepsFrameExactly() {
    EditorWindow w(QString::fromStdString(library_.string()));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.open_game(QStringLiteral("game_20260102_1000"));
    QTRY_VERIFY_WITH_TIMEOUT(w.session(), 10000);
    // The poll switches the paused clip to its preview copy once it exists.
    QTRY_VERIFY_WITH_TIMEOUT(w.player()->source().toLocalFile().contains(QStringLiteral(".proxy")), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(w.player()->mediaStatus() == QMediaPlayer::LoadedMedia ||
                                 w.player()->mediaStatus() == QMediaPlayer::BufferedMedia,
                             10000);
    step_through(w, w.player()->source().toLocalFile().toStdString());
  }
};

QTEST_MAIN(PlaybackTest)
#include "tst_playback.moc"
