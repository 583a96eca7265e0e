/*
 * Checks how a clip's points of interest and window lengths become the time ranges that are cut
 * and replayed. Most cases build a raw parameter set with params(), normalise it against a clip
 * duration in seconds, and compare the trim, slow-motion or replay windows taken from the result.
 * Some pass raw values straight to the window functions, which have to clamp by themselves. The
 * last test takes the same path from a sidecar store, where defaults and clip values are merged
 * first.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "skarvel/errors.h"
#include "skarvel/scene_params.h"
#include "skarvel/sidecar.h"
#include "test_support.h"

namespace {

using skarvel::SceneParams;
using skarvel::TimeWindow;

// Returns the values as given, with no sorting or clamping, so a test chooses whether to call
// normalized(). Label, gain and show_label are fixed so that a test can see them survive the copy.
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
  // x2 cannot reach back past the clip start: the first POI is at 5, so 10 becomes 5. y2 has 20 -
  // 12 = 8 s of room and stays 5, which gives the trim window 5 - 5 = 0 to 12 + 5 = 17.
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
  EXPECT_EQ(n.pois, (std::vector<double>{0.0, 3.0, 7.123, 20.0}));
  // 0.0 == -0.0 holds, so the list comparison above would miss a negative zero left by clamping
  // -2.0.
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
  // One non-zero side is enough for a replay.
  EXPECT_TRUE(params({5.0}, 1, 1, 0, 0.5).normalized(10.0).slow_mo);
  EXPECT_FALSE(params({5.0}, 1, 1, 1, 1, false).normalized(10.0).slow_mo);

  const SceneParams none = params({}, 10, 5, 1, 1).normalized(20.0);
  // With no POI there is nothing to measure x2 from, so it drops to 0, and the trim window is the
  // whole clip.
  EXPECT_EQ(none.x2, 0.0);
  EXPECT_EQ(none.y2, 5.0);
  EXPECT_FALSE(none.slow_mo);
  EXPECT_EQ(trim_window(none, 20.0), (TimeWindow{0.0, 20.0}));
}

TEST(SceneParams, WindowsStayInsideTheClip) {
  // Not normalised on purpose: 5 - 10 and 12 + 5 both leave the 15 s clip, so trim_window itself
  // must clamp them.
  const SceneParams p = params({5.0, 12.0}, 10, 5, 1, 1);
  EXPECT_EQ(trim_window(p, 15.0), (TimeWindow{0.0, 15.0}));
  EXPECT_EQ(p.slow_window(0.5, 15.0), (TimeWindow{0.0, 1.5}));
  EXPECT_EQ(p.slow_window(14.5, 15.0), (TimeWindow{13.5, 15.0}));
}

TEST(ReplayWindows, OverlappingWindowsShareOneReplay) {
  struct Case {
    const char* what;
    std::vector<double> pois;
    double x3, y3;
    std::vector<TimeWindow> want;
  };
  std::vector<double> many;  // 3,001 POIs whose windows all cover the clip
  for (int i = 0; i <= 3000; ++i) many.push_back(i * 0.005);
  // Windows merge only when they truly overlap: 4 to 6 and 5.5 to 7.5 become 4 to 7.5, while 4 to
  // 6 and 6 to 8 share just an endpoint and stay two replays.
  const std::vector<Case> cases = {
      {"apart", {5.0, 12.0}, 1, 1, {{4.0, 6.0}, {11.0, 13.0}}},
      {"overlapping", {5.0, 6.5, 12.0}, 1, 1, {{4.0, 7.5}, {11.0, 13.0}}},
      {"a chain", {5.0, 6.5, 8.0}, 1, 1, {{4.0, 9.0}}},
      {"touching", {5.0, 7.0}, 1, 1, {{4.0, 6.0}, {6.0, 8.0}}},
      {"inside another", {5.0, 5.5}, 0.5, 3, {{4.5, 8.5}}},
      {"clamped to the same", {0.5, 1.0}, 2, 30, {{0.0, 20.0}}},
      {"thousands", many, 100, 100, {{0.0, 20.0}}},
      {"no replay length", {5.0}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    const SceneParams p = params(c.pois, 1, 1, c.x3, c.y3).normalized(20.0);
    EXPECT_EQ(skarvel::replay_windows(p, 20.0), c.want) << c.what;
  }
  // Slow motion switched off gives no windows even though the lengths are non-zero.
  EXPECT_TRUE(skarvel::replay_windows(params({5.0}, 1, 1, 1, 1, false), 20.0).empty());
}

TEST(ClipSceneParams, MergedNormalisedAndLabelledOnlyWhenDrawn) {
  skarvel::test::TempDir tmp;
  skarvel::SidecarStore store(tmp / "clips.json");
  store.ensure_clip("a.mp4");
  store.update_defaults({{"label_template", "Rally {n:02d}"}, {"x3", 2.0}, {"x2", 30.0}});
  // The empty override counts as none, so the label comes from the template, with 7 padded to 07.
  store.update_clip("a.mp4", {{"pois", {4.0, 1.5, 30.0}}, {"slow_mo", false}, {"label_override", ""}});
  const SceneParams p = skarvel::clip_scene_params(store, "a.mp4", 20.0, 7);
  EXPECT_EQ(p.label, "Rally 07");
  EXPECT_EQ(p.pois, (std::vector<double>{1.5, 4.0, 20.0}));  // normalised
  // The default of 30 is merged in first and then limited by the earliest POI, 1.5.
  EXPECT_DOUBLE_EQ(p.x2, 1.5);
  EXPECT_FALSE(p.slow_mo);
  EXPECT_DOUBLE_EQ(p.x3, 2.0);
  store.update_clip("a.mp4", {{"label_override", "Ace"}});
  EXPECT_EQ(skarvel::clip_scene_params(store, "a.mp4", 20.0, 7).label, "Ace");
  EXPECT_THROW(skarvel::clip_scene_params(store, "zzz.mp4", 20.0, 1), skarvel::NotFoundError);

  // A template that cannot be formatted fails what draws the label, never
  // a cut, which draws none.
  store.update_clip("a.mp4", {{"label_override", nullptr}});
  store.update_defaults({{"label_template", "{team}"}});
  EXPECT_THROW(skarvel::clip_scene_params(store, "a.mp4", 20.0, 1), skarvel::InputError);
  // Passing no scene number skips the label, so the bad template is never formatted.
  const SceneParams cut = skarvel::clip_scene_params(store, "a.mp4", 20.0, std::nullopt);
  EXPECT_EQ(cut.label, "");
  EXPECT_EQ(skarvel::trim_window(cut, 20.0), (TimeWindow{0.0, 20.0}));
}

}  // namespace
