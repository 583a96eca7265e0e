/*
 * Pins down the ffmpeg commands that cut a scene and its slow-motion replays, first as exact text
 * and then through real renders of tiny clips. The text tests normalise a SceneParams against a
 * clip length and compare the resulting graph or argument list with strings written out here. A
 * replay can be made inside the single command, as an intermediate the assembly reads, or in
 * slices that are joined, and the tests tie these routes together by comparing graphs and frames.
 * Indices such as chains[3] rely on the chain order that the first test fixes.
 */
#include "skarvel/scene_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "skarvel/errors.h"
#include "skarvel/label_png.h"
#include "skarvel/probe.h"
#include "skarvel/process.h"
#include "test_support.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Interpolation to 120 fps gives twice the frames of a 60 fps output, so a replay slowed to half
// speed still has a distinct frame for each output frame: 2 s make 240 frames, shown over 4 s.
const std::string kMi = "minterpolate=fps=120:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1";
// A 2 s replay's frames numbered, the last held and the count cut to 240.
const std::string kHeld =
    ",settb=1/120,setpts=N,tpad=stop_mode=clone:stop=240,trim=end_frame=240,setpts=N";
const std::string kLoud = "loudnorm=I=-18:TP=-2:LRA=11";

// The points are given out of order and normalized() has to sort them, as the tests expect the
// replay around 5 s first. In a 20 s clip the scene runs from 5 - 10, held at 0, to 12 + 5 = 17 s,
// and the replays are 4 to 6 s and 11 to 13 s.
SceneParams example(bool show_label = true) {
  SceneParams p;
  p.pois = {12.0, 5.0};
  p.x2 = 10;
  p.y2 = 5;
  p.x3 = 1;
  p.y3 = 1;
  p.slow_mo = true;
  p.show_label = show_label;
  p.label = "Scene 1";
  return p.normalized(20.0);
}

// Cuts a filter graph into its chains. The piece after the last semicolon is added once the loop
// ends, so a graph without a semicolon still gives one chain.
std::vector<std::string> split(const std::string& graph) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto semi = graph.find(';'); semi != std::string::npos; semi = graph.find(';', start)) {
    out.push_back(graph.substr(start, semi - start));
    start = semi + 1;
  }
  out.push_back(graph.substr(start));
  return out;
}

// The order is three chains for the normal part (picture, sound, label), three for each replay
// (picture, label, sound), then the two concats and the final sound chain: 3 + 2 * 3 + 3 = 12.
TEST(SceneFilter, TwoReplaysWithLabelsMakeTwelveChains) {
  // Input 0 is the clip, input 1 the scene's label and inputs 2 and 3 the replays' labels. The
  // slowed sound is padded to exactly 4.0 s so that it ends with its picture; a shorter track
  // would shift the sound of what the concat puts after it.
  const std::vector<std::string> want = {
      "[0:v]trim=start=0.0:end=17.0,setpts=PTS-STARTPTS,fps=60[vn0]",
      "[0:a]atrim=start=0.0:end=17.0,asetpts=PTS-STARTPTS[anormal]",
      "[vn0][1:v]overlay=x=38:y=H-h-38[vnormal]",
      "[0:v]trim=start=4.0:end=6.0," + kMi +
          kHeld + ",setpts=2.0*PTS[vs1]",
      "[vs1][2:v]overlay=x=38:y=H-h-38[vreplay1]",
      "[0:a]atrim=start=4.0:end=6.0,asetpts=PTS-STARTPTS,atempo=0.5,apad=whole_dur=4.0[areplay1]",
      "[0:v]trim=start=11.0:end=13.0," + kMi +
          kHeld + ",setpts=2.0*PTS[vs2]",
      "[vs2][3:v]overlay=x=38:y=H-h-38[vreplay2]",
      "[0:a]atrim=start=11.0:end=13.0,asetpts=PTS-STARTPTS,atempo=0.5,apad=whole_dur=4.0[areplay2]",
      "[vnormal][vreplay1][vreplay2]concat=n=3:v=1:a=0[vout]",
      "[anormal][areplay1][areplay2]concat=n=3:v=0:a=1[ac]",
      "[ac]highpass=f=120,volume=0.0dB," + kLoud + "[aout]",
  };
  EXPECT_EQ(split(_build_scene_filter(example(), 1920, 1080, 20.0)), want);
  // 17 s of normal play plus two replays of 2 s at half speed: 17 + 4 + 4 = 25.
  EXPECT_EQ(expected_output_duration(example(), 20.0), 25.0);
}

