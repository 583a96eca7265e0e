/*
 * Checks the background jobs that render a single scene as a preview or a whole reel, in which
 * each clip gives one scene and the scenes are joined into a master. A test sets up a project on a
 * temporary game folder, edits its store, starts a job and then polls the job until it stops
 * running. Results are read from the job's to_dict() record and from the files under .cache and
 * .output. SmallGame renders real short clips, while StubbedGame uses scripts in place of ffprobe
 * and ffmpeg so that a cancel can be placed at a known moment.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "skarvel/errors.h"
#include "skarvel/probe.h"
#include "skarvel/project.h"
#include "skarvel/render_jobs.h"
#include "skarvel/scene_render.h"
#include "skarvel/sidecar.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using skarvel::JobPtr;
using skarvel::test::TempDir;

// The first value is the label of the scene, the second the labels of its replays. A number is
// added only when there is more than one replay.
TEST(SceneLabels, OnePerReplay) {
  using L = std::vector<std::string>;
  EXPECT_EQ(skarvel::_scene_labels("Scene 4", 0).second, L{});
  EXPECT_EQ(skarvel::_scene_labels("Scene 4", 1).second, L{"Scene 4 replay"});
  EXPECT_EQ(skarvel::_scene_labels("Scene 4", 3).second,
            (L{"Scene 4 replay 1", "Scene 4 replay 2", "Scene 4 replay 3"}));
  EXPECT_EQ(skarvel::_scene_labels("Scene 4", 3).first, "Scene 4");
}

// Polls 20 times a second, so the default of 120 s means up to 2400 polls. It returns false when
// the job is still running after that.
bool wait_finished(const JobPtr& job, int seconds = 120) {
  for (int i = 0; i < seconds * 20 && job->running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !job->running();
}

// A game of three 2 s clips with one POI each and short windows, so every
// scene renders in about a second.
struct SmallGame {
  // The order of the members matters: game is built from tmp, so tmp must be declared first.
  TempDir tmp;
  fs::path game = tmp / "game";
  skarvel::OpenProject project;

  // Characters unfit for file names are replaced, so the default name becomes Final_A_vs_B in
  // paths. With an empty name the output goes straight into .output as output.mp4.
  explicit SmallGame(const std::string& game_name = "Final: A vs B") {
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
      skarvel::test::copy_clip({.seconds = 2.0}, game / name);
    project = skarvel::open_project(game);
    project.store->update_defaults({{"x2", 0.5}, {"y2", 0.5}, {"x3", 0.3}, {"y3", 0.3},
                                    {"output_fps", 30}, {"game_name", game_name}});
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
      project.store->update_clip(name, {{"pois", {1.0}}});
  }
};

TEST(ReelJob, RendersScenesTrimsAndJoinsInReelOrder) {
  SKARVEL_NEEDS_FFMPEG();
  SmallGame g;
  // Differs from alphabetical order, so the scene numbers must follow the reel: c is 01, a is 02
  // and b is 03.
  g.project.store->reorder({"c.mp4", "a.mp4", "b.mp4"});
  g.project.store->update_defaults({{"label_template", "Rally {n:02d}"}});
  g.project.store->update_clip("c.mp4", {{"label_override", "Ace"}});
  const auto started = skarvel::start_reel_render(g.project);
  ASSERT_TRUE(started.started);
  const JobPtr job = started.job;
  EXPECT_EQ(job->label(), "Building reel (3 scenes)");
  // Three scenes and one more step for joining them.
  EXPECT_EQ(job->total_steps(), 4);

  // A second start while the reel runs hands back the running job.
  const auto again = skarvel::start_scene_render(g.project, "a.mp4");
  EXPECT_FALSE(again.started);
  EXPECT_EQ(again.job, job);

  double last_progress = 0;
  while (job->running()) {
    const double p = job->to_dict()["progress"].get<double>();
    // Progress may stand still but not go back; the tiny margin absorbs floating-point rounding.
    EXPECT_GE(p + 1e-12, last_progress);
    last_progress = p;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto record = job->to_dict();
  ASSERT_EQ(record["status"], "done") << record.dump();
  // The path in the record is relative to the game folder.
  EXPECT_EQ(record["output_path"], ".output/Final_A_vs_B/Final_A_vs_B_master.mp4");
  EXPECT_DOUBLE_EQ(record["progress"].get<double>(), 1.0);

  const fs::path out = g.game / ".output" / "Final_A_vs_B";
  double scenes_total = 0;
  int n = 1;
  for (const char* stem : {"c", "a", "b"}) {
    const std::string nn = "0" + std::to_string(n++);
    const fs::path scene = g.game / ".cache" / "scenes" / (std::string(stem) + "_scene" + nn + ".mp4");
    ASSERT_TRUE(fs::exists(scene)) << scene;
    // Added up so that the master can be compared with its parts: joining should neither drop nor
    // repeat a noticeable stretch of video.
    scenes_total += skarvel::test::stream_duration(scene, "video");
    EXPECT_TRUE(fs::exists(out / "scenes" / ("Final_A_vs_B_scene" + nn + "_" + stem + ".mp4")));
    EXPECT_TRUE(fs::exists(g.game / ".cache" / "labels" / ("label_" + nn + ".png")));
    EXPECT_TRUE(fs::exists(g.game / ".cache" / "labels" / ("label_" + nn + "_replay01.png")));
  }
  const double master = skarvel::test::stream_duration(out / "Final_A_vs_B_master.mp4", "video");
  EXPECT_NEAR(master, scenes_total, 0.2);
  // One chapter per scene, named by its label, in the record and beside the master.
  const auto& chapters = record["chapters"];
  ASSERT_EQ(chapters.size(), 3u) << record.dump();
  // The clip's own label wins over the template, but the clip still uses up number 1, so the third
  // scene is "Rally 03".
  EXPECT_EQ(chapters[0]["title"], "Ace");
  EXPECT_EQ(chapters[2]["title"], "Rally 03");
  EXPECT_EQ(chapters[0]["start"], 0.0);
  // The last chapter starts where the last scene does: at the master's length minus the length of
  // that scene.
  EXPECT_NEAR(chapters[2]["start"].get<double>(), master - skarvel::test::stream_duration(
      g.game / ".cache" / "scenes" / "b_scene03.mp4", "video"), 0.1);
  EXPECT_EQ(skarvel::test::read_text(out / "Final_A_vs_B_master_chapters.txt"),
            "0:00 Ace\n" + chapters[1]["time"].get<std::string>() + " Rally 02\n" +
                chapters[2]["time"].get<std::string>() + " Rally 03\n");
  EXPECT_TRUE(record["left_out"].empty());
  // No temporaries are left behind.
  for (const auto& entry : fs::recursive_directory_iterator(g.game))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

TEST(ReelJob, ChaptersAreNamedByTheLabelsDrawnEvenWhenEditedMeanwhile) {
  SKARVEL_NEEDS_FFMPEG();
  SmallGame g;
  g.project.store->update_defaults({{"label_template", "Rally {n}"}});
  const auto started = skarvel::start_reel_render(g.project);
  ASSERT_TRUE(started.started);
  // Once the first ffmpeg runs, every scene has read its parameters.
  while (started.job->running() && started.job->to_dict()["progress"].get<double>() <= 0.0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Comes while the reel is being rendered. Titles read from the store at the end would say
  // "Changed", while the labels drawn in the video say "Rally".
  g.project.store->update_defaults({{"label_template", "Changed {n}"}});
  ASSERT_TRUE(wait_finished(started.job));
  const auto record = started.job->to_dict();
  ASSERT_EQ(record["status"], "done") << record.dump();
  ASSERT_EQ(record["chapters"].size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(record["chapters"][i]["title"], "Rally " + std::to_string(i + 1));
}

// The second of three scenes cannot be read. The job ends as an error that names the file, scene 3
// is still rendered and delivered, and no master is joined from an incomplete set.
TEST(ReelJob, AFailedSceneFailsTheJobButLaterScenesStillRender) {
  SKARVEL_NEEDS_FFMPEG();
  SmallGame g("");
  fs::remove(g.game / "b.mp4");
  skarvel::test::write_not_a_video(g.game / "b.mp4");
  const auto started = skarvel::start_reel_render(g.project);
  ASSERT_TRUE(started.started);
  ASSERT_TRUE(wait_finished(started.job));
  const auto record = started.job->to_dict();
  EXPECT_EQ(record["status"], "error");
  EXPECT_NE(record["error"].get<std::string>().find("b.mp4"), std::string::npos) << record.dump();
  EXPECT_TRUE(fs::exists(g.game / ".cache" / "scenes" / "c_scene03.mp4"));
  EXPECT_TRUE(fs::exists(g.game / ".output" / "scenes" / "scene03_c.mp4"));
  EXPECT_FALSE(fs::exists(g.game / ".output" / "output.mp4"));
}

TEST(ReelJob, AClipWhoseFileLeftTheFolderIsLeftOut) {
  SKARVEL_NEEDS_FFMPEG();
  SmallGame g("");
  fs::remove(g.game / "b.mp4");
  g.project.store->update_defaults({{"label_template", "Rally {n}"}, {"show_label", false}});
  const auto started = skarvel::start_reel_render(g.project);
  ASSERT_TRUE(started.started);
  // The missing clip is left out before numbering starts, so c becomes scene 2 and the numbers
  // have no gap.
  EXPECT_EQ(started.job->label(), "Building reel (2 scenes)");
  ASSERT_TRUE(wait_finished(started.job));
  const auto record = started.job->to_dict();
  EXPECT_EQ(record["status"], "done") << record.dump();
  EXPECT_TRUE(fs::exists(g.game / ".cache" / "scenes" / "a_scene01.mp4"));
  EXPECT_TRUE(fs::exists(g.game / ".cache" / "scenes" / "c_scene02.mp4"));
  EXPECT_TRUE(fs::exists(g.game / ".output" / "output.mp4"));
  EXPECT_TRUE(g.project.store->clip("b.mp4").has_value());  // the record stays
  // The clip that was skipped is reported with its reason, while the job itself still counts as
  // done.
  EXPECT_EQ(record["left_out"].dump(), R"([{"file":"b.mp4","reason":"file missing"}])");
  // Labels off: chapters are named by scene number.
  ASSERT_EQ(record["chapters"].size(), 2u);
  // The template would have given "Rally 2", but it is not used when labels are off.
  EXPECT_EQ(record["chapters"][1]["title"], "Scene 2");
}

// Stub tools: ffprobe describes any file as a 2 s clip (after a second when
// <dir>/slow exists; failing for names ending in bad.mp4) and marks
// <dir>/probing; an encoding ffmpeg marks <dir>/encoding and runs 30 s.
struct StubbedGame {
  TempDir tmp;
  fs::path game = tmp / "game";
  skarvel::test::FakeTools tools;
  skarvel::OpenProject project;

  explicit StubbedGame(const std::vector<std::string>& clips) {
    const std::string dir = tmp.path().string();
    // The file to probe is the last argument. A name ending in bad.mp4 fails before the probing
    // marker is touched, so the marker tells of a good clip. It is touched before the optional
    // sleep, so a test that sees it can act while the probe still runs.
    tools.add("ffprobe", "for a; do f=\"$a\"; done\n"
                         "case \"$f\" in *bad.mp4) exit 1;; esac\n"
                         "touch '" + dir + "/probing'\n"
                         "[ -e '" + dir + "/slow' ] && sleep 1\n"
                         "echo '{\"streams\": [{\"codec_type\": \"video\", \"width\": 160, "
                         "\"height\": 120, \"r_frame_rate\": \"30/1\"}], "
                         "\"format\": {\"duration\": \"2.0\"}}'\n");
    // The encoder query gets an answer with libx264 alone. A run with -progress is taken as an
    // encoding, and exec lets a kill reach the sleep itself. Other calls match nothing and succeed
    // without output.
    tools.add("ffmpeg", "case \"$*\" in\n"
                        "  *-encoders*) echo ' V..... libx264 H.264' ;;\n"
                        "  *-progress*) touch '" + dir + "/encoding'; exec sleep 30 ;;\n"
                        "esac\n");
    for (const auto& name : clips) skarvel::test::write_text(game / name, "x");
    // Opened only after the stub tools and the clip files are in place, since opening the project
    // may already probe the clips. One byte of text is enough as a clip because the stub does not
    // read it.
    project = skarvel::open_project(game);
    for (const auto& name : clips) project.store->update_clip(name, {{"pois", {1.0}}});
  }
  bool marked(const char* name) const { return fs::exists(tmp / name); }
  // Waits at most 400 x 25 ms = 10 s and returns without a result, so a marker that never appears
  // shows up only in the checks that follow.
  void wait_for(const char* name) const {
    for (int i = 0; i < 400 && !marked(name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
};

TEST(SceneJob, CancelWhileProbingStopsTheNextFfmpegAtOnce) {
  SKARVEL_NEEDS_FFMPEG();
  StubbedGame g({"a.mp4"});
  skarvel::test::write_text(g.game / "a.mp4", "changed");  // the render probes again
  // Stretches the next probe to a second, which leaves room for the cancel to fall inside it.
  skarvel::test::write_text(g.tmp / "slow", "");
  // A marker left from opening the project would end the wait below at once, before the render has
  // begun to probe.
  fs::remove(g.tmp / "probing");
  const auto started = skarvel::start_scene_render(g.project, "a.mp4");
  g.wait_for("probing");
  started.job->cancel();
  // The ffmpeg started after the cancel is stopped at once, not run for 30 s.
  ASSERT_TRUE(wait_finished(started.job, 10));
  EXPECT_EQ(started.job->status(), "cancelled") << started.job->to_dict().dump();
}

TEST(ReelJob, AFailureFollowedByACancelEndsCancelled) {
  SKARVEL_NEEDS_FFMPEG();
  StubbedGame g({"bad.mp4", "good.mp4"});
  const auto started = skarvel::start_reel_render(g.project);
  g.wait_for("encoding");  // scene 1 has failed by now, scene 2 encodes
  // Leaves time for the failure of scene 1 to be noted, so that the job holds an error when the
  // cancel arrives. The cancel must still decide the final status.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  started.job->cancel();
  ASSERT_TRUE(wait_finished(started.job, 10));
  EXPECT_EQ(started.job->status(), "cancelled") << started.job->to_dict().dump();
}

TEST(ReelJob, CancelStopsRunningScenesAndWritesNoMaster) {
  SKARVEL_NEEDS_FFMPEG();
  SmallGame g;
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
    g.project.store->update_clip(name, {{"pois", {0.5, 1.0, 1.5}}});
  const auto started = skarvel::start_reel_render(g.project);
  ASSERT_TRUE(started.started);
  // Cancel once both workers have an ffmpeg running.
  while (started.job->running() && started.job->to_dict()["progress"].get<double>() <= 0.0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  started.job->cancel();
  ASSERT_TRUE(wait_finished(started.job));
  const auto record = started.job->to_dict();
  EXPECT_EQ(record["status"], "cancelled") << record.dump();
  // A cancelled job gets a finishing time too, not only one that ran to its end.
  EXPECT_TRUE(started.job->finished().has_value());
  EXPECT_FALSE(fs::exists(g.game / ".output" / "Final_A_vs_B" / "Final_A_vs_B_master.mp4"));
  // With two workers the third scene is still waiting when the cancel comes, and it must not be
  // started afterwards.
  EXPECT_FALSE(fs::exists(g.game / ".cache" / "scenes" / "c_scene03.mp4"));
}

TEST(SceneJob, PreviewLandsInTheCache) {
  SKARVEL_NEEDS_FFMPEG();
  SmallGame g;
  g.project.store->update_defaults({{"show_label", false}});
  const auto started = skarvel::start_scene_render(g.project, "b.mp4");
  ASSERT_TRUE(started.started);
  EXPECT_EQ(started.job->label(), "Preview b.mp4");
  ASSERT_TRUE(wait_finished(started.job));
  const auto record = started.job->to_dict();
  ASSERT_EQ(record["status"], "done") << record.dump();
  // The number is the clip's place in the reel, so b.mp4 is scene 02 even when it is rendered
  // alone.
  EXPECT_EQ(record["output_path"], ".cache/scenes/b_scene02.mp4");
  EXPECT_FALSE(fs::exists(g.game / ".cache" / "labels" / "label_02.png"));
  // An unknown clip is refused by the start call itself, so the caller gets the exception and no
  // job.
  EXPECT_THROW(skarvel::start_scene_render(g.project, "zzz.mp4"), skarvel::NotFoundError);
}

TEST(SceneJob, SixHundredClosePoisRenderWithOneReplay) {
  SKARVEL_NEEDS_FFMPEG();
  // Their replay windows overlap: one replay covers them all, interpolated
  // once, and the graph reaches ffmpeg through a file whatever its length.
  TempDir tmp;
  skarvel::test::copy_clip({.seconds = 3.5}, tmp / "g" / "a.mp4");
  auto project = skarvel::open_project(tmp / "g");
  project.store->update_defaults({{"x2", 0.1}, {"y2", 0.1}, {"x3", 0.3}, {"y3", 0.3},
                                  {"output_fps", 30}});
  nlohmann::json pois = nlohmann::json::array();
  // The times run from 0.5 to 0.5 + 0.005 x 599 = 3.495 s, so the last one is still inside the 3.5
  // s clip.
  for (int i = 0; i < 600; ++i) pois.push_back(0.5 + 0.005 * i);
  project.store->update_clip("a.mp4", {{"pois", pois}});
  const auto started = skarvel::start_scene_render(project, "a.mp4");
  ASSERT_TRUE(wait_finished(started.job, 300));
  const auto record = started.job->to_dict();
  ASSERT_EQ(record["status"], "done") << record.dump();
  const fs::path scene = tmp / "g" / record["output_path"].get<std::string>();
  // Built from the same store, clip length and scene number as the job, so the expected duration
  // rests on the settings that were rendered.
  const auto params = skarvel::clip_scene_params(*project.store, "a.mp4", 3.5, 1);
  ASSERT_EQ(skarvel::replay_windows(params, 3.5).size(), 1u);
  EXPECT_NEAR(skarvel::probe(scene).duration, skarvel::expected_output_duration(params, 3.5),
              0.1);
  // One merged window means one replay label. A second label file would show that the windows had
  // been split again.
  EXPECT_TRUE(fs::exists(tmp / "g" / ".cache" / "labels" / "label_01_replay01.png"));
  EXPECT_FALSE(fs::exists(tmp / "g" / ".cache" / "labels" / "label_01_replay02.png"));
}

TEST(ReelJob, EmptyReelIsRefused) {
  SKARVEL_NEEDS_FFMPEG();
  TempDir tmp;
  skarvel::test::copy_clip({.seconds = 2.0}, tmp / "g" / "a.mp4");
  auto project = skarvel::open_project(tmp / "g");
  // Disables the only clip, which has no POIs either, so nothing is left to render.
  project.store->update_clip("a.mp4", {{"enabled", false}});
  try {
    skarvel::start_reel_render(project);
    // Reached only when nothing was thrown. An exception of another type is not caught here and
    // fails the test as well.
    FAIL();
  } catch (const skarvel::InputError& e) {
    EXPECT_STREQ(e.what(), "No enabled clips with POIs set");
  }
}

}  // namespace
