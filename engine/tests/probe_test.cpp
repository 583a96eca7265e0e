/*
 * Checks how a video file becomes a ClipInfo through ffprobe. The parser is first fed hand-made
 * JSON, which needs no tools, and then probe runs on small real clips or against a fake ffprobe.
 * The cache tests compare probe_run_count before and after a call, since that is what tells a
 * cached answer from a new run. The last test covers probing several files at once, where a
 * failure becomes part of the result instead of an exception.
 */
#include "skarvel/probe.h"

#include <gtest/gtest.h>

#include <chrono>

#include "skarvel/errors.h"
#include "test_support.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

// Both arguments are the inner text without brackets: streams are joined by commas, and an empty
// format gives an empty object.
std::string probe_json(const std::string& streams, const std::string& format) {
  return "{\"streams\": [" + streams + "], \"format\": {" + format + "}}";
}

const std::string kVideo =
    R"({"codec_type": "video", "width": 1920, "height": 1080, "r_frame_rate": "30000/1001"})";
const std::string kAudio = R"({"codec_type": "audio", "sample_rate": "48000"})";
const std::string kDuration = R"("duration": "12.345000")";

TEST(ParseProbeOutput, ReadsFieldsAndFrameRates) {
  struct Case {
    std::string rate;
    double fps;
  };
  // A zero denominator gives 0.0 instead of a division by zero, so 0/0 and 25/0 are accepted as an
  // unknown rate. The rates are compared exactly, which requires dividing as doubles: 30000/1001
  // is 29.97002997002997.
  for (const Case& c : {Case{"30000/1001", 29.97002997002997}, Case{"0/0", 0.0},
                        Case{"60/1", 60.0}, Case{"25/0", 0.0}}) {
    SCOPED_TRACE(c.rate);
    const std::string video = R"({"codec_type": "video", "width": 640, "height": 360, )"
                              R"("r_frame_rate": ")" + c.rate + "\"}";
    const ClipInfo info = _parse_probe_output(probe_json(video + "," + kAudio, kDuration));
    EXPECT_EQ(info.fps, c.fps);
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, 360);
    EXPECT_EQ(info.duration, 12.345);
    EXPECT_TRUE(info.has_audio);
  }
  // The first video stream counts; audio anywhere counts.
  const std::string second =
      R"({"codec_type": "video", "width": 2, "height": 2, "r_frame_rate": "1/1"})";
  const ClipInfo info = _parse_probe_output(probe_json(kAudio + "," + kVideo + "," + second,
                                                       kDuration));
  EXPECT_EQ(info, (ClipInfo{12.345, 1920, 1080, 30000.0 / 1001.0, true}));
  EXPECT_FALSE(_parse_probe_output(probe_json(kVideo, kDuration)).has_audio);
}

TEST(ParseProbeOutput, RejectsUnusableOutput) {
  // Apart from the first two rows, each text lacks or spoils one thing, so a row that fails to
  // throw points at one check. A rate without a slash, such as "30", is refused, whereas 0/0 above
  // is not.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not json", "ffprobe says hello"},
      {"empty", ""},
      {"no streams", R"({"format": {"duration": "1.0"}})"},
      {"only audio", probe_json(kAudio, kDuration)},
      {"no format", "{\"streams\": [" + kVideo + "]}"},
      {"no duration", probe_json(kVideo, "")},
      {"bad duration", probe_json(kVideo, R"("duration": "N/A")")},
      {"no width", probe_json(R"({"codec_type": "video", "height": 1, "r_frame_rate": "1/1"})",
                              kDuration)},
      {"no height", probe_json(R"({"codec_type": "video", "width": 1, "r_frame_rate": "1/1"})",
                               kDuration)},
      {"no rate", probe_json(R"({"codec_type": "video", "width": 1, "height": 1})", kDuration)},
      {"bad rate", probe_json(R"({"codec_type": "video", "width": 1, "height": 1, )"
                              R"("r_frame_rate": "30"})",
                              kDuration)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Text that is not JSON must also surface as InputError, not as the JSON library's own
    // exception.
    EXPECT_THROW(_parse_probe_output(text), InputError);
  }
}

TEST(Probe, ArgumentList) {
  // The path is a single argument with its space unquoted, because the list goes to the program
  // without a shell.
  EXPECT_EQ(_probe_args("/games/a b/c.mp4"),
            (std::vector<std::string>{"ffprobe", "-v", "error", "-print_format", "json",
                                      "-show_streams", "-show_format", "/games/a b/c.mp4"}));
  // A relative name can never be read as an option or a protocol.
  EXPECT_EQ(_probe_args("-x.mp4").back(), "./-x.mp4");
}

