/*
 * Checks how chapter times, titles and command lines are worked out, and that a joined reel really
 * carries its chapters. The `Chapters` tests compare results with exact values. The `JoinReel`
 * tests work in a temporary folder: they join scenes with join_reel() and read the file back
 * through ffprobe and ffmpeg, as a player would, or check that a failed join changes nothing. The
 * helpers between the tests make scenes and read back chapters, colours and folder contents.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "skarvel/chapters.h"
#include "skarvel/cuts.h"
#include "skarvel/errors.h"
#include "skarvel/numfmt.h"
#include "skarvel/process.h"
#include "skarvel/scene_params.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using skarvel::Chapter;
using skarvel::test::TempDir;

TEST(Chapters, EachSceneStartsOnItsFirstFrame) {
  using V = std::vector<double>;
  using K = std::vector<std::int64_t>;
  // Time base 1/15360, the whole join 323 units late (the sound's priming):
  // scenes expected at 1.3 s and 2.2 s start on the keyframes nearest
  // those times after the first frame, rounded up to the millisecond.
  const K keys = {323, 323 + 19968, 323 + 20500 /* a cut inside scene 2 */, 323 + 33792};
  // Scene 2: (323 + 19968) / 15360 = 1.32102, rounded up to 1.322; the cut at 20823 units (1.356
  // s) is farther from the expected time. Scene 3: 34115 / 15360 = 2.22103, so 2.222. Rounding
  // down would put the start just before the keyframe, and a seek there would show the scene
  // before.
  EXPECT_EQ(skarvel::_scene_starts({0.0, 1.3, 2.2}, keys, {1, 15360}), (V{0.0, 1.322, 2.222}));
  // An exact millisecond stays; a scene with no keyframe near keeps its
  // expected time; the first scene starts at 0 whatever its first frame.
  EXPECT_EQ(skarvel::_scene_starts({0.0, 1.0, 2.0}, {0, 1000}, {1, 1000}), (V{0.0, 1.0, 2.0}));
  EXPECT_TRUE(skarvel::_scene_starts({}, {}, {1, 1000}).empty());
  // "%+#1" reads a single packet, enough for the time of the first frame. Each later scene gets a
  // window of one second that opens half a second before its expected start: 1.3 gives 0.800 and
  // 2.2 gives 1.700.
  EXPECT_EQ(skarvel::_keyframe_probe_args("/o/m.mp4", {0.0, 1.3, 2.2}),
            (std::vector<std::string>{"ffprobe", "-v", "error", "-select_streams", "v:0",
                                      "-read_intervals", "%+#1,0.800%+1.000,1.700%+1.000",
                                      "-show_entries", "stream=time_base:packet=pts,flags", "-of",
                                      "json", "/o/m.mp4"}));

  // The label is the title only when it is both shown and not empty; either condition failing
  // falls back to the scene number.
  skarvel::SceneParams params;
  params.label = "Rally 07";
  params.show_label = true;
  EXPECT_EQ(skarvel::chapter_title(params, 7), "Rally 07");
  params.show_label = false;
  EXPECT_EQ(skarvel::chapter_title(params, 7), "Scene 7");
  params.show_label = true;
  params.label = "";
  EXPECT_EQ(skarvel::chapter_title(params, 3), "Scene 3");
}

// Seconds are cut, not rounded: 59.9 stays 0:59 and 3599.9 stays 59:59. The flag, not the time,
// decides whether hours appear, so 61.0 is listed in both forms. A start a hair below zero must
// still print as 0:00.
TEST(Chapters, TimesAsADescriptionGivesThem) {
  const std::tuple<double, bool, const char*> rows[] = {
      {0.0, false, "0:00"},        {9.99, false, "0:09"},      {59.9, false, "0:59"},
      {61.0, false, "1:01"},       {754.2, false, "12:34"},    {3599.9, false, "59:59"},
      {0.0, true, "0:00:00"},      {61.0, true, "0:01:01"},    {3725.4, true, "1:02:05"},
      {36000.0, true, "10:00:00"}, {-0.001, false, "0:00"},
  };
  for (const auto& [start, long_reel, text] : rows)
    EXPECT_EQ(skarvel::chapter_time_text(start, long_reel), text) << start;
}