TEST(SceneFilter, WithoutLabelsOrReplaysEveryLabelIsAPassThrough) {
  SceneParams p = example(false);
  // A replay of no length counts as no replay even though slow_mo stays true. With only the normal
  // part left there is nothing to concat, so its chains lead straight to the outputs.
  p.x3 = 0;
  p.y3 = 0;
  p.audio_gain_db = -3.5;
  // Normalised again because the fields were changed after example() had done it.
  p = p.normalized(20.0);
  EXPECT_EQ(_build_scene_filter(p, 640, 360, 20.0, 30),
            "[0:v]trim=start=0.0:end=17.0,setpts=PTS-STARTPTS,fps=30[vn0];"
            "[0:a]atrim=start=0.0:end=17.0,asetpts=PTS-STARTPTS[anormal];"
            "[vn0]null[vout];"
            "[anormal]highpass=f=120,volume=-3.5dB," + kLoud + "[aout]");
  EXPECT_EQ(expected_output_duration(p, 20.0), 17.0);

  // Labels off, replays on: no label input is referenced anywhere.
  const std::string graph = _build_scene_filter(example(false), 640, 360, 20.0);
  // A label overlay reads its image as a numbered input, as in "[1:v]overlay", so this text would
  // appear if one were left. The null filter keeps the pad names the same with or without labels.
  EXPECT_EQ(graph.find(":v]overlay"), std::string::npos);
  EXPECT_NE(graph.find("[vs2]null[vreplay2]"), std::string::npos);
}

// The generated silence takes the place of the source's sound before the tempo change, so a replay
// asks for 2.0 s and goes through the same stretch and padding to 4.0 s as real sound.
TEST(SceneFilter, ASilentSourceGetsSilenceOfEachWindowsLength) {
  const auto chains = split(_build_scene_filter(example(), 160, 120, 20.0, 60, false));
  ASSERT_EQ(chains.size(), 12u);
  EXPECT_EQ(chains[1], "anullsrc=r=48000:cl=stereo:d=17.0[anormal]");
  EXPECT_EQ(chains[5], "anullsrc=r=48000:cl=stereo:d=2.0,atempo=0.5,apad=whole_dur=4.0[areplay1]");
  EXPECT_EQ(chains[0].rfind("[0:v]trim=start=0.0:end=17.0", 0), 0u);
  // A graph that names [0:a] makes ffmpeg fail when the input has no sound stream, so one leftover
  // reference would break the whole render.
  for (const auto& c : chains) EXPECT_EQ(c.find("[0:a]"), std::string::npos) << c;
}

TEST(SceneFilter, ExpectedDurationCases) {
  // Without points of interest the length equals x2 + y2, here 10 + 5.
  SceneParams none;
  none.x2 = 10;
  none.y2 = 5;
  EXPECT_EQ(expected_output_duration(none, 20.0), 15.0);
  SceneParams p = example();
  // With slow motion off, x3 and y3 add nothing and only the 17 s of normal play remain.
  p.slow_mo = false;
  EXPECT_EQ(expected_output_duration(p, 20.0), 17.0);
  // Replay windows clipped by the clip's ends count as clipped.
  SceneParams edge;
  // The scene covers the whole 10 s. The first replay would run from -0.5 to 1.5 s and is cut to
  // 1.5 s, the second from 8.5 to 10.5 s and is cut to 1.5 s as well; at half speed each adds 3 s,
  // 16 s in total.
  edge.pois = {0.5, 9.5};
  edge.x2 = edge.y2 = 0.5;
  edge.x3 = edge.y3 = 1.0;
  edge.slow_mo = true;
  EXPECT_EQ(expected_output_duration(edge.normalized(10.0), 10.0), 10.0 + 2 * 1.5 + 2 * 1.5);
}

