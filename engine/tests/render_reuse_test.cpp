// Renders reuse what an earlier render made from the same inputs, make
// again exactly what an input change touches, and keep a bounded cache.
#include <gtest/gtest.h>


#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "held_job.h"
#include "skarvel/process.h"
#include "skarvel/project.h"
#include "skarvel/render_jobs.h"
#include "skarvel/render_pieces.h"
#include "skarvel/scene_render.h"
#include "skarvel/sidecar.h"
#include "skarvel/tools.h"
#include "skarvel/platform/files.h"
#include "skarvel/platform/process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using skarvel::JobPtr;
using skarvel::test::TempDir;

// ffmpeg runs of a render by what they make.
struct Runs {
  // The order of the fields matters, because expected counts are written by position: {4, 2, 2, 1}
  // is four replays, two scenes, two trims and one join.
  int replays = 0, scenes = 0, trims = 0, joins = 0;
  bool operator==(const Runs&) const = default;
};

// Lets a failed comparison print named counts; without it googletest would show the raw bytes.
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

// Gives a hash for each decoded frame along with its timing, so two files can be compared by what
// they play instead of by their container bytes.
std::string framemd5(const fs::path& media) {
  const auto r = skarvel::run({"ffmpeg", "-v", "error", "-i", media.string(), "-f", "framemd5", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The pieces each clip's latest render is made of, by name (their names are
// their content keys).
nlohmann::ordered_json latest_pieces(const fs::path& game) {
  const auto index = nlohmann::ordered_json::parse(std::ifstream(
      game / ".cache" / skarvel::PIECES_DIR_NAME / skarvel::PIECE_INDEX_NAME));
  nlohmann::ordered_json latest = nlohmann::ordered_json::object();
  for (const auto& [clip, versions] : index.at("clips").items()) latest[clip] = versions.at(0);
  return latest;
}

// A game of two 3 s clips with two POIs each and short windows.
struct ReuseGame {
  TempDir tmp;
  fs::path game;
  skarvel::OpenProject project;

  // The game in `root` (a temporary folder when empty).
  explicit ReuseGame(const fs::path& root = {}) : game((root.empty() ? tmp.path() : root) / "game") {
    for (const char* name : {"a.mp4", "b.mp4"}) skarvel::test::copy_clip({.seconds = 3.0}, game / name);
    // b carries room for another picture of the same size (trailing bytes
    // after the last box are ignored by readers).
    const std::string b = skarvel::test::read_text(game / "b.mp4");
    fs::remove(game / "b.mp4");
    skarvel::test::write_text(game / "b.mp4", b + std::string(b.size(), '\0'));
    project = skarvel::open_project(game);
    project.store->update_defaults({{"x2", 0.4}, {"y2", 0.4}, {"x3", 0.2}, {"y3", 0.2},
                                    {"output_fps", 30}, {"game_name", "G"}});
    project.store->update_clip("a.mp4", {{"pois", {1.0, 2.0}}});
    project.store->update_clip("b.mp4", {{"pois", {1.2, 1.8}}});
  }

  fs::path master() const { return game / ".output" / "G" / "G_master.mp4"; }

  // Pieces of one kind ("scene", "replay", "trim") in the cache.
  std::vector<fs::path> pieces(const std::string& kind) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(game / ".cache" / skarvel::PIECES_DIR_NAME))
      if (entry.path().filename().string().starts_with(kind + "-")) found.push_back(entry.path());
    return found;
  }

  // Cuts the scene piece scene 1 was last published from to `share` of its
  // size.
  void cut_scene_piece(double share) {
    const fs::path scene = game / ".cache" / "scenes" / "a_scene01.mp4";
    for (const auto& piece : pieces("scene")) {
      if (!fs::equivalent(piece, scene)) continue;
      fs::resize_file(piece, static_cast<std::uintmax_t>(fs::file_size(piece) * share));
      return;
    }
    ADD_FAILURE() << "no piece of " << scene;
  }

  // Puts another clip under `name`, padded to the old file's size and given
  // its modification time.
  void replace_keeping_size_and_time(const std::string& name, const skarvel::test::ClipSpec& clip) {
    const fs::path file = game / name;
    const auto size = fs::file_size(file);
    const auto time = fs::last_write_time(file);
    std::string bytes = skarvel::test::read_text(skarvel::test::fixture_clip(clip));
    ASSERT_LE(bytes.size(), size) << "the replacement must not be larger";
    bytes.resize(size, '\0');
    fs::remove(file);
    skarvel::test::write_text(file, bytes);
    fs::last_write_time(file, time);
  }

  // Builds the reel and returns its job record; `during` runs while it works.
  nlohmann::ordered_json build(Runs* runs = nullptr,
                               const std::function<void(const JobPtr&)>& during = {}) {
    // Recording surrounds just this render. The callers compare the counts of one build at a time,
    // so they rely on each switch-on starting from an empty list.
    skarvel::_record_starts(true);
    const auto started = skarvel::start_reel_render(project);
    EXPECT_TRUE(started.started);
    // Runs on the test's own thread between the start and the wait, which is what lets a caller
    // cancel the job midway.
    if (during) during(started.job);
    // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a
    // value. The job has to end before the recorded starts are read, or later runs would be
    // missed.
    EXPECT_TRUE(skarvel::test::wait_until_ended(started.job, std::chrono::seconds(300)));
    if (runs) *runs = classify(skarvel::_recorded_starts());
    skarvel::_record_starts(false);
    return started.job->to_dict();
  }
};

TEST(RenderReuse, EachInputRemakesWhatDependsOnItAndNothingElse) {
  SKARVEL_NEEDS_FFMPEG();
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
      // A damaged piece (a power cut while it was written) is made again.
      {"cut scene of a", [&] { g.cut_scene_piece(0.45); }, {0, 1, 0, 1}, 1},
      {"label template", [&] { store.update_defaults({{"label_template", "Rally {n}"}}); },
       {0, 2, 0, 1}, 0},
      {"trim window of a", [&] { store.update_clip("a.mp4", {{"x2", 0.6}}); }, {0, 1, 1, 1}, 1},
      {"gain of a", [&] { store.update_clip("a.mp4", {{"audio_gain_db", -3.0}}); }, {0, 1, 1, 1}, 1},
      {"output frame rate", [&] { store.update_defaults({{"output_fps", 25}}); }, {0, 2, 2, 1}, 0},
      {"replay window of b", [&] { store.update_clip("b.mp4", {{"y3", 0.3}}); }, {2, 1, 0, 1}, 1},
      {"one POI of a", [&] { store.update_clip("a.mp4", {{"pois", {0.9, 2.0}}}); }, {1, 1, 1, 1}, 1},
      // A copy of the game whose times were rounded to the second.
      {"times of b",
       [&] {
         const auto t = fs::last_write_time(g.game / "b.mp4");
         fs::last_write_time(g.game / "b.mp4",
                             std::chrono::floor<std::chrono::seconds>(t) - std::chrono::seconds(3));
       },
       {0, 0, 0, 1}, 2},
      // Another picture of the same size and time under b's name.
      {"content of b", [&] { g.replace_keeping_size_and_time("b.mp4", {.seconds = 3.0, .fps = 25}); },
       {2, 1, 1, 1}, 1},
      // Renumbered scenes carry other labels; their trimmed clips are only renamed.
      {"order with labels", [&] { store.reorder({"b.mp4", "a.mp4"}); }, {0, 2, 0, 1}, 0},
      {"labels off", [&] { store.update_defaults({{"show_label", false}}); }, {0, 2, 0, 1}, 0},
      {"order without labels", [&] { store.reorder({"a.mp4", "b.mp4"}); }, {0, 0, 0, 1}, 2},
      // A valid scene needs none of its intermediates.
      {"intermediates gone",
       [&] {
         for (const auto& entry : fs::directory_iterator(g.game / ".cache" / skarvel::PIECES_DIR_NAME))
           if (entry.path().filename().string().starts_with("replay-")) fs::remove(entry.path());
       },
       {0, 0, 0, 1}, 2},
  };
  for (const auto& row : rows) {
    row.apply();
    const auto record = g.build(&runs);
    ASSERT_EQ(record["status"], "done") << row.change << record.dump();
    EXPECT_EQ(runs, row.want) << row.change;
    EXPECT_EQ(record["reused"], row.reused) << row.change;
  }
  // Deliverables are files of their own, never links into the cache.
  const fs::path trimmed = g.game / ".output" / "G" / "scenes" / "G_scene01_a.mp4";
  EXPECT_TRUE(fs::exists(trimmed));
  EXPECT_EQ(fs::hard_link_count(trimmed), 1u);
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
  SKARVEL_NEEDS_FFMPEG();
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
  EXPECT_TRUE(skarvel::test::same_render(g.master(), fresh.master()));
}

