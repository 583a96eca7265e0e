// The editing session: its pure helpers, and opening, rendering and cutting
// through the engine on tiny generated clips.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "held_job.h"
#include "session.h"
#include "skarvel/errors.h"
#include "test_support.h"

namespace skarvel::editor {
namespace {

using test::TempDir;

MergedClip merged_with(std::vector<double> pois, double x2, double y2, double x3, double y3,
                       bool slow_mo = true) {
  MergedClip m;
  m.pois = std::move(pois);
  m.x2 = x2;
  m.y2 = y2;
  m.x3 = x3;
  m.y3 = y3;
  m.slow_mo = slow_mo;
  return m;
}

TEST(StepTarget, LandsInTheMiddleOfTheTargetFrame) {
  struct Case {
    double current;
    int frames;
    double fps;
    double duration;
    double expected;
  };
  const double f = 1.0 / 30;
  const Case cases[] = {
      {0.0, 1, 30, 10, f + f / 2},           // one forward from the start
      {0.0, -1, 30, 10, f / 2},              // clamped to the first frame
      {0.0, -10, 30, 10, f / 2},             // Shift+Left at the start
      {299 * f + f / 2, 1, 30, 10, 299 * f + f / 2},  // stays on the last frame
      {9.99, 10, 30, 10, 299 * f + f / 2},   // never beyond index 299
      {0.0, 5, 30, 0.02, f / 2},             // shorter than a frame: half a frame
      {1.0, -1, 30, 10, 29 * f + f / 2},     // 1.0 s is frame 30
      // From the middle of a frame (where steps land, truncated to whole
      // milliseconds) the step counts from that frame, never its neighbour.
      {0.050, 1, 30, 10, 2 * f + f / 2},
      {0.083, 1, 30, 10, 3 * f + f / 2},
      {0.116, -1, 30, 10, 2 * f + f / 2},
      {1.0, 0, 30, 10, 30 * f + f / 2},      // a frame's exact start is that frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " " << c.frames << " " << c.duration);
    EXPECT_NEAR(step_target(c.current, c.frames, c.fps, c.duration), c.expected, 1e-9);
  }
}

TEST(FrameAt, NamesTheFrameOnScreen) {
  EXPECT_EQ(frame_at(0.0, 30), 0);
  EXPECT_EQ(frame_at(0.001, 30), 0);
  EXPECT_EQ(frame_at(0.050, 30), 1);   // mid-frame 1
  EXPECT_EQ(frame_at(0.083, 30), 2);   // mid-frame 2
  EXPECT_EQ(frame_at(1.0, 30), 30);
}

TEST(AddPoi, RoundsDedupesAndSorts) {
  EXPECT_EQ(add_poi({1.0}, 1.04), std::nullopt);
  EXPECT_EQ(add_poi({1.0}, 0.96), std::nullopt);
  EXPECT_EQ(add_poi({1.0}, 1.2), (std::vector<double>{1.0, 1.2}));
  EXPECT_EQ(add_poi({1.0}, 0.5), (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(add_poi({}, 1.23456), (std::vector<double>{1.235}));
  EXPECT_EQ(add_poi({1.0}, 1.05), (std::vector<double>{1.0, 1.05}));  // exactly 50 ms is another POI
  const std::vector<double> given{3.0};
  add_poi(given, 1.0);
  EXPECT_EQ(given, std::vector<double>{3.0});
}

TEST(Windows, TrimAndSlowMotion) {
  EXPECT_EQ(trim_window(merged_with({12.0, 4.0}, 10, 5, 1, 1), 20.0), (Span{0.0, 17.0}));
  EXPECT_EQ(trim_window(merged_with({}, 10, 5, 1, 1), 20.0), (Span{0.0, 20.0}));
  EXPECT_EQ(trim_window(merged_with({8.0}, 2, 3, 1, 1), 20.0), (Span{6.0, 11.0}));
  EXPECT_TRUE(slow_windows(merged_with({4.0, 12.0}, 10, 5, 1, 1, false), 20.0).empty());
  EXPECT_EQ(slow_windows(merged_with({19.5, 0.5}, 10, 5, 1, 1), 20.0),
            (std::vector<Span>{{0.0, 1.5}, {18.5, 20.0}}));
}

// A game of two short real clips and one file ffprobe cannot read.
struct Game {
  TempDir tmp;
  fs::path dir = tmp / "game_20260101_1200";
  Game() {
    test::copy_clip({.seconds = 2.0}, dir / "a.mp4");
    test::copy_clip({.seconds = 2.0}, dir / "b.mp4");
    test::write_not_a_video(dir / "broken.mp4");
  }
};

TEST(Session, OpensWithAnUnreadableClipListedWithItsError) {
  Game g;
  Session s(g.dir);
  EXPECT_EQ(s.game_id(), "game_20260101_1200");
  const std::vector<Clip> clips = s.clips();
  ASSERT_EQ(clips.size(), 3u);
  const Clip* broken = nullptr;
  for (const Clip& c : clips)
    if (c.filename == "broken.mp4") broken = &c;
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->duration, 0.0);
  EXPECT_EQ(broken->fps, 30.0);
  EXPECT_EQ(broken->width, 0);
  EXPECT_FALSE(broken->error.empty());
  const auto a = s.clip("a.mp4");
  ASSERT_TRUE(a);
  EXPECT_NEAR(a->duration, 2.0, 0.1);
  EXPECT_EQ(a->fps, 30.0);
  EXPECT_EQ(a->width, 160);
  EXPECT_TRUE(a->error.empty());
  // Small clips get no preview copy: the source plays.
  EXPECT_EQ(s.video_path("a.mp4", false), s.source("a.mp4"));
}

TEST(Session, EditsAreSavedAndListedInOrder) {
  Game g;
  Session s(g.dir);
  s.update_clip("b.mp4", {{"pois", {0.5}}, {"x3", 0.4}});
  s.reorder({"b.mp4", "broken.mp4", "a.mp4"});
  s.update_defaults({{"x3", 2.0}});
  const std::vector<Clip> clips = s.clips();
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(clips[0].filename, "b.mp4");
  EXPECT_EQ(clips[2].filename, "a.mp4");
  EXPECT_EQ(clips[0].merged.x3, 0.4);
  EXPECT_EQ(clips[2].merged.x3, 2.0);
  // The file on disk holds the edit: a second store reads it back.
  SidecarStore other(g.dir / "clips.json");
  EXPECT_EQ(other.clip("b.mp4")->pois, std::vector<double>{0.5});
  EXPECT_THROW(s.update_clip("nope.mp4", {{"pois", {1.0}}}), NotFoundError);
}

TEST(Session, RendersAreRefusedWithoutPoisAndOneRunsAtATime) {
  Game g;
  Session s(g.dir);
  for (const char* name : {"a.mp4", "b.mp4", "broken.mp4"}) s.update_clip(name, {{"pois", nlohmann::json::array()}});
  try {
    s.start_reel();
    FAIL() << "a reel without POIs started";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "No enabled clips with POIs set");
  }
  try {
    s.start_scene_preview("a.mp4");
    FAIL() << "a preview without POIs started";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "Add at least one POI first.");
  }
  EXPECT_THROW(s.start_scene_preview("unknown.mp4"), InputError);
  EXPECT_EQ(running_job(), nullptr);

