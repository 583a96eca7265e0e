// The pure arithmetic of playback: which frame a presented picture is, the
// time in the middle of a frame, and the readout's time text.
#include <gtest/gtest.h>

#include "playback.h"
#include "session.h"

using namespace skarvel::editor;

TEST(Playback, PresentedFrameFromItsStartTime) {
  struct Case {
    qint64 start_us;
    double fps;
    long long frame;
  };
  const Case cases[] = {
      {0, 30, 0},
      {33333, 30, 1},    // a hair before 1/30 s after time-base rounding
      {66666, 30, 2},
      {383000, 30, 11},  // a seek's picture starts at the seek, mid-frame
      {400000, 30, 12},
      {399000, 30, 12},  // within a millisecond of the frame's start
      {600000, 25, 15},
      {620000, 25, 15},
      {1001000, 29.97, 30},
  };
  for (const Case& c : cases) EXPECT_EQ(presented_index(c.start_us, c.fps), c.frame) << c.start_us << " @ " << c.fps;
}

TEST(Playback, FrameMiddleIsWholeMillisecondsInsideTheFrame) {
  EXPECT_DOUBLE_EQ(frame_middle(0, 30), 0.016);
  EXPECT_DOUBLE_EQ(frame_middle(11, 30), 0.383);
  EXPECT_DOUBLE_EQ(frame_middle(-3, 30), 0.016);
  for (long long i = 0; i < 3000; ++i) {
    for (double fps : {23.976, 25.0, 29.97, 30.0, 59.94, 60.0, 120.0}) {
      EXPECT_EQ(frame_at(frame_middle(i, fps), fps), i) << i << " @ " << fps;
      EXPECT_EQ(presented_index(to_ms(frame_middle(i, fps)) * 1000, fps), i) << i << " @ " << fps;
    }
  }
}

TEST(Playback, TimeText) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0:00.000"}, {75.5, "1:15.500"}, {-2.25, "-0:02.250"}, {59.5, "0:59.500"}, {3600.0, "60:00.000"}};
  for (const auto& [t, text] : cases) EXPECT_EQ(fmt_time(t).toStdString(), text) << t;
}