TEST(RenderReuse, APreviewThenAReelRendersTheSceneOnce) {
  SKARVEL_NEEDS_FFMPEG();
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

TEST(RenderReuse, AScenePreviewsProgressMovesWhileItsFirstReplayIsMade) {
  SKARVEL_NEEDS_FFMPEG();
  TempDir tmp;
  skarvel::test::copy_clip({.seconds = 4.0, .width = 320, .height = 240}, tmp / "g" / "a.mp4");
  auto project = skarvel::open_project(tmp / "g");
  project.store->update_clip("a.mp4", {{"pois", {1.5, 2.5}}, {"x3", 1.0}, {"y3", 1.0}});
  const fs::path pieces = project.cache_dir / skarvel::PIECES_DIR_NAME;
  const auto replays_made = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(pieces, ec))
      if (entry.path().filename().string().starts_with("replay-")) return true;
    return false;
  };
  const auto started = skarvel::start_scene_render(project, "a.mp4");
  double progress = 0;
  bool replay_made = false;
  while (progress <= 0 && started.job->running()) {
    // Looked at first: a replay that ends between the two looks cannot
    // fail the test; one that ended before the progress moved does.
    replay_made = replays_made();
    progress = started.job->to_dict()["progress"].get<double>();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(progress, 0.0) << "the job ended before its progress moved";
  EXPECT_FALSE(replay_made) << "the progress moved only once a replay was made";
  started.job->cancel();
  ASSERT_TRUE(skarvel::test::wait_until_ended(started.job, std::chrono::seconds(120)));
}

