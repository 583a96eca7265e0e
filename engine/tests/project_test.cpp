/*
 * Checks what opening a game folder does to the disk and to its clip records, and how the output
 * files are named. Most tests build a folder, call open_project and then look at the files, the
 * store and the warnings; several open it twice, because edits, clip numbers and kept probe
 * results have to survive. Real clips are used where a duration matters, and fake tools where runs
 * are counted or must hang. State is shared through clips.json and the .cache folder inside the
 * game, and through the probe cache in memory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "skarvel/errors.h"
#include "skarvel/probe.h"
#include "skarvel/process.h"
#include "skarvel/project.h"
#include "skarvel/sidecar.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using skarvel::test::TempDir;

TEST(Slug, NamesBecomeSafeFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"  U14 Final: Lions vs. Tigers  ", "U14_Final_Lions_vs._Tigers"},
      {"Club Cup 24/25 \u2014 final", "Club_Cup_24_25_final"},
      {"", ""},
      {"   ", ""},
      {"?!*", ""},
      {"..", ""},
      {"_a__b_", "a__b"},
      {"../../etc", ".._.._etc"},
      {"a.b-c_d", "a.b-c_d"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(skarvel::_slugify(name), slug) << name;
}

TEST(OutputNaming, NamedAndUnnamedGames) {
  skarvel::Defaults named;
  named.game_name = "Club Cup 24/25 \u2014 final";
  skarvel::Defaults unnamed;
  skarvel::Defaults dots;
  // This name has an empty slug, so the game is treated as unnamed and gets the plain output.mp4.
  dots.game_name = "..";
  const fs::path out = ".output";
  EXPECT_EQ(skarvel::_master_output_path(out, named),
            ".output/Club_Cup_24_25_final/Club_Cup_24_25_final_master.mp4");
  // The scene number is padded to two digits, and longer numbers are not cut: 3 gives 03 and 123
  // stays 123.
  EXPECT_EQ(skarvel::_trimmed_clip_path(out, named, 3, "g_101500"),
            ".output/Club_Cup_24_25_final/scenes/Club_Cup_24_25_final_scene03_g_101500.mp4");
  EXPECT_EQ(skarvel::_master_output_path(out, unnamed), ".output/output.mp4");
  EXPECT_EQ(skarvel::_trimmed_clip_path(out, unnamed, 12, "a"), ".output/scenes/scene12_a.mp4");
  EXPECT_EQ(skarvel::_trimmed_clip_path(out, unnamed, 123, "a"), ".output/scenes/scene123_a.mp4");
  EXPECT_EQ(skarvel::_master_output_path(out, dots), ".output/output.mp4");
}

TEST(OpenProject, RegistersClipsSeedsPoisAndMovesTheOldReel) {
  SKARVEL_NEEDS_FFMPEG();
  TempDir tmp;
  const fs::path game = tmp / "game";
  skarvel::test::copy_clip({.seconds = 3.0}, game / "b.mp4");
  skarvel::test::copy_clip({.seconds = 3.0}, game / "A.MP4");
  // Clips are chosen by name and file type, not by content, so this one is registered although it
  // cannot be probed.
  skarvel::test::write_not_a_video(game / "c.mov");
  skarvel::test::write_not_a_video(game / "notes.txt");
  skarvel::test::write_not_a_video(game / ".hidden.mp4");
  fs::create_directories(game / "x.mp4");
  // A reel in the game folder itself has a clip's name. It must be moved to .output before the
  // clips are listed, or it would be registered as one of them.
  skarvel::test::write_text(game / "output.mp4", "old reel");

  // The odd path ending shows that game_dir is brought to its canonical form.
  const auto project = skarvel::open_project(game / "." / "");
  EXPECT_EQ(project.game_dir, fs::canonical(game));
  EXPECT_TRUE(fs::is_directory(game / ".cache"));
  EXPECT_TRUE(fs::is_directory(game / ".output"));
  EXPECT_FALSE(fs::exists(game / "output.mp4"));
  EXPECT_EQ(skarvel::test::read_text(game / ".output" / "output.mp4"), "old reel");

  std::vector<std::string> names;
  for (const auto& clip : project.clips) names.push_back(clip.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"A.MP4", "b.mp4", "c.mov"}));

  // Name order gives the order numbers; the unreadable clip gets no POIs;
  // a 3 s clip (shorter than 10 + 5) gets one POI at 3 * 10 / 15.
  const auto clips = project.store->clips_by_order();
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(clips[0].filename, "A.MP4");
  EXPECT_EQ(clips[2].filename, "c.mov");
  EXPECT_EQ(clips[2].order, 3);
  EXPECT_TRUE(clips[2].pois.empty());
  ASSERT_EQ(clips[0].pois.size(), 1u);
  EXPECT_NEAR(clips[0].pois[0], 2.0, 0.01);
  EXPECT_TRUE(fs::exists(game / "clips.json"));

  // Known clips are never touched again; a new one gets the next number.
  project.store->update_clip("b.mp4", {{"pois", nlohmann::json::array()}});
  skarvel::test::copy_clip({.seconds = 3.0}, game / "0first.mp4");
  const auto again = skarvel::open_project(game);
  EXPECT_TRUE(again.store->clip("b.mp4")->pois.empty());
  // The first three clips hold 1 to 3. The new one gets 4 although its name sorts first, so
  // existing numbers never shift.
  EXPECT_EQ(again.store->clip("0first.mp4")->order, 4);
}

TEST(OpenProject, MissingFolderAndMalformedSidecarFail) {
  TempDir tmp;
  try {
    skarvel::open_project(tmp / "nope");
    FAIL() << "expected an error";
  } catch (const skarvel::NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Project dir not found: " + (tmp / "nope").string());
  }

  const fs::path game = tmp / "broken";
  skarvel::test::write_text(game / "clips.json", "{not json");
  EXPECT_THROW(skarvel::open_project(game), skarvel::InputError);
  // The malformed file must stay byte for byte as it was, since it may still hold edits that can
  // be repaired by hand.
  EXPECT_EQ(skarvel::test::read_text(game / "clips.json"), "{not json");
  EXPECT_FALSE(fs::exists(game / "clips.json.tmp"));
}

TEST(OpenProject, CancelStopsTheProbesAndSavesNothing) {
  SKARVEL_NEEDS_SHELL();
  TempDir tmp;
  const fs::path game = tmp / "game";
  constexpr int kClips = 40;  // more than the probing pool ever runs at once
  for (int i = 0; i < kClips; ++i) skarvel::test::write_text(game / ("c" + std::to_string(i) + ".mp4"), "x");
  const fs::path started = tmp / "started";
  // The folder has to exist before the first probe starts, because the script only creates a file
  // in it.
  fs::create_directories(started);
  // The file is named after the shell's pid ($$), so counting files counts probes. With exec the
  // sleep takes over that same process, so stopping it leaves no sleeping child behind.
  skarvel::test::FakeTools tools;
  // Each probe says it began, then hangs until it is stopped.
  tools.add("ffprobe", ": > '" + started.string() + "/'$$\nexec sleep 60\n");

  skarvel::CancelFlag cancel{false};
  std::exception_ptr failure;
  // An exception that leaves a thread's function ends the whole program, so it is caught here and
  // handed over. The flag and the pointer are declared before the thread and outlive it.
  std::thread opener([&] {
    try {
      skarvel::open_project(game, &cancel);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  const auto count_started = [&] {
    return std::distance(fs::directory_iterator(started), fs::directory_iterator());
  };
  while (count_started() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // At least one probe has started and hangs by now, so the cancel has to stop running work and
  // not merely prevent it.
  cancel = true;
  // Joining comes before failure is read, as the other thread writes it without a lock. It returns
  // quickly only if the sleeping probes are stopped.
  opener.join();
  // Rethrowing a null pointer is undefined, so the test stops here if nothing was thrown.
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), skarvel::CancelledError);
  // Clips still waiting for a free place must not be started after the cancel.
  EXPECT_LT(count_started(), kClips);
  EXPECT_FALSE(fs::exists(game / "clips.json"));
  EXPECT_FALSE(fs::exists(game / ".cache" / skarvel::KEPT_PROBES_NAME));
}

TEST(SceneIndex, ReelClipsFirstThenAllClipsOnDisk) {
  TempDir tmp;
  skarvel::SidecarStore store(tmp / "clips.json");
  // gone.mp4 left the folder: its record stays but counts nowhere.
  for (const char* name : {"gone.mp4", "b.mp4", "a.mp4", "c.mp4"}) store.ensure_clip(name);
  for (const char* name : {"b.mp4", "a.mp4", "c.mp4"}) skarvel::test::write_not_a_video(tmp / name);
  // Each record fails at most one condition: gone has a POI but no file, b is disabled, a is
  // complete, and c has no POI.
  store.update_clip("gone.mp4", {{"pois", {1.0}}});
  store.update_clip("b.mp4", {{"enabled", false}, {"pois", {1.0}}});
  store.update_clip("a.mp4", {{"pois", {2.0}}});
  // A reel clip is numbered within the reel, so a is 1. Others are numbered among all clips on
  // disk in store order, b, a, c, which makes b 1 and c 3. An unknown name gives 1. Numbers can
  // therefore repeat between the two groups.
  EXPECT_EQ(skarvel::_scene_index(store, "a.mp4"), 1);
  EXPECT_EQ(skarvel::_scene_index(store, "b.mp4"), 1);
  EXPECT_EQ(skarvel::_scene_index(store, "c.mp4"), 3);
  EXPECT_EQ(skarvel::_scene_index(store, "zzz.mp4"), 1);
  EXPECT_EQ(skarvel::reel_clip_names(store), std::vector<std::string>{"a.mp4"});
  // Ticked clips the reel leaves out are named, also those without a POI.
  EXPECT_EQ(skarvel::reel_left_out(store),
            (std::vector<skarvel::LeftOutClip>{{"gone.mp4", "file missing"}, {"c.mp4", "no POIs"}}));
  // Asking for the index or the lists must not drop the record of a missing file, as its edits
  // would be lost with it.
  EXPECT_TRUE(store.clip("gone.mp4").has_value());
}

TEST(OpenProject, OddClipNamesKeepTheirEditsAcrossReopens) {
  SKARVEL_NEEDS_FFMPEG();
  TempDir tmp;
  const fs::path game = tmp / "game";
  // A name another system cannot hold (the game folder may be copied
  // there), and one clips.json cannot name: both stay out with a warning,
  // on every open, and the other clips keep their edits.
  const std::string backslash = "a\\b.mp4";
  const std::string not_utf8 = "caf\xe9.mp4";  // Latin-1, as an old camera may write it
  for (const std::string& name : {backslash, std::string("plain.mp4"), not_utf8})
    skarvel::test::copy_clip({.seconds = 3.0}, game / name);

  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE("open " + std::to_string(open));
    const auto project = skarvel::open_project(game);
    const auto clips = project.store->clips_by_order();
    ASSERT_EQ(clips.size(), 1u);  // never a duplicate, never an unnamable clip
    EXPECT_EQ(clips[0].filename, "plain.mp4");
    ASSERT_EQ(project.warnings.size(), 2u);
    EXPECT_NE(project.warnings[0].find(backslash), std::string::npos) << project.warnings[0];
    EXPECT_NE(project.warnings[0].find("other systems"), std::string::npos) << project.warnings[0];
    // The byte E9 is written out as an escape, so the warning itself stays valid UTF-8.
    EXPECT_NE(project.warnings[1].find("caf\\xE9.mp4"), std::string::npos) << project.warnings[1];
    EXPECT_NE(project.warnings[1].find("not UTF-8"), std::string::npos) << project.warnings[1];
    if (open == 1) {
      // Edited on the first pass and checked on the second, by which time the first project object
      // is gone and the values must come from clips.json.
      project.store->update_clip("plain.mp4", {{"pois", {0.5, 1.5}}});
    } else {
      EXPECT_EQ(clips[0].pois, (std::vector<double>{0.5, 1.5}));
    }
    EXPECT_TRUE(fs::exists(game / backslash));  // left where it is, never removed
  }
  // The store refuses the name by itself too, so such a record cannot enter by another way than
  // open_project.
  EXPECT_THROW(skarvel::SidecarStore(tmp / "x.json").ensure_clip(not_utf8), skarvel::InputError);
}

TEST(OpenProject, RemovesRenderTemporariesOfDeadProcessesOnly) {
  SKARVEL_NEEDS_SHELL();
  TempDir tmp;
  const fs::path game = tmp / "game";
  // A pid that surely names no process now: a child that has been reaped.
  const auto gone = skarvel::Process::start({"true"});
  // Until it is waited for, an ended child remains as a zombie that still holds its pid.
  gone->wait();
  // A temporary's name carries the pid of the process that writes it. The test's own pid stands
  // for a render still in progress.
  const std::string dead = std::to_string(gone->pid()) + "-77";
  const std::string live = std::to_string(::getpid()) + "-77";
  // The leftovers lie at different depths in both .cache and .output, so the clean-up has to look
  // into subfolders. The finished master has no pid in its name and must stay.
  const fs::path dead_scene = game / ".cache" / "scenes" / (".a_scene01." + dead + ".part.mp4");
  const fs::path dead_trim = game / ".output" / "G" / "scenes" / (".G_scene01_a." + dead + ".part.mp4");
  const fs::path live_master = game / ".output" / "G" / (".G_master." + live + ".part.mp4");
  const fs::path kept = game / ".output" / "G" / "G_master.mp4";
  for (const auto& path : {dead_scene, dead_trim, live_master, kept}) skarvel::test::write_text(path, "x");

  skarvel::open_project(game);
  EXPECT_FALSE(fs::exists(dead_scene));
  EXPECT_FALSE(fs::exists(dead_trim));
  EXPECT_TRUE(fs::exists(live_master));
  EXPECT_TRUE(fs::exists(kept));
}

TEST(OpenProject, ReopenInANewProcessRunsNoFfprobe) {
  SKARVEL_NEEDS_SHELL();
  TempDir tmp;
  const fs::path game = tmp / "game";
  skarvel::test::copy_clip({.seconds = 2.0}, game / "a.mp4");
  skarvel::test::copy_clip({.seconds = 3.0}, game / "b.mp4");
  skarvel::open_project(game);
  const fs::path kept = game / ".cache" / skarvel::KEPT_PROBES_NAME;
  ASSERT_TRUE(fs::exists(kept));

  // A new process whose ffprobe only counts its runs.
  const fs::path log = tmp / "ffprobe.log";
  // The helper runs as a separate process, so nothing in this test's memory can answer for it. The
  // fake ffprobe lasts only as long as the call, and the copies and probes outside it use the real
  // tools.
  auto reopen = [&] {
    skarvel::test::FakeTools tools;
    tools.add("ffprobe", "echo run >> '" + log.string() + "'\nexit 1\n");
    const auto r = skarvel::run({SKARVEL_TEST_HELPER, "open", game.string()});
    // The helper must succeed even when the fake ffprobe fails: a clip that cannot be probed does
    // not stop the opening.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  // The helper prints its number of ffprobe runs, and the absent log confirms the zero from the
  // tool's side.
  EXPECT_EQ(reopen(), "0\n");
  EXPECT_FALSE(fs::exists(log));

  // A changed clip is probed again; the others still are not.
  skarvel::test::copy_clip({.seconds = 2.5}, game / "b.mp4");
  EXPECT_EQ(reopen(), "1\n");
  EXPECT_EQ(skarvel::test::read_text(log), "run\n");

  // An unreadable kept file is ignored and written anew.
  skarvel::test::write_text(kept, "{broken");
  // Without this the results held in memory from the first open could hide that the kept file was
  // unusable.
  skarvel::_clear_probe_cache();
  const auto before = skarvel::probe_run_count();
  skarvel::open_project(game);
  // Both clips are probed again, so nothing is salvaged from the broken file.
  EXPECT_EQ(skarvel::probe_run_count() - before, 2u);
  // Parsing throws if the broken text is still there, so getting past this line already shows that
  // the file was replaced.
  const auto doc = nlohmann::json::parse(skarvel::test::read_text(kept));
  EXPECT_EQ(doc["clips"].size(), 2u);
}

}  // namespace
