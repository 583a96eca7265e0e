/*
 * Checks how normalized() fits scene parameters to a clip's length and how the trim and
 * slow-motion windows follow from them. The helper fills in raw parameters, normalized() returns a
 * corrected copy, and trim_window and slow_window read it. The last test skips normalized(), so
 * there the windows have to clamp to the clip by themselves.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "skarvel/scene_params.h"

namespace {

using skarvel::SceneParams;
using skarvel::TimeWindow;

SceneParams params(std::vector<double> pois, double x2, double y2, double x3, double y3,
                   bool slow_mo = true) {
  SceneParams p;
  p.pois = std::move(pois);
  p.x2 = x2;
  p.y2 = y2;
  p.x3 = x3;
  p.y3 = y3;
  p.slow_mo = slow_mo;
  p.show_label = true;
  p.audio_gain_db = -1.5;
  p.label = "Scene 1";
  return p;
}

TEST(SceneParams, NormalisesAgainstTheClipAndDerivesItsWindows) {
  const SceneParams original = params({12.0, 5.0}, 10, 5, 1, 1);
  const SceneParams n = original.normalized(20.0);
  EXPECT_EQ(n.pois, (std::vector<double>{5.0, 12.0}));
  // x2 drops from 10 to 5 because the first POI has only 5 s before it. y2 = 5 fits into the 8 s
  // after the last POI, so the trim runs from 5 - 5 = 0 to 12 + 5 = 17.
  EXPECT_EQ(n.x2, 5.0);
  EXPECT_EQ(n.y2, 5.0);
  EXPECT_TRUE(n.slow_mo);
  EXPECT_EQ(trim_window(n, 20.0), (TimeWindow{0.0, 17.0}));
  EXPECT_EQ(n.slow_window(5.0, 20.0), (TimeWindow{4.0, 6.0}));
  EXPECT_EQ(n.slow_window(12.0, 20.0), (TimeWindow{11.0, 13.0}));
  // Untouched fields are copied; the original is not changed.
  EXPECT_EQ(n.x3, 1.0);
  EXPECT_EQ(n.y3, 1.0);
  EXPECT_TRUE(n.show_label);
  EXPECT_EQ(n.audio_gain_db, -1.5);
  EXPECT_EQ(n.label, "Scene 1");
  EXPECT_EQ(original.pois, (std::vector<double>{12.0, 5.0}));
  EXPECT_EQ(original.x2, 10.0);
}

TEST(SceneParams, PoisAreClampedRoundedAndDeduplicated) {
  const SceneParams n = params({3.0004, 25.0, -2.0, 3.0001, 7.12349}, 1, 1, 1, 1).normalized(20.0);
  // 25.0 clamps to 20.0 and -2.0 to 0.0, while 3.0004 and 3.0001 both round to 3.0 and merge.
  EXPECT_EQ(n.pois, (std::vector<double>{0.0, 3.0, 7.123, 20.0}));
  // Negative zero compares equal to 0.0, so the vector comparison would not notice it.
  EXPECT_FALSE(std::signbit(n.pois.front()));
  // With POIs at both ends of the clip, x2 and y2 collapse to 0.
  EXPECT_EQ(n.x2, 0.0);
  EXPECT_EQ(n.y2, 0.0);
  EXPECT_EQ(skarvel::round_millis(1.0005), 1.0);    // binary value lies below the tie
  EXPECT_EQ(skarvel::round_millis(0.0625), 0.062);  // exact tie goes to even
}

TEST(SceneParams, ReplaysNeedPoisAndAReplayLength) {
  const SceneParams zero = params({5.0}, 1, 1, 0, 0).normalized(10.0);
  EXPECT_FALSE(zero.slow_mo);
  EXPECT_FALSE(zero.has_replays());
  // One non-zero side is enough: the replay then covers only the half second after the POI.
  EXPECT_TRUE(params({5.0}, 1, 1, 0, 0.5).normalized(10.0).slow_mo);
  EXPECT_FALSE(params({5.0}, 1, 1, 1, 1, false).normalized(10.0).slow_mo);

  const SceneParams none = params({}, 10, 5, 1, 1).normalized(20.0);
  EXPECT_EQ(none.x2, 0.0);
  EXPECT_EQ(none.y2, 5.0);
  EXPECT_FALSE(none.slow_mo);
  EXPECT_EQ(trim_window(none, 20.0), (TimeWindow{0.0, 20.0}));
}

TEST(SceneParams, WindowsStayInsideTheClip) {
  const SceneParams p = params({5.0, 12.0}, 10, 5, 1, 1);
  // Unclamped, the trim would be -5 to 17 and the two replays -0.5 to 1.5 and 13.5 to 15.5.
  EXPECT_EQ(trim_window(p, 15.0), (TimeWindow{0.0, 15.0}));
  EXPECT_EQ(p.slow_window(0.5, 15.0), (TimeWindow{0.0, 1.5}));
  EXPECT_EQ(p.slow_window(14.5, 15.0), (TimeWindow{13.5, 15.0}));
}

}  // namespace