// Keeps `bytes` as the render cache budget for the length of a test.
struct Budget {
  explicit Budget(std::uint64_t bytes) { skarvel::set_render_cache_budget(bytes); }
  ~Budget() { skarvel::set_render_cache_budget(skarvel::DEFAULT_RENDER_CACHE_BUDGET); }
};

TEST(RenderCache, ManyPreviewsStayWithinTheBudgetAndTheLatestIsKept) {
  SKARVEL_NEEDS_FFMPEG();
  ReuseGame g;
  const auto preview = [&] {
    const auto started = skarvel::start_scene_render(g.project, "a.mp4");
    EXPECT_TRUE(skarvel::test::wait_until_ended(started.job, std::chrono::seconds(120)));
    EXPECT_EQ(started.job->status(), "done");
    return g.game / started.job->to_dict()["output_path"].get<std::string>();
  };
  preview();
  const skarvel::PieceStore store(g.project.cache_dir);
  const fs::path scenes = g.project.cache_dir / "scenes";
  const std::uint64_t one = store.disk_usage(scenes);
  const Budget budget(one + one / 2);
  for (int take = 1; take <= 6; ++take) {
    g.project.store->update_clip("a.mp4", {{"label_override", "Take " + std::to_string(take)},
                                           {"x2", 0.3 + 0.05 * take}});
    const fs::path scene = preview();
    EXPECT_TRUE(fs::exists(scene)) << take;
    EXPECT_LE(store.disk_usage(scenes), one + one / 2) << take;
  }
  // A cancelled or failed job keeps to the budget too.
  g.project.store->update_clip("a.mp4", {{"label_override", "Cancelled"}});
  const auto cancelled = skarvel::start_scene_render(g.project, "a.mp4");
  cancelled.job->cancel();
  ASSERT_TRUE(skarvel::test::wait_until_ended(cancelled.job, std::chrono::seconds(120)));
  EXPECT_LE(store.disk_usage(scenes), one + one / 2);
}