TEST(Chapters, ListAndMetadataTexts) {
  const std::vector<Chapter> short_reel = {{0.0, 65.5, "Scene 1"}, {65.5, 130.0, "Ace\nserve"}};
  // The line break in a title becomes a space, because the list has one line per chapter.
  EXPECT_EQ(skarvel::chapter_list_text(short_reel), "0:00 Scene 1\n1:05 Ace serve\n");
  // From an hour on every line has hours, also those before the hour.
  const std::vector<Chapter> long_reel = {{0.0, 1800.0, "A"}, {1800.0, 3600.0, "B"}};
  // No chapter starts as late as an hour here; it is the end of the last one, 3600.0, that brings
  // in the hours.
  EXPECT_EQ(skarvel::chapter_list_text(long_reel), "0:00:00 A\n0:30:00 B\n");
  EXPECT_EQ(skarvel::chapter_list_path("/o/Cup/Cup_master.mp4"), fs::path("/o/Cup/Cup_master_chapters.txt"));

  // Times are whole milliseconds: 2.0004 s becomes 2000 both as the first END and the second
  // START, so the chapters meet without a gap. The characters ; = # and the backslash have a
  // meaning in this format and need a backslash before them.
  EXPECT_EQ(skarvel::_ffmetadata_text({{0.0, 2.0004, "Set 1; A=B #2 \\ end"}, {2.0004, 4.5, "x"}}),
            ";FFMETADATA1\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2000\ntitle=Set 1\\; A\\=B \\#2 \\\\ end\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=4500\ntitle=x\n");

  // Inputs count from 0, so `-map_chapters 1` takes the chapters from the metadata file. `-safe 0`
  // lets the concat list hold absolute paths, and `-c copy` joins without encoding again.
  EXPECT_EQ(skarvel::_concat_args("/o/m.concat.txt", "/o/m.mp4", "/o/m.ffmetadata.txt"),
            (std::vector<std::string>{"ffmpeg", "-y", "-hide_banner", "-loglevel", "warning", "-f",
                                      "concat", "-safe", "0", "-i", "/o/m.concat.txt", "-i",
                                      "/o/m.ffmetadata.txt", "-map_chapters", "1", "-c", "copy",
                                      "-movflags", "+faststart", "/o/m.mp4"}));
  EXPECT_EQ(skarvel::_concat_metadata_path("/o/m.mp4"), fs::path("/o/m.ffmetadata.txt"));
}

// The chapters as a player reads them from the file.
std::vector<Chapter> read_chapters(const fs::path& media) {
  const auto r = skarvel::run({"ffprobe", "-v", "error", "-show_chapters", "-of", "json", media.string()});
  // A function that returns a value cannot use ASSERT, so a failure is recorded here with
  // ffprobe's message and the code goes on.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Chapter> chapters;
  const auto parsed = nlohmann::json::parse(r.out);
  for (const auto& c : parsed["chapters"]) {
    // ffprobe writes these times as JSON strings, hence the conversion through std::stod.
    chapters.push_back({std::stod(c["start_time"].get<std::string>()),
                        std::stod(c["end_time"].get<std::string>()), c["tags"]["title"]});
  }
  return chapters;
}