TEST(SceneRenderArgs, LabelsAreInputsOnlyWhenShown) {
  ClipInfo info{20.0, 1920, 1080, 30.0, true};
  const Args hw = {"-hwaccel", "cuda"};
  const Args enc = {"-c:v", "libx264", "-preset", "medium"};
  SceneParams p = example();
  // The replays are 2 to 4, 4 to 6 and 11 to 13 s. The first two touch at 4 s without overlapping
  // and stay separate, which is why three replay labels are accepted.
  p.pois = {3.0, 5.0, 12.0};
  p = p.normalized(20.0);
  const Args args = _scene_render_args("/g/a.mp4", "/g/.cache/scenes/a_scene01.mp4", p,
                                       "/l/label_01.png",
                                       {"/l/r1.png", "/l/r2.png", "/l/r3.png"}, info, 30, hw, enc);
  // The order of the -i arguments is what the graph's input numbers refer to: the clip, the
  // scene's label, then the replay labels. The hardware decoding options must stand before the
  // clip's -i, since ffmpeg applies input options to the next input.
  const Args want = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "warning", "-hwaccel", "cuda",
                     "-i", "/g/a.mp4", "-i", "/l/label_01.png", "-i", "/l/r1.png", "-i",
                     "/l/r2.png", "-i", "/l/r3.png", "-filter_complex",
                     _build_scene_filter(p, 1920, 1080, 20.0, 30), "-map", "[vout]", "-map",
                     "[aout]", "-c:v", "libx264", "-preset", "medium", "-r", "30", "-c:a", "aac",
                     "-b:a", "192k", "-movflags", "+faststart", "-progress", "pipe:1",
                     "/g/.cache/scenes/a_scene01.mp4"};
  EXPECT_EQ(args, want);

  p.show_label = false;
  const Args plain = _scene_render_args("/g/a.mp4", "/o.mp4", p, "/l/label_01.png",
                                        {"/l/r1.png"}, info, 60, {}, enc);
  // With labels off the paths passed in are ignored, so one label for three replays does no harm
  // here. The same call with labels on is refused below.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "-i"), 1);
  // Five fixed arguments come first, and with no hardware options the clip's -i follows directly
  // at index 5.
  EXPECT_EQ(plain[5], "-i");
  EXPECT_EQ(plain[6], "/g/a.mp4");

  p.show_label = true;
  EXPECT_THROW(_scene_render_args("/g/a.mp4", "/o.mp4", p, "/l/label.png", {"/l/r1.png"}, info,
                                  60, {}, enc),
               InputError);
}