  s.update_clip("a.mp4", {{"pois", {1.0}}});
  test::HeldJob held("Building reel (9 scenes)");
  EXPECT_EQ(running_job(), held.job);
  EXPECT_EQ(s.start_reel(), held.job);
  EXPECT_EQ(s.start_scene_preview("a.mp4"), held.job);
}

TEST(Session, CutClipCopiesWholeOrCutsToTheTrimWindow) {
  Game g;
  Session s(g.dir);
  const fs::path out = g.tmp / "out";
  fs::create_directories(out);
  // POI in the middle with windows reaching past both ends: the file whole.
  s.update_clip("a.mp4", {{"pois", {1.0}}, {"x2", 5.0}, {"y2", 5.0}});
  const Span whole = s.cut_clip("a.mp4", out / "a_trim.mp4");
  EXPECT_EQ(whole.first, 0.0);
  EXPECT_EQ(test::read_text(out / "a_trim.mp4"), test::read_text(g.dir / "a.mp4"));

  s.update_clip("b.mp4", {{"pois", {1.0}}, {"x2", 0.5}, {"y2", 0.5}});
  const Span cut = s.cut_clip("b.mp4", out / "b_trim.mp4");
  EXPECT_NEAR(cut.first, 0.5, 1e-9);
  EXPECT_NEAR(cut.second, 1.5, 1e-9);
  // A stream copy starts at the keyframe before the window: shorter than
  // the clip, at least the window.
  const double kept = test::stream_duration(out / "b_trim.mp4", "video");
  EXPECT_GE(kept, 0.9);
  EXPECT_LT(kept, 1.9);

  EXPECT_THROW(s.cut_clip("broken.mp4", out / "x.mp4"), Error);
  EXPECT_FALSE(fs::exists(out / "x.mp4"));
}

TEST(Session, ThumbnailsAreCachedAndFailuresGiveNothing) {
  Game g;
  Session s(g.dir);
  const auto thumb = s.thumbnail("a.mp4", 1.0);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(*thumb, s.cache_dir() / "thumbs" / "a.mp4_1.00.jpg");
  EXPECT_TRUE(fs::exists(*thumb));
  EXPECT_EQ(s.thumbnail("broken.mp4", 1.0), std::nullopt);
}

}  // namespace
}  // namespace skarvel::editor