// A process id no process has: a child that has ended and been reaped.
std::int64_t dead_pid() {
  const auto child = skarvel::Process::start({SKARVEL_TEST_HELPER}, {skarvel::Stream::Null, skarvel::Stream::Null});
  child->wait();
  return child->pid();
}

TEST(RenderCache, OpeningAGameRemovesWhatACrashedRenderLeftAndNothingLive) {
  SKARVEL_NEEDS_FFMPEG();
  TempDir tmp;
  const fs::path game = tmp / "game";
  skarvel::test::copy_clip({.seconds = 1.0}, game / "a.mp4");
  skarvel::open_project(game);
  const fs::path pieces = game / ".cache" / skarvel::PIECES_DIR_NAME;
  const std::string host = skarvel::_host_token();
  const std::string dead = std::to_string(dead_pid());
  const std::string alive = std::to_string(skarvel::current_process_id());
  struct Row {
    fs::path file;
    int minutes_old;
    bool removed_idle;     // no render holds a lease on the game
    bool removed_leased;   // a render of another machine holds one
  };
  const std::vector<Row> rows = {
      {pieces / (".scene-k." + host + "@" + dead + "-7.part.mp4"), 0, true, true},
      {pieces / (".scene-k." + host + "@" + alive + "-7.part.mp4"), 0, false, false},
      {pieces / ".scene-k.elsewhere@1-7.part.mp4", 1, false, false},
      {pieces / ".scene-j.elsewhere@1-7.part.mp4", 60, true, true},
      {game / ".cache" / "scenes" / (".a_scene01." + dead + "-7.part.mp4"), 1, true, false},
      {game / ".output" / "G" / (".G_master." + dead + "-7.part.mp4"), 60, true, true},
      {game / ".output" / "G" / (".G_master." + alive + "-7.part.mp4"), 60, false, false},
      {game / ".output" / "G" / "G_master.concat.txt", 1, true, false},
      {game / ".output" / "G" / "G_master.ffmetadata.txt", 1, true, false},
      {game / ".output" / "G" / "G_master.mp4", 60, false, false},
  };
  for (const bool leased : {false, true}) {
    if (leased) {
      const double now = std::chrono::duration<double>(
          std::chrono::system_clock::now().time_since_epoch()).count();
      skarvel::test::write_text(
          pieces / skarvel::PIECE_INDEX_NAME,
          nlohmann::json({{"version", 2},
                          {"leases", {{"elsewhere@1#1", {{"host", "elsewhere"}, {"pid", 1},
                                                         {"time", now}, {"pieces", nlohmann::json::array()}}}}}})
              .dump());
    }
    for (const auto& row : rows) {
      skarvel::test::write_text(row.file, "x");
      fs::last_write_time(row.file, fs::file_time_type::clock::now() - std::chrono::minutes(row.minutes_old));
    }
    skarvel::open_project(game);
    for (const auto& row : rows) {
      EXPECT_EQ(!fs::exists(row.file), leased ? row.removed_leased : row.removed_idle)
          << row.file << (leased ? " with a lease" : " without a lease");
    }
  }
}