TEST(SceneAssembly, ReplaysComeFromTheirIntermediatesAfterTheLabels) {
  const ClipInfo info{20.0, 1920, 1080, 30.0, true};
  const Args enc = {"-c:v", "libx264"};
  // The assembly's graph is the single command's with each replay's
  // interpolation replaced by its intermediate, retimed by frame count.
  for (bool labels : {true, false}) {
    const SceneParams p = example(labels);
    const auto single = split(_build_scene_filter(p, 1920, 1080, 20.0));
    const auto assembly = split(_build_assembly_filter(p, 1920, 1080, 20.0));
    ASSERT_EQ(single.size(), assembly.size());
    // The intermediates are numbered after the label images. With labels, inputs 0 to 3 are the
    // clip, the scene's label and two replay labels, so the intermediates are 4 and 5; without
    // labels they are 1 and 2.
    const std::string first = labels ? "4" : "1";
    const std::string second = labels ? "5" : "2";
    for (std::size_t i = 0; i < single.size(); ++i) {
      // Chains 3 and 6 are the two replay pictures. The others must match the single command's
      // word for word, including the replay sound, which is still taken from the clip.
      if (i == 3 || i == 6) {
        // substr(1) drops the leading comma, because the retiming is now the first filter of its
        // chain instead of following the interpolation.
        EXPECT_EQ(assembly[i], "[" + (i == 3 ? first : second) +
                                   ":v]" + kHeld.substr(1) + ",setpts=2.0*PTS[vs" +
                                   (i == 3 ? "1" : "2") + "]");
      } else {
        EXPECT_EQ(assembly[i], single[i]);
      }
    }
    const Args args = _scene_assembly_args("/g/a.mp4", "/o.mp4", p, "/l/s.png",
                                           {"/l/r1.png", "/l/r2.png"}, {"/p/r1.mkv", "/p/r2.mkv"},
                                           info, 60, {}, enc);
    Args inputs;
    // Collects the argument after each -i; stopping one short of the end keeps args[i + 1] in
    // range.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-i") inputs.push_back(args[i + 1]);
    const Args want = labels ? Args{"/g/a.mp4", "/l/s.png", "/l/r1.png", "/l/r2.png",
                                    "/p/r1.mkv", "/p/r2.mkv"}
                             : Args{"/g/a.mp4", "/p/r1.mkv", "/p/r2.mkv"};
    EXPECT_EQ(inputs, want);
    // One intermediate for two replays is refused with labels on or off, since the graph would
    // name an input that is not there.
    EXPECT_THROW(_scene_assembly_args("/g/a.mp4", "/o.mp4", p, "/l/s.png",
                                      {"/l/r1.png", "/l/r2.png"}, {"/p/r1.mkv"}, info, 60, {}, enc),
                 InputError);
  }
  // Both codec choices are lossless, so storing a replay in between costs no picture quality and
  // the assembly can give the same frames as the single command.
  EXPECT_EQ(_replay_codec_args(true),
            (Args{"-c:v", "libx264", "-qp", "0", "-preset", "ultrafast"}));
  EXPECT_EQ(_replay_codec_args(false), (Args{"-c:v", "ffv1"}));
  // The intermediate holds picture only (-an) and is not slowed: the assembly does the retiming
  // and cuts the sound from the clip itself.
  EXPECT_EQ(_replay_render_args("/g/a.mp4", "/p/r.mkv", {4.0, 6.0}, {"-hwaccel", "cuda"},
                                {"-c:v", "ffv1"}),
            (Args{"ffmpeg", "-y", "-hide_banner", "-loglevel", "warning", "-hwaccel", "cuda", "-i",
                  "/g/a.mp4", "-filter_complex",
                  "[0:v]trim=start=4.0:end=6.0," + kMi + ",setpts=PTS-STARTPTS[v]",
                  "-map", "[v]", "-an", "-c:v", "ffv1", "-stats_period", "0.1", "-progress",
                  "pipe:1", "/p/r.mkv"}));
  // Frames are counted at the interpolated rate, before slowing: 2 s * 120 = 240 and 0.3 s * 120 =
  // 36.
  EXPECT_EQ(replay_frames({4.0, 6.0}), 240);
  EXPECT_EQ(replay_frames({0.0, 0.3}), 36);
}