// Sorted because a directory iterator gives its entries in no fixed order, while the tests compare
// whole lists.
std::vector<std::string> working_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(JoinReel, ChaptersInTheFileAndTheListBesideIt) {
  SKARVEL_NEEDS_FFMPEG();
  TempDir tmp;
  const fs::path a = skarvel::test::copy_clip({.seconds = 2.0}, tmp / "scenes" / "a.mp4");
  const fs::path b = skarvel::test::copy_clip({.seconds = 1.5}, tmp / "scenes" / "b.mp4");
  const fs::path master = tmp / "out" / "Cup_master.mp4";
  // The same file stands in the reel twice, and the second title holds characters that must be
  // escaped in the metadata and come back unchanged.
  const auto chapters = skarvel::join_reel({a, b, a}, {"Rally 1", "Set=2; #B", "Scene 3"}, master);

  ASSERT_EQ(chapters.size(), 3u);
  const auto read = read_chapters(master);
  // Must stop the test on a wrong count, as the loop below indexes both lists up to 3.
  ASSERT_EQ(read.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read[i].title, chapters[i].title);
    // The file stores chapter times in whole milliseconds, so a difference of up to one
    // millisecond is allowed, plus a little for floating point.
    EXPECT_NEAR(read[i].start, chapters[i].start, 0.0011) << i;
    EXPECT_NEAR(read[i].end, chapters[i].end, 0.0011) << i;
  }
  EXPECT_EQ(read[1].title, "Set=2; #B");
  // Each chapter starts where its scene starts in the joined file.
  EXPECT_NEAR(read[1].start, skarvel::test::stream_duration(a, "video"), 0.05);
  EXPECT_NEAR(read[2].end, skarvel::test::stream_duration(master, "video"), 0.05);
  // The third scene starts at about 3.5 s (2.0 + 1.5), which the list cuts to 0:03.
  EXPECT_EQ(skarvel::test::read_text(tmp / "out" / "Cup_master_chapters.txt"),
            "0:00 Rally 1\n0:02 Set=2; #B\n0:03 Scene 3\n");
  // Any working file the join left beside the reel would show up as an extra name.
  EXPECT_EQ(working_files(tmp / "out"), (std::vector<std::string>{"Cup_master.mp4", "Cup_master_chapters.txt"}));
}

// A scene like a rendered one (H.264 with B-frames, AAC sound) of one flat
// colour.
fs::path colour_scene(const fs::path& file, const std::string& colour, double seconds) {
  const std::string d = std::to_string(seconds);
  const auto made = skarvel::run(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
       "color=c=" + colour + ":s=160x120:r=60:d=" + d, "-f", "lavfi", "-i",
       "sine=f=440:d=" + d, "-c:v", "libx264", "-preset", "medium", "-pix_fmt", "yuv420p", "-c:a",
       "aac", "-movflags", "+faststart", file.string()});
  EXPECT_EQ(made.status, 0) << made.err;
  return file;
}

// The picture a player shows after a seek to `t`: its mean red, green and
// blue.
std::array<int, 3> colour_at(const fs::path& media, double t, bool keyframe_seek) {
  std::vector<std::string> args = {"ffmpeg", "-v", "error"};
  // With this flag ffmpeg shows the picture from the keyframe it seeks to, rather than decoding on
  // to the exact time. A chapter that starts slightly before its scene's keyframe would then show
  // the previous scene.
  if (keyframe_seek) args.push_back("-noaccurate_seek");
  // Area scaling to 1x1 averages the whole picture into one pixel, which rgb24 writes as exactly
  // three bytes.
  args.insert(args.end(), {"-ss", skarvel::format_seconds3(t), "-i", media.string(), "-frames:v",
                           "1", "-vf", "scale=1:1:flags=area", "-f", "rawvideo", "-pix_fmt",
                           "rgb24", "-"});
  const auto r = skarvel::run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  // No picture came out. Black then fails the caller's check for a bright channel, so a seek past
  // the last frame cannot pass.
  if (r.out.size() < 3) return {0, 0, 0};
  // Without the cast, a value above 127 would turn negative where char is signed.
  return {static_cast<unsigned char>(r.out[0]), static_cast<unsigned char>(r.out[1]),
          static_cast<unsigned char>(r.out[2])};
}