// A process running the test helper, stopped when the object goes away.
struct Helper {
  std::shared_ptr<skarvel::Process> proc;
  explicit Helper(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {SKARVEL_TEST_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    proc = skarvel::Process::start(argv, {skarvel::Stream::Null, skarvel::Stream::Inherit});
  }
  ~Helper() {
    proc->kill();
    proc->wait();
  }
};

TEST(RenderCache, TwoProcessesShareOneIndexAndSpareEachOthersPieces) {
  TempDir tmp;
  const fs::path cache = tmp / "game" / ".cache";
  {
    Helper a({"remember-many", cache.string(), "a", "150"});
    Helper b({"remember-many", cache.string(), "b", "150"});
    EXPECT_EQ(a.proc->wait(), 0);
    EXPECT_EQ(b.proc->wait(), 0);
  }
  const auto index = nlohmann::json::parse(
      skarvel::test::read_text(cache / skarvel::PIECES_DIR_NAME / skarvel::PIECE_INDEX_NAME));
  EXPECT_EQ(index["clips"].size(), 300u);

  // A piece another process's render has just made and not yet recorded
  // survives this process's clean-up while that render lives.
  const skarvel::PieceStore store(cache);
  const fs::path piece = store.path("replay", "k", ".mkv");
  skarvel::test::write_text(piece, "frames");
  const fs::path pid_file = tmp / "pid";
  {
    Helper holder({"lease-and-wait", cache.string(), piece.filename().string(), pid_file.string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(pid_file));
    store.prune(cache / "scenes", 1);
    EXPECT_TRUE(fs::exists(piece));
  }
  store.prune(cache / "scenes", 1);
  EXPECT_FALSE(fs::exists(piece));
}

// A reel on a FAT stick: no hard links, no permissions, times to 2 s.
TEST(RenderCache, AReelOnAFatFileSystemWithoutHardLinks) {
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse: cannot mount a FAT image in user space";
  const auto found = [](const char* tool) {
    return skarvel::run({"sh", "-c", std::string("command -v ") + tool}).status == 0;
  };
  if (!found("fusefat") || !found("mkfs.vfat"))
    GTEST_SKIP() << "fusefat or mkfs.vfat missing (scripts/install-deps.sh --test installs them)";
  TempDir tmp;
  const fs::path image = tmp / "stick.img";
  const fs::path mount = tmp / "stick";
  fs::create_directories(mount);
  skarvel::test::write_text(image, "");
  fs::resize_file(image, 64u << 20);
  ASSERT_EQ(skarvel::run({"mkfs.vfat", "-F", "32", image.string()}).status, 0);
  const auto mounted = skarvel::run({"fusefat", "-o", "rw+", image.string(), mount.string()}, {.merge_stderr = true});
  if (mounted.status != 0) GTEST_SKIP() << "cannot mount a FAT image here: " << mounted.out;
  struct Unmount {
    fs::path at;
    ~Unmount() { skarvel::run({"fusermount", "-u", at.string()}); }
  } unmount{mount};
  {
    ReuseGame g(mount);
    Runs runs;
    const auto first = g.build(&runs);
    ASSERT_EQ(first["status"], "done") << first.dump();
    EXPECT_EQ(runs, (Runs{4, 2, 2, 1}));
    const auto outputs = [&] {
      auto all = skarvel::test::tree_snapshot(g.game / ".cache" / "scenes");
      for (const auto& [k, v] : skarvel::test::tree_snapshot(g.game / ".output" / "G" / "scenes"))
        all["out/" + k] = v;
      return all;
    };
    const auto before = outputs();
    EXPECT_EQ(before.size(), 4u);
    const auto again = g.build(&runs);
    ASSERT_EQ(again["status"], "done") << again.dump();
    EXPECT_EQ(runs, (Runs{0, 0, 0, 1}));
    EXPECT_EQ(again["reused"], 2);
    EXPECT_EQ(outputs(), before);  // nothing rewritten, and the previews kept
  }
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
  // Logging, progress and the decoder's hardware do not change the bytes.
  EXPECT_EQ(skarvel::_content_key({"ffmpeg", "-y", "-hide_banner", "-loglevel", "warning",
                                   "-hwaccel", "cuda", "-i", "/g/a.mp4", "-c:v", "libx264",
                                   "-stats_period", "0.1", "-progress", "pipe:1", "out"},
                                  source, {"scene"}, "ffmpeg version 5.1"),
            key);
}

TEST(ContentKey, ToolVersionsLeaveOutTheDistributionsRevision) {
  const std::string listing =
      "ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024 the FFmpeg developers\n"
      "built with gcc 12 (Debian 12.2.0-14)\n"
      "configuration: --prefix=/usr --extra-version=0+deb12u1 --enable-libx264\n"
      "libavutil      57. 28.100 / 57. 28.100\n"
      "libavcodec     59. 37.100 / 59. 37.100\n";
  const std::string want =
      "ffmpeg version 5.1.6\nlibavutil 57. 28.100 / 57. 28.100\nlibavcodec 59. 37.100 / 59. 37.100\n";
  EXPECT_EQ(skarvel::_tool_versions_text(listing), want);
  std::string update = listing;
  for (auto at = update.find("deb12u1"); at != std::string::npos; at = update.find("deb12u1"))
    update.replace(at, 7, "deb12u2");
  EXPECT_EQ(skarvel::_tool_versions_text(update), want);
  std::string upgrade = listing;
  upgrade.replace(upgrade.find("59. 37.100 / 59. 37.100"), 23, "59. 37.101 / 59. 37.101");
  EXPECT_NE(skarvel::_tool_versions_text(upgrade), want);
}

TEST(PieceCheck, OnePieceThatDoesNotDecodeLeavesTheOthersWhole) {
  SKARVEL_NEEDS_FFMPEG();
  TempDir tmp;
  const skarvel::PieceStore store(tmp.path() / "cache");
  fs::create_directories(store.dir());
  std::vector<fs::path> pieces;
  for (const char* key : {"k1", "k2", "k3"}) {
    pieces.push_back(store.path("scene", key, ".mp4"));
    const fs::path part = skarvel::PieceStore::part_path(pieces.back());
    skarvel::test::copy_clip({.seconds = 1.0}, part);
    store.commit(part, pieces.back(), "a.mp4");
  }
  // Damaged with its size kept (what a size check cannot see): ffmpeg
  // cannot open it, and the run that checks all three stops.
  const auto size = fs::file_size(pieces[1]);
  skarvel::test::write_text(pieces[1], std::string(size, '\0'));
  const fs::path unknown = store.path("scene", "k4", ".mp4");
  fs::copy_file(pieces[0], unknown);
  EXPECT_EQ(store.check({pieces[0], pieces[1], pieces[2], unknown}),
            (std::vector<bool>{true, false, true, false}));
}

TEST(PieceCheck, TheEndOfEachStreamsLastFrameIsItsPiecesLength) {
  using Ends = std::vector<std::optional<double>>;
  // Streams interleave, each in its own time base; stream 2 printed nothing.
  EXPECT_EQ(skarvel::_parse_piece_check("#tb 0: 1/30\n#media_type 0: video\n"
                                        "#tb 1: 1/120\n#media_type 1: video\n"
                                        "#tb 2: 1/25\n#media_type 2: video\n"
                                        "1,        478,        478,        1,    28800, 0x3\n"
                                        "0,         88,         88,        1,    28800, 0x1\n"
                                        "1,        479,        479,        1,    28800, 0x4\n"
                                        "0,         89,         89,        1,    28800, 0x2\n",
                                        3),
            (Ends{3.0, 4.0, std::nullopt}));
  EXPECT_EQ(skarvel::_parse_piece_check("#tb 0: 1/30\n", 1), Ends{std::nullopt});
  EXPECT_EQ(skarvel::_parse_piece_check("", 2), (Ends{std::nullopt, std::nullopt}));
  // A stream without a time base, or past the pieces asked for, is no length.
  EXPECT_EQ(skarvel::_parse_piece_check("0,  8,  8,  1,  28800, 0x1\n#tb 1: 1/30\n"
                                        "1,  8,  8,  1,  28800, 0x1\n",
                                        1),
            Ends{std::nullopt});
}

}  // namespace