TEST(SceneFilter, OverlappingReplaysAreOneAndTheGraphGoesThroughAFile) {
  SceneParams p = example();
  // The windows around 5.0, 5.5 and 6.0 are 4 to 6, 4.5 to 6.5 and 5 to 7 s. They overlap and
  // become one replay from 4 to 7 s, while the one around 12 stays apart, so four points give two
  // replays.
  p.pois = {5.0, 5.5, 6.0, 12.0};
  p = p.normalized(20.0);
  const auto chains = split(_build_scene_filter(p, 1920, 1080, 20.0));
  ASSERT_EQ(chains.size(), 12u);
  EXPECT_EQ(chains[3].rfind("[0:v]trim=start=4.0:end=7.0,", 0), 0u) << chains[3];
  EXPECT_EQ(chains[6].rfind("[0:v]trim=start=11.0:end=13.0,", 0), 0u) << chains[6];
  // The merged replay of 3 s takes 6 s at half speed and the other 4 s.
  EXPECT_EQ(expected_output_duration(p, 20.0), 17.0 + 6.0 + 4.0);
  const ClipInfo info{20.0, 1920, 1080, 30.0, true};
  // Replay labels are counted per merged replay, not per point: four labels are refused here and
  // two are accepted below.
  EXPECT_THROW(_scene_render_args("/g/a.mp4", "/o.mp4", p, "/l/s.png",
                                  {"/l/r1.png", "/l/r2.png", "/l/r3.png", "/l/r4.png"}, info, 60,
                                  {}, {"-c:v", "libx264"}),
               InputError);

  const Args args = _scene_render_args("/g/a.mp4", "/o/a.mp4", p, "/l/s.png",
                                       {"/l/r1.png", "/l/r2.png"}, info, 60, {}, {"-c:v", "libx264"});
  // The script lies in the output's folder, under a dotted name that contains the output's name.
  const fs::path script = _graph_script_path("/o/a.mp4");
  EXPECT_EQ(script.parent_path(), "/o");
  EXPECT_EQ(script.filename().string().rfind(".a.mp4.", 0), 0u) << script;
  // Returns the rewritten arguments together with the graph's text. Only the option and its value
  // change, and both keep their places.
  const auto [through, graph] = _graph_through_script(args, script);
  EXPECT_EQ(graph, _build_scene_filter(p, 1920, 1080, 20.0, 60));
  Args want = args;
  const auto at = std::find(want.begin(), want.end(), "-filter_complex") - want.begin();
  want[static_cast<std::size_t>(at)] = "-filter_complex_script";
  want[static_cast<std::size_t>(at) + 1] = script.string();
  EXPECT_EQ(through, want);
  const Args plain = {"ffmpeg", "-i", "a.mp4", "b.mp4"};
  // A command without a graph comes back unchanged with an empty graph text.
  EXPECT_EQ(_graph_through_script(plain, script), std::make_pair(plain, std::string()));
}

TEST(ReplaySlices, EachSliceReadsALeadInAndKeepsItsOwnFrames) {
  using B = std::vector<std::int64_t>;
  // Bounds are frame numbers at 120 per second counted from the clip's start, so the window is 480
  // to 720 and two slices meet at 600. Only the inner seams are listed, which leaves one slice
  // with an empty list.
  EXPECT_EQ(_replay_slice_bounds({4.0, 6.0}, 1), B{});
  EXPECT_EQ(_replay_slice_bounds({4.0, 6.0}, 2), B{600});
  EXPECT_EQ(_replay_slice_bounds({4.0, 6.0}, 16), (B{540, 600, 660}));  // 0.5 s at least
  // 0.9 s cannot be split into two slices of half a second, so it stays whole whatever number is
  // asked for.
  EXPECT_EQ(_replay_slice_bounds({4.0, 4.9}, 8), B{});
  const TimeWindow w{4.0, 6.0};
  // A slice leaves out the holding and retiming, which count frames over the whole replay and
  // would go wrong if they were applied to a part.
  EXPECT_EQ(_replay_video_chain(w), _replay_slice_chain(w) + kHeld);
  const auto all = _replay_slice_args("/g/a.mp4", {"/p/s0.mkv", "/p/s1.mkv", "/p/s2.mkv"},
                                      {"/p/c0", "/p/c1", "/p/c2"}, w, {540, 660}, {},
                                      {"-c:v", "ffv1"});
  ASSERT_EQ(all.size(), 3u);
  // Each slice also makes the next one's first 12 frames, for the seam's check.
  const Args graphs = {all[0][8], all[1][8], all[2][8]};
  // The middle slice keeps frames 540 to 660. It starts reading at 540 / 120 - 0.5 = 4.0 s to give
  // the interpolation a lead-in, and reads to 672 / 120 + 0.25 = 5.85 s to have footage past the
  // last frame it makes. The first slice has no lead-in and the last no end, as the window itself
  // bounds them.
  EXPECT_EQ(graphs,
            (Args{"[0:v]trim=start=4.0:end=4.85," + kMi +
                      ",trim=end_pts=552,split[all][c];[all]trim=end_pts=540,setpts=PTS-STARTPTS[v]",
                  "[0:v]trim=start=4.0:end=5.85," + kMi +
                      ",trim=start_pts=540:end_pts=672,split[all][c];[all]trim=end_pts=660,"
                      "setpts=PTS-STARTPTS[v]",
                  "[0:v]trim=start=5.0:end=6.0," + kMi +
                      ",trim=start_pts=660,split[all][c];[all]setpts=PTS-STARTPTS[v]"}));
  // The same run has a second output with the frames' checksums. Passthrough stops ffmpeg from
  // dropping or doubling frames there, so the timestamps can be matched across a seam.
  EXPECT_EQ(Args(all[2].end() - 10, all[2].end()),
            (Args{"-progress", "pipe:1", "/p/s2.mkv", "-map", "[c]", "-fps_mode", "passthrough",
                  "-f", "framemd5", "/p/c2"}));
  // The slices are copied without encoding again; "-safe 0" lets the list name absolute paths,
  // which the concat demuxer otherwise refuses.
  EXPECT_EQ(_replay_join_args("/p/l.txt", "/p/r.mkv"),
            (Args{"ffmpeg", "-y", "-hide_banner", "-loglevel", "warning", "-f", "concat", "-safe",
                  "0", "-i", "/p/l.txt", "-c", "copy", "/p/r.mkv"}));
}

