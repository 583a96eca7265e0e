/*
 * Exercises stream-copy trimming, filtered rendering and scene joining at two levels. The
 * underscore functions are compared as exact argument lists, filter graphs and list text, while
 * the public calls run ffmpeg on small clips and are judged by probing the output. Failure tests
 * look at the exception text and at what stays on disk: the old output, temporaries and the concat
 * list. One test puts a fake ffmpeg script in place to control stderr exactly.
 */
#include "skarvel/cuts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skarvel/errors.h"
#include "skarvel/probe.h"
#include "test_support.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Searches for ".part" anywhere in the name, because a temporary such as .a.1-2.part.mp4 ends in
// .mp4. The folder must exist, or the iterator throws.
bool has_part_file(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".part") != std::string::npos) return true;
  }
  return false;
}

TEST(TrimCopy, ArgumentsUseThreeDecimalSeeks) {
  // The end time reaches ffmpeg as a length: 19.0 - 4.25 = 14.75, written 14.750. The question
  // mark in 0:a? lets a clip without audio through.
  EXPECT_EQ(_trim_copy_args("/g/a.mp4", "/g/.a.1-2.part.mp4", 4.25, 19.0),
            (Args{"ffmpeg", "-y", "-v", "error", "-ss", "4.250", "-i", "/g/a.mp4", "-t", "14.750",
                  "-map", "0:v:0", "-map", "0:a?", "-c", "copy", "-avoid_negative_ts",
                  "make_non_negative", "-movflags", "+faststart", "/g/.a.1-2.part.mp4"}));
}

TEST(TrimCopy, CutsIntoPlaceAndLeavesNoTemporary) {
  SKARVEL_NEEDS_FFMPEG();
  test::TempDir dir;
  const fs::path src = test::copy_clip({.seconds = 3.0}, dir / "g.mp4");
  const fs::path out = dir / "cuts" / "g_trim.mp4";
  // The test does not create cuts/, so trim_copy has to.
  trim_copy(src, out, 1.0, 2.5);
  const ClipInfo info = probe(out);
  // Starting on an earlier keyframe makes the cut longer than the 1.5 s asked for, hence the
  // tolerance of about a second.
  EXPECT_NEAR(info.duration, 1.5, 1.05);  // starts on the keyframe at or before 1.0
  EXPECT_TRUE(info.has_audio);
  EXPECT_FALSE(has_part_file(dir / "cuts"));

  // A failure keeps the old output, leaves no temporary and carries
  // ffmpeg's own message.
  const auto before = fs::file_size(out);
  try {
    trim_copy(dir / "missing.mp4", out, 0.0, 1.0);
    FAIL() << "expected a failure";
  } catch (const ToolError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("missing.mp4"), std::string::npos) << text;
    EXPECT_LE(text.size(), 300u);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
  }
  EXPECT_EQ(fs::file_size(out), before);
  EXPECT_FALSE(has_part_file(dir / "cuts"));
}

TEST(TrimCopy, ErrorsKeepTheLastThreeHundredCharacters) {
  SKARVEL_NEEDS_SHELL();
  test::FakeTools tools;
  tools.add("ffmpeg", "i=0\n"
                      "while [ $i -lt 40 ]; do printf 'error %02d of the cut\\n' $i >&2; i=$((i+1)); done\n"
                      "printf '\\n\\n' >&2; exit 1\n");
  test::TempDir dir;
  try {
    trim_copy(dir / "a.mp4", dir / "b.mp4", 0, 1);
    FAIL() << "expected a failure";
  } catch (const ToolError& e) {
    const std::string text = e.what();
    // The script writes 40 lines of 20 characters and two more newlines, 802 in all. Exactly 300
    // characters are left only if the trailing newlines go before the cut; cutting first and
    // stripping afterwards would leave 297.
    EXPECT_EQ(text.size(), 300u);
    EXPECT_EQ(text.substr(text.size() - 19), "error 39 of the cut");
  }
  tools.add("ffmpeg", "exit 1\n");
  try {
    trim_copy(dir / "a.mp4", dir / "b.mp4", 0, 1);
    FAIL() << "expected a failure";
  } catch (const ToolError& e) {
    // With nothing on stderr the message falls back to a fixed text, so it is never empty.
    EXPECT_STREQ(e.what(), "ffmpeg failed");
  }
}

TEST(RenderTrimmed, GraphAndArguments) {
  SceneParams p;
  p.pois = {5.0, 12.0};
  p.x2 = 10;
  p.y2 = 5;
  p.audio_gain_db = -3.5;
  p = p.normalized(20.0);
  EXPECT_EQ(_trimmed_filter(p, 20.0, 30),
            "[0:v]trim=start=0.0:end=17.0,setpts=PTS-STARTPTS,fps=30[vout];"
            "[0:a]atrim=start=0.0:end=17.0,asetpts=PTS-STARTPTS,volume=-3.5dB[aout]");
  // The false argument selects generated silence in place of the source's audio. It has the same
  // 17.0 s length as the video and still ends in [aout], so the output mapping need not change.
  EXPECT_EQ(_trimmed_filter(p, 20.0, 60, false),
            "[0:v]trim=start=0.0:end=17.0,setpts=PTS-STARTPTS,fps=60[vout];"
            "anullsrc=r=48000:cl=stereo:d=17.0,volume=-3.5dB[aout]");
  const ClipInfo info{20.0, 1920, 1080, 30.0, true};
  // The order matters: ffmpeg applies options to the next file named, so -hwaccel must come before
  // -i and the encoder options before the output. The graph text comes from _trimmed_filter
  // itself, so this checks only what surrounds it.
  EXPECT_EQ(_render_trimmed_args("/g/a.mp4", "/o/a.mp4", p, info, 60, {"-hwaccel", "cuda"},
                                 {"-c:v", "libx264"}),
            (Args{"ffmpeg", "-y", "-hide_banner", "-loglevel", "warning", "-hwaccel", "cuda", "-i",
                  "/g/a.mp4", "-filter_complex", _trimmed_filter(p, 20.0, 60), "-map", "[vout]",
                  "-map", "[aout]", "-c:v", "libx264", "-r", "60", "-c:a", "aac", "-b:a", "192k",
                  "-movflags", "+faststart", "-progress", "pipe:1", "/o/a.mp4"}));

  SceneParams none;
  none.x2 = 10;
  none.y2 = 5;
  // An empty pois list gives 15.0 s here, not the whole 20 s clip.
  EXPECT_EQ(expected_trimmed_duration(none, 20.0), 15.0);
  EXPECT_EQ(expected_trimmed_duration(p, 20.0), 17.0);
}

