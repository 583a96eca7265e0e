/*
 * Tests how ffmpeg encoder and decode arguments are chosen, how a font is found and how thumbnails
 * are made. The choice tests put a scripted ffmpeg in place, then compare the arguments returned
 * and the number of times the script ran. A choice is remembered between calls, so a test must
 * reset it before it changes what ffmpeg answers. The tests that run the real ffmpeg sit behind
 * their own guard macro and accept whatever hardware the machine has.
 */
#include "skarvel/tools.h"

#include <gtest/gtest.h>

#include <fstream>

#include "skarvel/errors.h"
#include "test_support.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const Args kNvenc = {"-c:v",  "h264_nvenc", "-preset", "p5",      "-tune", "hq",
                     "-rc",   "vbr",        "-cq",     "21",      "-b:v",  "0",
                     "-maxrate", "20M",     "-pix_fmt", "yuv420p"};
const Args kX264 = {"-c:v", "libx264", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p"};
const Args kVaapi = {"-c:v", "h264_vaapi", "-qp", "22", "-pix_fmt", "yuv420p"};

// A fake ffmpeg that prints `listing` for -encoders/-hwaccels (exiting with
// `list_exit`), fails trial runs that mention a name in `failing`, and
// appends one line per run to a counter file.
class ToolChoice : public ::testing::Test {
 protected:
  // Reset on both sides: a choice made from the fake ffmpeg would otherwise outlive its test and
  // be returned to the next one.
  void SetUp() override { _reset_tool_choices(); }
  void TearDown() override { _reset_tool_choices(); }

  void fake(const std::string& listing, int list_exit, const std::string& failing) {
    // Counted before the case statement, since each branch exits; listings and failed trials
    // therefore count as runs too.
    std::string body = "echo run >> '" + runs_.string() + "'\n";
    body += "case \"$*\" in\n";
    // The listing sits inside single quotes, so it may span lines but must not contain a single
    // quote.
    body += "  *-encoders*|*-hwaccels*) printf '%s\\n' '" + listing + "'; exit " +
            std::to_string(list_exit) + ";;\n";
    for (const std::string name : {"h264_nvenc", "h264_vaapi", "libx264", "cuda"}) {
      // A substring match, so `failing` can hold several names separated by spaces; an empty
      // string makes every trial succeed.
      const bool fails = failing.find(name) != std::string::npos;
      body += "  *" + name + "*) exit " + (fails ? "1" : "0") + ";;\n";
    }
    body += "esac\nexit 0\n";
    tools_.add("ffmpeg", body);
  }

  int runs() const {
    // Before the first run there is no file; the stream then fails to open and the count is 0.
    std::ifstream in(runs_);
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }

  test::FakeTools tools_;
  test::TempDir dir_;
  // Must stay declared after dir_, because members are initialised in declaration order and this
  // one uses it.
  fs::path runs_ = dir_ / "runs.txt";
};

TEST_F(ToolChoice, EncoderFollowsListingOrderAndTrials) {
  SKARVEL_NEEDS_SHELL();
  struct Case {
    const char* name;
    std::string listing;
    int list_exit;
    std::string failing;
    Args expected;  // empty: no encoder is usable
  };
  // The last case names libx264, whose trial would pass, yet expects an error: a listing that
  // exits with 1 is not used, whatever it printed.
  const std::vector<Case> cases = {
      {"nvenc works", " V....D h264_nvenc  NVIDIA\n V....D libx264 x264", 0, "", kNvenc},
      {"nvenc listed but fails", " V....D libx264 x264\n V....D h264_nvenc NVIDIA", 0,
       "h264_nvenc", kX264},
      {"only vaapi", " V....D h264_vaapi VAAPI", 0, "", kVaapi},
      {"all fail", "h264_nvenc libx264 h264_vaapi", 0, "h264_nvenc libx264 h264_vaapi", {}},
      {"none listed", " V....D mpeg4 MPEG-4", 0, "", {}},
      {"listing fails", "libx264", 1, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not per case; without this the h264_nvenc choice of the first case
    // would answer all the later ones.
    _reset_tool_choices();
    fake(c.listing, c.list_exit, c.failing);
    if (c.expected.empty()) {
      try {
        _video_encoder_args();
        // FAIL returns from the test body, so the cases after this one do not run.
        FAIL() << "expected an error";
      } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "No usable H.264 encoder found in ffmpeg build");
      }
    } else {
      EXPECT_EQ(_video_encoder_args(), c.expected);
    }
  }
}

TEST_F(ToolChoice, EncoderChoiceIsRememberedButFailureIsNot) {
  SKARVEL_NEEDS_SHELL();
  fake("h264_nvenc libx264", 0, "h264_nvenc");
  EXPECT_EQ(_video_encoder_args(), kX264);
  const int after_first = runs();
  EXPECT_EQ(after_first, 3);  // listing, nvenc trial, libx264 trial
  EXPECT_EQ(_video_encoder_args(), kX264);
  EXPECT_EQ(runs(), after_first);

  _reset_tool_choices();
  // The reset forgets the choice but not the counter file, so runs go on from 3. No known encoder
  // is listed, so each call costs one listing and no trial: 3 + 2 = 5.
  fake("mpeg4", 0, "");
  EXPECT_THROW(_video_encoder_args(), ToolError);
  EXPECT_THROW(_video_encoder_args(), ToolError);
  EXPECT_EQ(runs(), after_first + 2);  // each failing call lists again
}