TEST(ReplaySlices, ASeamHoldsOnlyWhereBothSidesMadeTheSameFrames) {
  // framemd5 text of frames [from, to) at 1/120, frame `odd` with another checksum.
  auto text = [](std::int64_t from, std::int64_t to, std::int64_t odd = -1) {
    std::string t = "#format: frame checksums\n#tb 0: 1/120\n";
    for (std::int64_t pts = from; pts < to; ++pts)
      t += "0, " + std::to_string(pts) + ", " + std::to_string(pts) + ", 1, 28800, " +
           (pts == odd ? "ffff" : "md5-" + std::to_string(pts)) + "\n";
    return t;
  };
  // The left side reaches frame 611 and the right starts at 600, so they share the 12 frames that
  // are compared.
  EXPECT_TRUE(_replay_seam_holds(text(400, 612), text(600, 800), 600));
  // The odd frame 611 is the last of those 12, so a check that stopped early would miss it.
  EXPECT_FALSE(_replay_seam_holds(text(400, 612), text(600, 800, 611), 600));
  EXPECT_FALSE(_replay_seam_holds(text(400, 611), text(600, 800), 600));  // one frame short
  // Two empty lists agree on nothing, and must not count as a match.
  EXPECT_FALSE(_replay_seam_holds("", "", 600));
}

// Real renders on tiny clips: length, frame rate, and picture and sound
// ending together.
class SceneRender : public ::testing::Test {
 protected:
  // Fits only 60 fps renders that have sound. The length may be off by two frames, but sound and
  // picture may differ by one at most.
  void check_output(const fs::path& out, double expected) {
    const ClipInfo got = probe(out);
    EXPECT_NEAR(got.duration, expected, 2.0 / 60.0);
    EXPECT_EQ(got.fps, 60.0);
    EXPECT_TRUE(got.has_audio);
    const double video = test::stream_duration(out, "video");
    const double audio = test::stream_duration(out, "audio");
    EXPECT_NEAR(video, expected, 2.0 / 60.0);
    EXPECT_NEAR(audio, video, 1.0 / 60.0) << "picture and sound drift apart";
  }

  test::TempDir dir_;
};

