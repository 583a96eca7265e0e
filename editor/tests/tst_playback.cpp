// Frame accuracy where a user feels it, with the real media backend in a
// real (Xvfb) window: after each frame step, the picture the video sink
// shows must be the frame ffmpeg decodes at the stepped-to index, for the
// original clip and for its 720p preview copy.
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

// A clip whose frame n is a flat grey of luma 8 + 4n, so neighbours differ
// by 4 grey levels everywhere in the picture.
void make_grey_ramp(const fs::path& out, int width, int height) {
  fs::create_directories(out.parent_path());
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const RunResult r = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "color=black:s=" + size + ":r=30:d=2", "-vf",
                           "format=gray,geq=lum='8+4*N',format=yuv420p", "-c:v", "libx264", "-preset",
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

  void step_through(EditorWindow& w, const fs::path& played) {
    const std::vector<double> means = ffmpeg_frame_means(played);
    QCOMPARE(static_cast<int>(means.size()), FRAMES);
    QVideoSink* sink = w.video_view()->video_item()->videoSink();
    const auto connection = connect(sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& f) {
      QImage image = f.toImage();
      if (image.isNull()) return;
      last_frame_ = image;
      ++frames_seen_;
    });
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
