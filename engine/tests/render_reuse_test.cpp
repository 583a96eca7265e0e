// Renders reuse what an earlier render made from the same inputs, make
// again exactly what an input change touches, and keep a bounded cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "held_job.h"
#include "skarvel/process.h"
#include "skarvel/project.h"
#include "skarvel/render_jobs.h"
#include "skarvel/render_pieces.h"
#include "skarvel/sidecar.h"
#include "skarvel/tools.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using skarvel::JobPtr;
using skarvel::test::TempDir;

// ffmpeg runs of a render by what they make.
struct Runs {
  int replays = 0, scenes = 0, trims = 0, joins = 0;
  bool operator==(const Runs&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Runs& r) {
  return os << "{replays " << r.replays << ", scenes " << r.scenes << ", trims " << r.trims
            << ", joins " << r.joins << "}";
}

Runs classify(const std::vector<std::vector<std::string>>& starts) {
  Runs runs;
  for (const auto& argv : starts) {
    if (argv.empty() || argv[0] != "ffmpeg") continue;
    const std::string line = [&] {
      std::string all;
      for (const auto& a : argv) all += a + " ";
      return all;
    }();
    if (line.find(" -f concat ") != std::string::npos) ++runs.joins;
    else if (line.find(" -an ") != std::string::npos) ++runs.replays;
    else if (line.find("-filter_complex_script") != std::string::npos) ++runs.scenes;  // scene graphs come from a file
    else if (line.find("-filter_complex") != std::string::npos) ++runs.trims;
  }
  return runs;
}

std::string framemd5(const fs::path& media) {
  const auto r = skarvel::run({"ffmpeg", "-v", "error", "-i", media.string(), "-f", "framemd5", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The lines of one stream in a framemd5 listing, with or without the
// checksum at their end.
std::vector<std::string> stream_lines(const std::string& listing, char stream, bool with_hash) {
  std::vector<std::string> lines;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != stream) continue;
    lines.push_back(with_hash ? line : line.substr(0, line.rfind(',')));
  }
  return lines;
}

// The lowest PSNR of any video frame of `a` against the same frame of `b`.
double lowest_psnr(const fs::path& a, const fs::path& b) {
  const auto r = skarvel::run({"ffmpeg", "-v", "error", "-i", a.string(), "-i", b.string(),
                               "-lavfi", "[0:v][1:v]psnr=stats_file=-", "-f", "null", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  double lowest = 1000.0;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("psnr_avg:");
    if (at == std::string::npos) continue;
    const std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
    if (value != "inf") lowest = std::min(lowest, std::stod(value));
  }
  return lowest;
}

// Two reels are the same when their frames have the same times, the sound
// is identical and every picture matches closely. Pictures are compared by
// PSNR rather than checksums: builds of identical inputs on a loaded machine
// are not always bit-identical (one in four differed, by 46.7 dB at worst).
::testing::AssertionResult same_reel(const fs::path& a, const fs::path& b) {
  const std::string la = framemd5(a), lb = framemd5(b);
  if (stream_lines(la, '0', false) != stream_lines(lb, '0', false))
    return ::testing::AssertionFailure() << "the video frames differ in number or timing";
  if (stream_lines(la, '1', true) != stream_lines(lb, '1', true))
    return ::testing::AssertionFailure() << "the sound differs";
  const double psnr = lowest_psnr(a, b);
  if (psnr < 40.0) return ::testing::AssertionFailure() << "a picture differs: " << psnr << " dB";
  return ::testing::AssertionSuccess();
}

// The pieces each clip's latest render is made of, by name (their names are
// their content keys).
nlohmann::ordered_json latest_pieces(const fs::path& game) {
  const auto index = nlohmann::ordered_json::parse(std::ifstream(
      game / ".cache" / skarvel::PIECES_DIR_NAME / skarvel::PIECE_INDEX_NAME));
  nlohmann::ordered_json latest = nlohmann::ordered_json::object();
  for (const auto& [clip, versions] : index.items()) latest[clip] = versions.at(0);
  return latest;
}

// A game of two 3 s clips with two POIs each and short windows.
struct ReuseGame {
  TempDir tmp;
  fs::path game = tmp / "game";
  skarvel::OpenProject project;

  ReuseGame() {
    for (const char* name : {"a.mp4", "b.mp4"}) skarvel::test::copy_clip({.seconds = 3.0}, game / name);
    project = skarvel::open_project(game);
    project.store->update_defaults({{"x2", 0.4}, {"y2", 0.4}, {"x3", 0.2}, {"y3", 0.2},
                                    {"output_fps", 30}, {"game_name", "G"}});
    project.store->update_clip("a.mp4", {{"pois", {1.0, 2.0}}});
    project.store->update_clip("b.mp4", {{"pois", {1.2, 1.8}}});
  }

  fs::path master() const { return game / ".output" / "G" / "G_master.mp4"; }

  // Builds the reel and returns its job record; `during` runs while it works.
  nlohmann::ordered_json build(Runs* runs = nullptr,
                               const std::function<void(const JobPtr&)>& during = {}) {
    skarvel::_record_starts(true);
    const auto started = skarvel::start_reel_render(project);
    EXPECT_TRUE(started.started);
    if (during) during(started.job);
    EXPECT_TRUE(skarvel::test::wait_until_ended(started.job, std::chrono::seconds(300)));
    if (runs) *runs = classify(skarvel::_recorded_starts());
    skarvel::_record_starts(false);
    return started.job->to_dict();
  }
};

TEST(RenderReuse, EachInputRemakesWhatDependsOnItAndNothingElse) {
  ReuseGame g;
  Runs runs;
  ASSERT_EQ(g.build(&runs)["status"], "done");
  EXPECT_EQ(runs, (Runs{4, 2, 2, 1}));
  const std::string first_master = framemd5(g.master());

  struct Row {
    const char* change;
    std::function<void()> apply;
    Runs want;
    int reused;
  };
  auto& store = *g.project.store;
  const Row rows[] = {
      {"nothing", [] {}, {0, 0, 0, 1}, 2},
      {"label template", [&] { store.update_defaults({{"label_template", "Rally {n}"}}); },
       {0, 2, 0, 1}, 0},
      {"trim window of a", [&] { store.update_clip("a.mp4", {{"x2", 0.6}}); }, {0, 1, 1, 1}, 1},
      {"gain of a", [&] { store.update_clip("a.mp4", {{"audio_gain_db", -3.0}}); }, {0, 1, 1, 1}, 1},
      {"output frame rate", [&] { store.update_defaults({{"output_fps", 25}}); }, {0, 2, 2, 1}, 0},
      {"replay window of b", [&] { store.update_clip("b.mp4", {{"y3", 0.3}}); }, {2, 1, 0, 1}, 1},
      {"one POI of a", [&] { store.update_clip("a.mp4", {{"pois", {0.9, 2.0}}}); }, {1, 1, 1, 1}, 1},
      {"source file of b",
       [&] {
         fs::last_write_time(g.game / "b.mp4",
                             fs::last_write_time(g.game / "b.mp4") + std::chrono::seconds(5));
       },
       {2, 1, 1, 1}, 1},
      // Renumbered scenes carry other labels; their trimmed clips are only renamed.
      {"order with labels", [&] { store.reorder({"b.mp4", "a.mp4"}); }, {0, 2, 0, 1}, 0},
      {"labels off", [&] { store.update_defaults({{"show_label", false}}); }, {0, 2, 0, 1}, 0},
      {"order without labels", [&] { store.reorder({"a.mp4", "b.mp4"}); }, {0, 0, 0, 1}, 2},
  };
  for (const auto& row : rows) {
    row.apply();
    const auto record = g.build(&runs);
    ASSERT_EQ(record["status"], "done") << row.change << record.dump();
    EXPECT_EQ(runs, row.want) << row.change;
    EXPECT_EQ(record["reused"], row.reused) << row.change;
  }
  EXPECT_TRUE(fs::exists(g.game / ".output" / "G" / "scenes" / "G_scene01_a.mp4"));
  EXPECT_NE(framemd5(g.master()), first_master);

  // The cache holds at most the latest and one older version per clip: two
  // scenes, four replays and a trimmed clip each, per version.
  int pieces = 0;
  for (const auto& entry : fs::directory_iterator(g.game / ".cache" / skarvel::PIECES_DIR_NAME))
    if (entry.path().filename() != skarvel::PIECE_INDEX_NAME) ++pieces;
  EXPECT_LE(pieces, 2 * (1 + 2 + 1) * 2);
  int scene_files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(g.game / ".cache" / "scenes"))
    ++scene_files;
  EXPECT_EQ(scene_files, 2);
}

TEST(RenderReuse, ARebuildAfterACancelledOneEqualsABuildFromScratch) {
  ReuseGame g;
  ASSERT_EQ(g.build()["status"], "done");
  g.project.store->update_defaults({{"label_template", "Point {n}"}, {"x3", 0.3}});
  // Cancelled while a new piece is part written.
  const fs::path pieces = g.game / ".cache" / skarvel::PIECES_DIR_NAME;
  const auto cancelled = g.build(nullptr, [&](const JobPtr& job) {
    auto writing = [&] {
      std::error_code ec;
      for (fs::directory_iterator it(pieces, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code size;
        if (name.find(".part") != std::string::npos && fs::file_size(it->path(), size) > 4096)
          return true;
      }
      return false;
    };
    while (job->running() && !writing()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    job->cancel();
  });
  ASSERT_EQ(cancelled["status"], "cancelled");
  for (const auto& entry : fs::recursive_directory_iterator(g.game / ".cache"))
    EXPECT_NE(entry.path().filename().string().find(".part"), 0u) << entry.path();
  ASSERT_EQ(g.build()["status"], "done");

  // The same sources (same times too), so the same pieces have the same keys.
  ReuseGame fresh;
  for (const char* name : {"a.mp4", "b.mp4"})
    fs::last_write_time(fresh.game / name, fs::last_write_time(g.game / name));
  fresh.project.store->update_defaults({{"label_template", "Point {n}"}, {"x3", 0.3}});
  ASSERT_EQ(fresh.build()["status"], "done");
  EXPECT_EQ(latest_pieces(g.game), latest_pieces(fresh.game));
  EXPECT_TRUE(same_reel(g.master(), fresh.master()));
}

TEST(RenderReuse, APreviewThenAReelRendersTheSceneOnce) {
  ReuseGame g;
  skarvel::_record_starts(true);
  const auto preview = skarvel::start_scene_render(g.project, "b.mp4");
  ASSERT_TRUE(skarvel::test::wait_until_ended(preview.job, std::chrono::seconds(120)));
  ASSERT_EQ(preview.job->status(), "done");
  EXPECT_EQ(classify(skarvel::_recorded_starts()), (Runs{2, 1, 0, 0}));
  Runs runs;
  // The reused scene counts as done from the first figure on, and the
  // progress never goes back.
  std::vector<nlohmann::ordered_json> seen;
  const auto record = g.build(&runs, [&](const JobPtr& job) {
    while (job->running()) {
      seen.push_back(job->to_dict());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_EQ(runs, (Runs{2, 1, 2, 1}));
  EXPECT_EQ(record["reused"], 1);
  EXPECT_DOUBLE_EQ(record["progress"].get<double>(), 1.0);
  double last = 0;
  for (const auto& r : seen) {
    const double p = r["progress"].get<double>();
    EXPECT_GE(p, last) << r.dump();
    last = p;
    if (r["doing"] != "") {
      EXPECT_GT(p, 0.1) << r.dump();
    }
  }
}

TEST(RenderReuse, AScenePreviewsProgressMovesWithinTwoSeconds) {
  TempDir tmp;
  skarvel::test::copy_clip({.seconds = 4.0, .width = 320, .height = 240}, tmp / "g" / "a.mp4");
  auto project = skarvel::open_project(tmp / "g");
  project.store->update_clip("a.mp4", {{"pois", {1.5, 2.5}}, {"x3", 1.0}, {"y3", 1.0}});
  // The tools are looked at once per process, not per render.
  skarvel::_video_encoder_args();
  skarvel::_decode_hwaccel_args();
  skarvel::_ffmpeg_version_line();
  const auto start = std::chrono::steady_clock::now();
  const auto started = skarvel::start_scene_render(project, "a.mp4");
  double progress = 0;
  while (progress <= 0 && started.job->running() &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
    progress = started.job->to_dict()["progress"].get<double>();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(progress, 0.0);
  started.job->cancel();
  ASSERT_TRUE(skarvel::test::wait_until_ended(started.job, std::chrono::seconds(120)));
}

TEST(ContentKey, EveryInputChangesTheKey) {
  const std::vector<std::string> argv = {"ffmpeg", "-i", "/g/a.mp4", "-c:v", "libx264", "out"};
  const std::map<std::string, std::string> source = {{"/g/a.mp4", "source a.mp4 10 1"}};
  const std::string key = skarvel::_content_key(argv, source, {"scene"}, "ffmpeg version 5.1");
  EXPECT_EQ(key.size(), 32u);
  // The source's folder does not count, only what stands for it.
  EXPECT_EQ(skarvel::_content_key({"ffmpeg", "-i", "/h/a.mp4", "-c:v", "libx264", "out"},
                                  {{"/h/a.mp4", "source a.mp4 10 1"}}, {"scene"},
                                  "ffmpeg version 5.1"),
            key);
  const std::string changed[] = {
      skarvel::_content_key(argv, source, {"scene"}, "ffmpeg version 6.0"),
      skarvel::_content_key(argv, {{"/g/a.mp4", "source a.mp4 10 2"}}, {"scene"},
                            "ffmpeg version 5.1"),
      skarvel::_content_key({"ffmpeg", "-i", "/g/a.mp4", "-c:v", "h264_nvenc", "out"}, source,
                            {"scene"}, "ffmpeg version 5.1"),
      skarvel::_content_key(argv, source, {"replay"}, "ffmpeg version 5.1"),
  };
  for (const auto& other : changed) EXPECT_NE(other, key);
}

}  // namespace