TEST_F(SceneRender, ThreeLabelledReplaysKeepPictureAndSoundTogether) {
  SKARVEL_NEEDS_FFMPEG();
  const fs::path src = test::copy_clip({.seconds = 4.0}, dir_ / "g_1.mp4");
  const ClipInfo info = probe(src);
  SceneParams p;
  p.pois = {1.0, 2.0, 3.0};
  // The scene is 0.5 to 3.5 s, and three replays of 0.5 s take 1 s each, which gives the 6.0 s
  // expected below.
  p.x2 = p.y2 = 0.5;
  p.x3 = p.y3 = 0.25;
  p.slow_mo = true;
  p.show_label = true;
  p = p.normalized(info.duration);
  std::vector<fs::path> replays;
  for (int i = 1; i <= 3; ++i) {
    replays.push_back(dir_ / ("labels/r" + std::to_string(i) + ".png"));
    make_label_png("R" + std::to_string(i), replays.back(), info.width);
  }
  make_label_png("S1", dir_ / "labels/s.png", info.width);

  const double expected = expected_output_duration(p, info.duration);
  EXPECT_EQ(expected, 6.0);
  std::vector<double> seen;
  ProcessPtr registered;
  // The test does not create cache/scenes, so it passes only if render_scene makes the missing
  // folders.
  const fs::path out = dir_ / "cache/scenes/g_1_scene01.mp4";
  render_scene(src, out, p, dir_ / "labels/s.png", replays, info, 60,
               [&](double f) { seen.push_back(f); }, expected,
               [&](const ProcessPtr& proc) { registered = proc; });
  EXPECT_TRUE(registered);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1.0);
  check_output(out, expected);
}

TEST_F(SceneRender, AssembledFromIntermediatesItHasTheSingleCommandsFrames) {
  SKARVEL_NEEDS_FFMPEG();
  const fs::path src = test::copy_clip({.seconds = 4.0}, dir_ / "g.mp4");
  const ClipInfo info = probe(src);
  SceneParams p;
  // The replay windows are 1.0 to 1.6 and 2.5 to 3.1 s. They must not overlap, because the loop
  // below makes one intermediate per point and the labels are counted the same way.
  p.pois = {1.3, 2.8};
  p.x2 = p.y2 = 0.8;
  p.x3 = p.y3 = 0.3;
  p.slow_mo = true;
  p.show_label = true;
  p.audio_gain_db = -2.0;
  p = p.normalized(info.duration);
  const std::vector<fs::path> labels = {dir_ / "r1.png", dir_ / "r2.png"};
  make_label_png("S", dir_ / "s.png", info.width);
  make_label_png("R1", labels[0], info.width);
  make_label_png("R2", labels[1], info.width);

  render_scene(src, dir_ / "single.mp4", p, dir_ / "s.png", labels, info, 30);
  std::vector<fs::path> pieces;
  std::vector<double> seen;
  for (double poi : p.pois) {
    // The name is built before push_back adds the entry, so the files are numbered from 0.
    pieces.push_back(dir_ / ("replay" + std::to_string(pieces.size()) + REPLAY_PIECE_EXT));
    render_replay(src, pieces.back(), p.slow_window(poi, info.duration),
                  [&](double f) { seen.push_back(f); });
  }
  assemble_scene(src, dir_ / "assembled.mp4", p, dir_ / "s.png", labels, pieces, info, 30,
                 [&](double f) { seen.push_back(f); });
  EXPECT_TRUE(test::same_render(dir_ / "assembled.mp4", dir_ / "single.mp4"));
  ASSERT_FALSE(seen.empty());
  // The list gathers the progress of both replays and then of the assembly, so its last value
  // belongs to the assembly.
  EXPECT_EQ(seen.back(), 1.0);
}

// The frames' checksums alone, every frame as the assembly reads it: a
// joined intermediate numbers its frames its own way, and the assembly
// retimes them by count.
std::vector<std::string> frame_hashes(const fs::path& media) {
  const RunResult r = run({"ffmpeg", "-v", "error", "-i", media.string(), "-map", "0:v",
                           "-fps_mode", "passthrough", "-f", "framemd5", "-"});
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<std::string> hashes;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Header lines start with '#'. In the others the checksum is the last field, and the + 2 steps
    // over the comma and the space before it.
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 2));
  }
  return hashes;
}