TEST(JoinReel, EveryChapterSeekShowsItsOwnScene) {
  SKARVEL_NEEDS_FFMPEG();
  TempDir tmp;
  // Neighbouring scenes differ in colour, so a seek that lands in the wrong one is seen. It is
  // "lime" because that is full green (0, 255, 0); "green" is only half as bright and would miss
  // the limit of 200.
  const std::vector<std::pair<std::string, double>> scenes = {
      {"red", 1.3}, {"lime", 0.9}, {"blue", 1.1}, {"red", 0.7}};
  std::vector<fs::path> files;
  std::vector<std::string> titles;
  for (const auto& [colour, seconds] : scenes) {
    files.push_back(colour_scene(tmp / (std::to_string(files.size()) + ".mp4"), colour, seconds));
    titles.push_back(colour);
  }
  const fs::path master = tmp / "out" / "m.mp4";
  skarvel::join_reel(files, titles, master);
  const auto read = read_chapters(master);
  ASSERT_EQ(read.size(), scenes.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    const auto [colour, seconds] = scenes[i];
    for (bool keyframe_seek : {false, true}) {
      const auto rgb = colour_at(master, read[i].start, keyframe_seek);
      // The index of the one channel that should be bright: 0 red, 1 green, 2 blue.
      const int want = colour == "red" ? 0 : colour == "lime" ? 1 : 2;
      for (int c = 0; c < 3; ++c) {
        // The wide limits leave room for the small colour shifts of the YUV conversion and the
        // lossy encoding.
        if (c == want) EXPECT_GT(rgb[c], 200) << colour << " at " << read[i].start << (keyframe_seek ? " by keyframe" : "");
        else EXPECT_LT(rgb[c], 60) << colour << " at " << read[i].start << (keyframe_seek ? " by keyframe" : "");
      }
    }
  }
}

// A reel over an hour, joined from three 22-minute stills at one frame a
// second (a few hundred kilobytes, made in a second).
TEST(JoinReel, AReelOverAnHourListsHours) {
  SKARVEL_NEEDS_FFMPEG();
  TempDir tmp;
  const fs::path still = tmp / "still.mp4";
  // 1320 s is 22 minutes, so three copies last 3960 s, or 1:06:00. At one frame a second `-g 600`
  // allows a keyframe every ten minutes, none of them near the end of a copy.
  const auto made = skarvel::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "color=c=gray:s=32x32:r=1:d=1320", "-c:v", "libx264", "-preset",
                                  "ultrafast", "-g", "600", "-pix_fmt", "yuv420p", still.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path master = tmp / "out" / "output.mp4";
  skarvel::join_reel({still, still, still}, {"First", "Second", "Third"}, master);

  const auto read = read_chapters(master);
  ASSERT_EQ(read.size(), 3u);
  // There is no sound and ultrafast uses no B-frames, so nothing shifts the scenes: they start at
  // plain multiples of 1320 s.
  EXPECT_NEAR(read[1].start, 1320.0, 0.01);
  EXPECT_NEAR(read[2].start, 2640.0, 0.01);
  EXPECT_NEAR(read[2].end, 3960.0, 0.01);
  EXPECT_EQ(skarvel::test::read_text(tmp / "out" / "output_chapters.txt"),
            "0:00:00 First\n0:22:00 Second\n0:44:00 Third\n");
}

// The earlier files hold plain text, so any write to them, even a partial one, shows in the
// comparison. The last check also demands that the failed join leaves no working file behind.
TEST(JoinReel, AFailedJoinLeavesTheEarlierReelAndList) {
  TempDir tmp;
  const fs::path master = tmp / "output.mp4";
  skarvel::test::write_text(master, "earlier reel");
  skarvel::test::write_text(tmp / "output_chapters.txt", "0:00 Earlier\n");
  const fs::path broken = skarvel::test::write_not_a_video(tmp / "broken.mp4");
  EXPECT_THROW(skarvel::join_reel({broken}, {"Scene 1"}, master), skarvel::Error);
  EXPECT_EQ(skarvel::test::read_text(master), "earlier reel");
  EXPECT_EQ(skarvel::test::read_text(tmp / "output_chapters.txt"), "0:00 Earlier\n");
  EXPECT_EQ(working_files(tmp.path()), (std::vector<std::string>{"broken.mp4", "output.mp4", "output_chapters.txt"}));
}

}  // namespace