TEST(Probe, RealClipsWithAndWithoutSound) {
  SKARVEL_NEEDS_FFMPEG();
  const ClipInfo clip = probe(test::fixture_clip());
  EXPECT_EQ(clip.width, 160);
  EXPECT_EQ(clip.height, 120);
  EXPECT_EQ(clip.fps, 30.0);
  // The duration gets a tolerance because encoded streams need not end exactly at 3 s.
  EXPECT_NEAR(clip.duration, 3.0, 0.1);
  EXPECT_TRUE(clip.has_audio);

  test::ClipSpec silent;
  silent.audio = false;
  const ClipInfo quiet = probe(test::fixture_clip(silent));
  EXPECT_FALSE(quiet.has_audio);
  EXPECT_EQ(quiet.width, 160);
}

TEST(Probe, CacheHitsUnchangedFileAndMissesTouchedFile) {
  SKARVEL_NEEDS_FFMPEG();
  test::TempDir dir;
  // The test changes the file's time, so it works on a copy of its own.
  const fs::path clip = test::copy_clip({}, dir / "clip.mp4");
  // Earlier tests may have raised the counter already, so only differences from here are compared.
  const auto before = probe_run_count();
  EXPECT_EQ(probe(clip).width, 160);
  EXPECT_EQ(probe_run_count(), before + 1);
  EXPECT_EQ(probe(clip).width, 160);
  EXPECT_EQ(probe_run_count(), before + 1);

  // Moving the time by 5 s leaves the content alone, which shows that the time by itself
  // invalidates an entry. Writing the file again at once might not change a coarse time stamp.
  fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(5));
  EXPECT_EQ(probe(clip).width, 160);
  EXPECT_EQ(probe_run_count(), before + 2);
  EXPECT_EQ(probe(clip).width, 160);
  EXPECT_EQ(probe_run_count(), before + 2);

  _clear_probe_cache();
  // The file is unchanged since the last hit, so this third run comes from the cleared cache
  // alone.
  probe(clip);
  EXPECT_EQ(probe_run_count(), before + 3);
}

TEST(Probe, FailuresNameTheFileAndAreNotCached) {
  SKARVEL_NEEDS_FFMPEG();
  test::TempDir dir;
  try {
    probe(dir / "missing.mp4");
    // FAIL returns from the test without throwing, so the handler below cannot swallow it.
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.mp4"), std::string::npos);
  }

  const fs::path bad = test::write_not_a_video(dir / "bad.mp4");
  const auto before = probe_run_count();
  // The second attempt must start ffprobe again; a remembered failure would leave the counter at
  // one run.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      probe(bad);
      FAIL();
    } catch (const ToolError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(bad.string()), std::string::npos) << what;
      // The message carries the tool's exit status as well as its error output.
      EXPECT_NE(what.find("status 1"), std::string::npos) << what;
      EXPECT_NE(what.find("Invalid data"), std::string::npos) << what;  // ffprobe's own words
    }
  }
  EXPECT_EQ(probe_run_count(), before + 2);
}

TEST(Probe, OutputWithoutVideoNamesTheFile) {
  SKARVEL_NEEDS_SHELL();
  test::TempDir dir;
  const fs::path file = dir / "sound.mp4";
  // The file has to exist, since a missing one is reported as NotFoundError. Its content does not
  // matter to the fake ffprobe.
  test::write_text(file, "x");
  test::FakeTools tools;
  // The JSON holds only double quotes, so single quotes carry it through the shell unchanged.
  tools.add("ffprobe", "echo '" + probe_json(kAudio, kDuration) + "'\n");
  try {
    probe(file);
    FAIL();
  } catch (const InputError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(file.string()), std::string::npos) << what;
    EXPECT_NE(what.find("no video stream"), std::string::npos) << what;
  }
}

TEST(ProbeMany, KeepsInputOrderAndReportsFailuresInPlace) {
  SKARVEL_NEEDS_FFMPEG();
  EXPECT_TRUE(probe_many({}).empty());

  test::TempDir dir;
  const fs::path a = test::copy_clip({}, dir / "a.mp4");
  const fs::path bad = test::write_not_a_video(dir / "b.mp4");
  test::ClipSpec silent;
  silent.audio = false;
  // The first clip has sound and the last has none, so results stored in the wrong places would
  // show even with correct paths.
  const fs::path c = test::copy_clip(silent, dir / "c.mp4");
  const auto results = probe_many({a, bad, c});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].path, a);
  EXPECT_EQ(results[1].path, bad);
  EXPECT_EQ(results[2].path, c);
  // info may be read only after ok() has been checked, hence ASSERT rather than EXPECT.
  ASSERT_TRUE(results[0].ok());
  EXPECT_TRUE(results[0].info->has_audio);
  EXPECT_FALSE(results[1].ok());
  EXPECT_NE(results[1].error.find("b.mp4"), std::string::npos);
  ASSERT_TRUE(results[2].ok());
  EXPECT_FALSE(results[2].info->has_audio);
  EXPECT_TRUE(results[0].error.empty());
}

}  // namespace
}  // namespace skarvel