TEST_F(SceneRender, ASlicedReplayHasTheWholeRunsFrames) {
  SKARVEL_NEEDS_FFMPEG();
  // A 2 s window from 0.5 s; 2 slices meet at 1.5 s, 3 at 1.17 s and 1.83 s.
  struct Footage {
    const char* what;
    std::string lavfi;
    int slices;
    bool settles;  // false: the seams' checks fail and the replay is made in one run
  };
  const std::string cut = "testsrc2=s=160x120:r=30:d={T}[a];mandelbrot=s=160x120:r=30,"
                          "trim=duration=2[b];[a][b]concat";
  // Works on a fresh copy, so the template keeps its {T} for the next use. The second part lasts 2
  // s, which takes the clip past the window's end at 2.5 s even with the cut at 1.2 s.
  auto cut_at = [&](const char* t) { return std::string(cut).replace(cut.find("{T}"), 3, t); };
  const std::vector<Footage> footage = {
      {"fast motion", "testsrc=s=320x240:r=30:d=3,scroll=h=0.03:v=0.02,crop=160:120", 3, true},
      {"noise", "testsrc2=s=160x120:r=30:d=3,noise=alls=50:allf=t+u", 3, true},
      {"a cut on the seam", cut_at("1.5"), 2, true},
      {"a cut in the lead-in", cut_at("1.2"), 2, true},
      {"29.97 fps", "testsrc2=s=160x120:r=30000/1001:d=3", 3, true},
      // A fixed seed: the automaton's first row is random otherwise, and
      // some rows let the seam settle after all.
      {"never settling", "cellauto=s=160x120:r=30:rule=30:seed=1,trim=duration=3", 2, false},
  };
  const TimeWindow window{0.5, 2.5};
  for (const auto& f : footage) {
    const fs::path src = dir_ / (std::string(f.what) + ".mp4");
    const RunResult made = run({"ffmpeg", "-v", "error", "-y", "-filter_complex", f.lavfi,
                                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                src.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(render_replay(src, dir_ / "whole.mkv", window), 1);
    std::vector<double> seen;
    // The return value is the number of slices the result was made from, so a fall back to one run
    // shows up as 1 even though slices were asked for.
    EXPECT_EQ(render_replay(src, dir_ / "sliced.mkv", window, [&](double p) { seen.push_back(p); },
                            {}, f.slices),
              f.settles ? f.slices : 1)
        << f.what;
    const auto whole = frame_hashes(dir_ / "whole.mkv");
    // Without this, two empty lists would pass the comparison below. The window holds about 240
    // frames.
    EXPECT_GT(whole.size(), 200u) << f.what;
    EXPECT_EQ(frame_hashes(dir_ / "sliced.mkv"), whole) << f.what;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 1.0);
  }
  // Nothing of the slices is left beside the output.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

TEST_F(SceneRender, ASourceWithoutSoundGetsASilentTrack) {
  SKARVEL_NEEDS_FFMPEG();
  const fs::path src = test::copy_clip({.seconds = 3.0, .audio = false}, dir_ / "quiet.mp4");
  const ClipInfo info = probe(src);
  ASSERT_FALSE(info.has_audio);
  SceneParams p;
  p.pois = {1.5};
  // The scene is 0.5 to 2.5 s and the replay 1.0 to 2.0 s, so silence is needed for both the
  // normal and the slowed part, 4 s in total.
  p.x2 = p.y2 = 1.0;
  p.x3 = p.y3 = 0.5;
  p.slow_mo = true;
  p = p.normalized(info.duration);
  const fs::path out = dir_ / "quiet_scene.mp4";
  render_scene(src, out, p, {}, {}, info);
  check_output(out, expected_output_duration(p, info.duration));
}

TEST_F(SceneRender, AFailedRenderCarriesFfmpegsMessage) {
  SKARVEL_NEEDS_FFMPEG();
  const fs::path src = test::copy_clip({.seconds = 3.0}, dir_ / "g.mp4");
  const ClipInfo info = probe(src);
  SceneParams p;
  p.pois = {1.0};
  // The replay fields keep their defaults. A replay would need a label of its own, and the empty
  // list would be refused with InputError before ffmpeg could report the missing image.
  p.show_label = true;  // the label image does not exist
  p = p.normalized(info.duration);
  try {
    render_scene(src, dir_ / "out.mp4", p, dir_ / "missing.png", {}, info);
    // Without this line a render that wrongly succeeds would pass the test.
    FAIL() << "expected a failure";
  } catch (const ToolError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("ffmpeg failed (rc=", 0), 0u) << text;
    EXPECT_NE(text.find("missing.png"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace skarvel