TEST(RenderTrimmed, ASilentSourceComesOutWithSound) {
  SKARVEL_NEEDS_FFMPEG();
  test::TempDir dir;
  const fs::path src = test::copy_clip({.seconds = 3.0, .audio = false}, dir / "quiet.mp4");
  const ClipInfo info = probe(src);
  SceneParams p;
  p.pois = {1.5};
  p.x2 = p.y2 = 1.0;
  p = p.normalized(info.duration);
  const fs::path out = dir / "out" / "scene01.mp4";
  double last = 0;
  render_trimmed(src, out, p, info, 60, [&](double f) { last = f; },
                 expected_trimmed_duration(p, info.duration));
  // Only the last reported value is kept, and a finished render must have reported exactly 1.0.
  EXPECT_EQ(last, 1.0);
  const ClipInfo got = probe(out);
  EXPECT_TRUE(got.has_audio);
  EXPECT_EQ(got.fps, 60.0);
  // Each stream is measured by itself, since the duration of the whole file could hide a track
  // that is too short. The tolerance is two seconds' share of one part in sixty, about 0.033 s or
  // two frames.
  EXPECT_NEAR(test::stream_duration(out, "video"), 2.0, 2.0 / 60);
  EXPECT_NEAR(test::stream_duration(out, "audio"), 2.0, 2.0 / 60);
}

TEST(ConcatScenes, ListFileEscapesQuotes) {
#ifdef _WIN32
  EXPECT_EQ(_concat_list_text({"C:\\r\\a.mp4", "C:\\r\\it's.mp4"}),
            "file 'C:\\r\\a.mp4'\nfile 'C:\\r\\it'\\''s.mp4'\n");
#else
  // Inside single quotes a quote cannot be escaped, so the text closes the quotes, adds \' and
  // opens them again.
  EXPECT_EQ(_concat_list_text({"/r/a.mp4", "/r/it's.mp4"}),
            "file '/r/a.mp4'\nfile '/r/it'\\''s.mp4'\n");
#endif
  EXPECT_EQ(_concat_list_path("/o/Final_master.mp4"), fs::path("/o/Final_master.concat.txt"));
  // The list holds one file per line, so a name with a line break is refused instead of being
  // split over two entries.
  EXPECT_THROW(_concat_list_text({"/r/a\n.mp4"}), InputError);
  // Without -safe 0 the concat demuxer refuses absolute paths such as the ones in this list.
  EXPECT_EQ(_concat_args("/o/m.concat.txt", "/o/m.mp4"),
            (Args{"ffmpeg", "-y", "-hide_banner", "-loglevel", "warning", "-f", "concat", "-safe",
                  "0", "-i", "/o/m.concat.txt", "-c", "copy", "-movflags", "+faststart",
                  "/o/m.mp4"}));
}

TEST(ConcatScenes, JoinsInOrderAndRemovesTheList) {
  SKARVEL_NEEDS_FFMPEG();
  test::TempDir dir;
  const fs::path a = test::copy_clip({.seconds = 2.0}, dir / "scenes" / "a.mp4");
  const fs::path b = test::copy_clip({.seconds = 3.0}, dir / "scenes" / "it's b.mp4");
  fs::create_directory_symlink(dir / "scenes", dir / "link");
  const fs::path out = dir / "out" / "Final_master.mp4";
  // The second scene is reached through a directory link and has a quote and a space in its name;
  // 2 + 3 = 5 s shows that both scenes were joined.
  concat_scenes({a, dir / "link" / "it's b.mp4"}, out);
  EXPECT_NEAR(probe(out).duration, 5.0, 0.1);
  EXPECT_FALSE(fs::exists(_concat_list_path(out)));

  // A scene that cannot be read fails the join instead of shortening it.
  test::write_not_a_video(dir / "scenes" / "broken.mp4");
  try {
    concat_scenes({a, dir / "scenes" / "broken.mp4"}, out);
    FAIL() << "expected a failure";
  } catch (const ToolError& e) {
    EXPECT_NE(std::string(e.what()).find("broken.mp4"), std::string::npos) << e.what();
  }
  try {
    concat_scenes({a, dir / "scenes" / "missing.mp4"}, out);
    FAIL() << "expected a failure";
  } catch (const NotFoundError& e) {
    const std::string text = e.what();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("concat failed:\n", 0), 0u) << text;
    EXPECT_NE(text.find("missing.mp4"), std::string::npos) << text;
  }
  // Covers both failed joins above: the list must go even when the call throws.
  EXPECT_FALSE(fs::exists(_concat_list_path(out)));
}

}  // namespace
}  // namespace skarvel