TEST_F(ToolChoice, HwaccelNeedsListingAndWorkingDevice) {
  SKARVEL_NEEDS_SHELL();
  struct Case {
    const char* name;
    std::string listing;
    std::string failing;
    Args expected;
  };
  const std::vector<Case> cases = {
      {"cuda works", "Hardware acceleration methods:\nvdpau\ncuda\nvaapi", "", {"-hwaccel", "cuda"}},
      {"cuda listed but no device", "Hardware acceleration methods:\ncuda", "cuda", {}},
      {"no cuda", "Hardware acceleration methods:\nvaapi", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _reset_tool_choices();
    fake(c.listing, 0, c.failing);
    EXPECT_EQ(_decode_hwaccel_args(), c.expected);
    const int n = runs();
    EXPECT_EQ(_decode_hwaccel_args(), c.expected);  // the empty choice is remembered too
    EXPECT_EQ(runs(), n);
  }
}

TEST(ToolTrials, ArgumentLists) {
  // The trial encodes one generated black frame to the null muxer, so it needs no input file and
  // leaves no output. The encoder arguments go between input and output because ffmpeg applies
  // options to the file that follows them.
  EXPECT_EQ(_encoder_trial_args(kX264),
            (Args{"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "color=c=black:s=256x144:r=30:d=1", "-frames:v", "1", "-c:v", "libx264",
                  "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p", "-f", "null", "-"}));
  const Args cuda = _cuda_trial_args();
  EXPECT_NE(std::find(cuda.begin(), cuda.end(), "-init_hw_device"), cuda.end());
}

TEST(ToolChoiceReal, SystemFfmpegHasAWorkingEncoder) {
  SKARVEL_NEEDS_FFMPEG();
  // No fixture here, so the test does its own resets.
  _reset_tool_choices();
  const Args args = _video_encoder_args();
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], "-c:v");
  // This machine's ffmpeg lists hardware encoders it cannot run; the trial
  // must have skipped them unless the hardware is really there.
  const Args hw = _decode_hwaccel_args();
  EXPECT_TRUE(hw.empty() || hw == (Args{"-hwaccel", "cuda"}));
  _reset_tool_choices();
}

TEST(FindFont, FirstExistingCandidate) {
  bool any = false;
  for (const auto c : FONT_CANDIDATES) any = any || fs::is_regular_file(fs::path(c));
  // Which fonts exist depends on the machine, so the outcome to expect is worked out first: the
  // exact error without a candidate, an existing file with one.
  if (!any) {
    try {
      find_font();
      FAIL();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "No bold sans-serif font found; install fonts-dejavu-core");
    }
    return;
  }
  const fs::path font = find_font();
  EXPECT_TRUE(fs::is_regular_file(font));
#ifndef _WIN32  // Windows: from the system's font folder
  EXPECT_NE(std::find(FONT_CANDIDATES.begin(), FONT_CANDIDATES.end(), font.string()),
            FONT_CANDIDATES.end());
#endif
}

TEST(Thumbnail, ArgumentList) {
  // The time is rounded to three decimals, 12.3456 to 12.346, and stands before -i so that ffmpeg
  // seeks in the input. A height of -2 keeps the aspect ratio and makes the height even.
  EXPECT_EQ(_thumbnail_args("/g/clip.mp4", 12.3456, "/g/.cache/t.jpg", 480),
            (Args{"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-ss", "12.346", "-i",
                  "/g/clip.mp4", "-frames:v", "1", "-vf", "scale=480:-2", "/g/.cache/t.jpg"}));
  // Without a width, 320 is used. Relative names gain "./", which keeps "-t.jpg" from being read
  // as an option.
  const Args defaults = _thumbnail_args("clip.mp4", 1.5, "-t.jpg");
  EXPECT_EQ(defaults[6], "1.500");
  EXPECT_EQ(defaults[8], "./clip.mp4");
  EXPECT_EQ(defaults[12], "scale=320:-2");
  EXPECT_EQ(defaults[13], "./-t.jpg");
}

TEST(Thumbnail, WritesJpegIntoNewFolderAndFailsOnBadSource) {
  SKARVEL_NEEDS_FFMPEG();
  test::TempDir dir;
  // Neither folder exists yet; make_thumbnail has to create both.
  const fs::path out = dir / "nested" / "deeper" / "thumb.jpg";
  make_thumbnail(test::fixture_clip(), 1.0, out, 96);
  const std::string data = test::read_text(out);
  ASSERT_GE(data.size(), 3u);
  // A JPEG starts with the bytes FF D8. The cast matters where char is signed: 0xFF would read as
  // -1 and never equal 255.
  EXPECT_EQ(static_cast<unsigned char>(data[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(data[1]), 0xD8);

  const fs::path bad = test::write_not_a_video(dir / "bad.mp4");
  // ToolError and InputError are siblings under Error, so these two checks tell a failed ffmpeg
  // run from a rejected argument.
  EXPECT_THROW(make_thumbnail(bad, 0.0, dir / "bad.jpg"), ToolError);
  EXPECT_THROW(make_thumbnail(test::fixture_clip(), -1.0, dir / "neg.jpg"), InputError);
}

}  // namespace
}  // namespace skarvel
