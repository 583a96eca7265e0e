/*
 * Checks the 720-line copies (proxies) of tall clips in layers: names and ffmpeg argument lists
 * first, then claims, one copy with make_proxy, the background ProxyStore, and last the command
 * that handles whole folders. The store's workers share their state through files in .proxy: a
 * claim marks a copy in progress, a hidden temporary holds the unfinished output, and the finished
 * proxy has a name derived from its source. Several tests put a shell script in place of ffmpeg
 * and count the lines of its log to learn how often a copy was started. They create their clips
 * and settle the encoder choice before that script goes on PATH. Store tests poll status() or
 * path_for(), because start() hands the copying to background threads.
 */
#include "skarvel/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "skarvel/atomic_file.h"
#include "skarvel/errors.h"
#include "skarvel/probe.h"
#include "skarvel/proxy_command.h"
#include "skarvel/tools.h"
#include "test_support.h"

namespace skarvel {
namespace {

using namespace std::chrono_literals;
using test::ClipSpec;
using test::FakeTools;
using test::TempDir;
namespace fs = std::filesystem;

// Taller than PROXY_HEIGHT but cheap to encode.
const ClipSpec TALL{1.0, 192, 1080, 30, true};
// At 120 lines it is under the limit, so no proxy is wanted for it.
const ClipSpec SMALL{1.0, 160, 120, 30, true};

// Chooses the encoder and decode acceleration with the real ffmpeg before a
// test puts a fake one on PATH (the choice is made once per process).
void choose_tools_with_real_ffmpeg() {
  _video_encoder_args();
  _decode_hwaccel_args();
}

// A fake ffmpeg that logs one line per run to `log`, waits `delay` seconds
// and writes its last argument (the output), failing for sources whose path
// contains `fail_marker` with "Invalid data found" on standard error.
std::string fake_ffmpeg(const fs::path& log, const std::string& delay = "0",
                        const std::string& fail_marker = "@never@") {
  // The loop leaves the final argument in $last. The log line comes before the failure check and
  // the sleep, so the log counts runs that were started, including failed and unfinished ones. The
  // blanks around the error text let a test see that they are trimmed.
  return "for a; do last=\"$a\"; done\n"
         "echo \"$*\" >> '" + log.string() + "'\n"
         "case \"$*\" in *" + fail_marker + "*) echo ' Invalid data found ' >&2; exit 1;; esac\n"
         "sleep " + delay + "\n"
         "printf proxy > \"$last\"\n";
}

// A log that does not exist yet counts as 0, because getline fails on a stream that did not open.
// Tests rely on this when they poll before the first run.
int count_lines(const fs::path& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Waits until the store's status says it is idle (at most `limit`).
nlohmann::ordered_json wait_idle(const ProxyStore& store, std::chrono::seconds limit = 60s) {
  // On a timeout the last status is returned as it stands, with "working" still true, so callers
  // must check the values they get.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto status = store.status();
  while (status["working"].get<bool>() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    status = store.status();
  }
  return status;
}

// Polls every 20 ms and tests the predicate before the deadline, so a condition that already holds
// returns true without sleeping.
template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Backdates a file so that a claim can look old without waiting. The file clock may count from
// another epoch than the system clock, hence the from_sys conversion.
void set_age(const fs::path& path, int seconds) {
  const auto then = std::chrono::system_clock::now() - std::chrono::seconds(seconds);
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(then));
}

// Directory order is unspecified, so the names are sorted before they are compared. Hidden names
// are included, which is how leftover claims and temporaries show up. A missing folder gives an
// empty list, not an exception.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// --- naming and argument lists ------------------------------------------

TEST(ProxyNaming, ProxyClaimAndTemporaryNames) {
  // The name joins the source's stem and its size in bytes, so a source that changes size maps to
  // a different proxy.
  const fs::path proxy = proxy_file_path(".proxy", "/games/g/g_101500.mp4", 48213377);
  EXPECT_EQ(proxy, fs::path(".proxy/g_101500_48213377.mp4"));
  EXPECT_EQ(claim_file_path(proxy), fs::path(".proxy/.g_101500_48213377.claim"));
  // The process id in the name tells which run owns the temporary. The name still ends in .mp4,
  // from which ffmpeg picks the container format.
  const std::string part = hidden_part_path(proxy).filename().string();
  EXPECT_TRUE(part.starts_with(".g_101500_48213377." + std::to_string(::getpid()) + "-")) << part;
  EXPECT_TRUE(part.ends_with(".part.mp4")) << part;
}

// The limit is strict: 721 lines is the smallest height that gets a proxy, and exactly 720 gets
// none.
TEST(ProxyNaming, WantsOnlyClipsTallerThan720) {
  for (const auto& [height, wanted] :
       std::vector<std::pair<int, bool>>{{1080, true}, {721, true}, {720, false}, {240, false}}) {
    ClipInfo info;
    info.height = height;
    EXPECT_EQ(wants_proxy(info), wanted) << height;
  }
}

TEST(ProxyArgs, AttemptsDependOnNvencAndCuda) {
  const std::vector<std::string> nvenc = {"-c:v", "h264_nvenc", "-preset", "p5"};
  const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "medium"};
  const std::vector<std::string> cuda = {"-hwaccel", "cuda"};
  struct Case {
    std::vector<std::string> encoder, hwaccel;
    std::vector<std::string> attempts;
  };
  // A GPU attempt needs both NVENC and CUDA; with either one alone only the CPU attempt remains.
  // Each attempt yields two commands, one per way of handling the sound, so the first row gives 4
  // and the others 2.
  for (const Case& c : std::vector<Case>{{nvenc, cuda, {"gpu", "cpu"}},
                                         {nvenc, {}, {"cpu"}},
                                         {x264, cuda, {"cpu"}},
                                         {x264, {}, {"cpu"}}}) {
    std::vector<std::string> names;
    for (const auto& a : _proxy_attempts(c.encoder, c.hwaccel)) names.push_back(a.name);
    EXPECT_EQ(names, c.attempts);
    EXPECT_EQ(_proxy_commands(c.encoder, c.hwaccel, "/g/a.mp4", "/g/.proxy/t.mp4").size(),
              2 * c.attempts.size());
  }
}

TEST(ProxyArgs, CommandsAsText) {
  const auto commands = _proxy_commands({"-c:v", "h264_nvenc"}, {"-hwaccel", "cuda"},
                                        "/g/a.mp4", "/g/.proxy/.a_1.1-2.part.mp4");
  auto join = [](const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
  };
  // The ending shared by all four commands. With -g 15 a key frame comes at least every 15 frames,
  // half a second at 30 fps, which keeps seeking short. The faststart flag moves the index to the
  // front of the file.
  const std::string tail =
      " -g 15 -bf 0 -movflags +faststart -fps_mode passthrough /g/.proxy/.a_1.1-2.part.mp4";
  // Decoded frames stay in GPU memory, so the scaling must be done by scale_cuda as well. A width
  // of -2 keeps the aspect ratio and rounds to an even number.
  const std::string gpu =
      "ffmpeg -y -v error -hwaccel cuda -hwaccel_output_format cuda -i /g/a.mp4 "
      "-vf scale_cuda=-2:720 -c:v h264_nvenc -preset p1 -b:v 6M";
  const std::string cpu =
      "ffmpeg -y -v error -i /g/a.mp4 -vf scale=-2:720:flags=fast_bilinear "
      "-c:v libx264 -preset veryfast -crf 26";
  ASSERT_EQ(commands.size(), 4u);
  // The order is the fallback order: copying the sound comes before encoding it as AAC, and both
  // GPU commands come before the CPU ones.
  EXPECT_EQ(join(commands[0]), gpu + " -c:a copy" + tail);
  EXPECT_EQ(join(commands[1]), gpu + " -c:a aac -b:a 96k" + tail);
  EXPECT_EQ(join(commands[2]), cpu + " -c:a copy" + tail);
  EXPECT_EQ(join(commands[3]), cpu + " -c:a aac -b:a 96k" + tail);
}

// --- claims -------------------------------------------------------------

TEST(ProxyClaim, ExclusiveUntilStaleThenTakenOver) {
  TempDir dir;
  const fs::path claim = dir / ".proxy" / ".a_1.claim";
  EXPECT_TRUE(_claim(claim));   // creates .proxy/ too
  EXPECT_FALSE(_claim(claim));  // held by a live run
  // Nine minutes is still live and eleven is stale, so the limit lies between the two. Age is read
  // from the file's modification time.
  set_age(claim, 9 * 60);
  EXPECT_FALSE(_claim(claim));
  set_age(claim, 11 * 60);
  EXPECT_TRUE(_claim(claim));  // taken over: a fresh claim
  EXPECT_FALSE(_claim(claim));
}

// --- making one proxy ---------------------------------------------------

TEST(MakeProxy, TallClipGets720LineCopyAndNoLeftovers) {
  SKARVEL_NEEDS_FFMPEG();
  TempDir dir;
  const fs::path source = test::copy_clip(TALL, dir / "g.mp4");
  const fs::path proxy = dir / ".proxy" / "g_1.mp4";
  make_proxy(source, proxy);
  const ClipInfo info = probe(proxy);
  EXPECT_EQ(info.height, 720);
  // 192 x 720 / 1080 = 128, so the aspect ratio is kept.
  EXPECT_EQ(info.width, 128);
  EXPECT_TRUE(info.has_audio);
  EXPECT_NEAR(info.duration, probe(source).duration, 0.1);
  EXPECT_EQ(files_in(dir / ".proxy"), std::vector<std::string>{"g_1.mp4"});
}

TEST(MakeProxy, AudioThatCannotBeCopiedIsReencoded) {
  SKARVEL_NEEDS_FFMPEG();
  // PCM sound cannot be stream-copied into MP4: the second try (AAC) wins.
  TempDir dir;
  const fs::path source = dir / "pcm.mov";
  const RunResult made = run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                              "testsrc2=size=192x1080:rate=30:duration=0.5", "-f", "lavfi", "-i",
                              "sine=duration=0.5", "-c:v", "libx264", "-preset", "ultrafast",
                              "-c:a", "pcm_s16le", source.string()});
  ASSERT_TRUE(made.ok()) << made.err;
  const fs::path proxy = dir / ".proxy" / "pcm_1.mp4";
  make_proxy(source, proxy);
  const ClipInfo info = probe(proxy);
  EXPECT_EQ(info.height, 720);
  EXPECT_TRUE(info.has_audio);
  EXPECT_EQ(files_in(dir / ".proxy"), std::vector<std::string>{"pcm_1.mp4"});
}

// Each case makes both tries fail and then checks the exception text, the number of runs and the
// cleanup.
TEST(MakeProxy, FailureTextIsTheTrimmedTailOfTheLastError) {
  SKARVEL_NEEDS_SHELL();
  choose_tools_with_real_ffmpeg();
  TempDir dir;
  const fs::path source = dir / "g.mp4";
  test::write_text(source, "x");
  const std::string long_error(400, 'e');
  struct Case {
    std::string script, expected;
  };
  // The first case keeps the blanks inside the text and trims only its ends. The second has no
  // error output and gets a fixed text. In the third the trimmed text is x, 400 times e and z, 402
  // characters; the expected text is 299 times e and z, so the last 300 characters are kept.
  for (const Case& c : std::vector<Case>{
           {"echo first >&2; echo '  last words  ' >&2; exit 1\n", "first\n  last words"},
           {"exit 3\n", "ffmpeg failed"},
           {"printf ' x" + long_error + "z \\n' >&2; exit 1\n", long_error.substr(101) + "z"}}) {
    FakeTools tools;
    const fs::path log = dir / "log";
    // The log is cleared for each case, so the count of 2 below belongs to this case alone.
    fs::remove(log);
    // The script creates an empty output before it fails, so there really is a temporary for
    // make_proxy to remove.
    tools.add("ffmpeg", "echo run >> '" + log.string() + "'\nfor a; do last=\"$a\"; done\n"
                        ": > \"$last\"\n" + c.script);
    const fs::path proxy = dir / ".proxy" / "g_1.mp4";
    try {
      make_proxy(source, proxy);
      ADD_FAILURE() << "no failure for " << c.script;
    } catch (const ToolError& e) {
      EXPECT_EQ(e.what(), c.expected);
    }
    EXPECT_EQ(count_lines(log), 2);  // CPU only here: copy, then AAC
    EXPECT_FALSE(fs::exists(proxy));
    EXPECT_TRUE(files_in(dir / ".proxy").empty());  // the temporary is gone
  }
}

// --- the store -----------------------------------------------------------

TEST(ProxyCopies, GpuKeepsEveryWorkerCpuFitsTheCores) {
  // With a GPU the worker count stands. On the CPU these rows fit half the cores, at least 1 and
  // at most the number of workers: 4 cores give 2, and 16 give 8, cut to 3. A core count of 0
  // gives 2.
  const std::tuple<bool, unsigned, int, int> cases[] = {
      // gpu, cores, workers, copies at once
      {true, 2, 3, 3},  {false, 1, 3, 1}, {false, 2, 3, 1}, {false, 4, 3, 2},
      {false, 16, 3, 3}, {false, 0, 3, 2}, {false, 16, 1, 1},
  };
  for (const auto& [gpu, cores, workers, copies] : cases) {
    EXPECT_EQ(_proxy_copies(gpu, cores, workers), copies) << gpu << " " << cores << " " << workers;
  }
}

TEST(ProxyStore, UsesTheProbesAnOpenedGameKeeps) {
  SKARVEL_NEEDS_SHELL();
  TempDir dir;
  test::copy_clip(SMALL, dir / "small.mp4");
  fs::create_directory(dir / ".cache");
  // Writes the probe result to .cache. Clearing the memory cache afterwards leaves that folder as
  // the place the answer can come from without running ffprobe.
  probe_many_kept(dir / ".cache", {dir / "small.mp4"});
  _clear_probe_cache();
  const fs::path log = dir / "ffprobe.log";
  FakeTools tools;
  // This ffprobe logs before it fails, so even an unsuccessful probe would leave a trace in the
  // log.
  tools.add("ffprobe", "echo run >> '" + log.string() + "'\nexit 1\n");
  ProxyStore store(dir.path());
  store.start({"small.mp4"});
  EXPECT_EQ(store.status()["total"], 0);  // known to be small without a probe
  EXPECT_FALSE(fs::exists(log));
}

TEST(ProxyStore, MakesProxiesOfTallClipsOnly) {
  SKARVEL_NEEDS_FFMPEG();
  TempDir dir;
  test::copy_clip(TALL, dir / "tall.mp4");
  test::copy_clip(SMALL, dir / "small.mp4");
  test::write_not_a_video(dir / "broken.mp4");
  ProxyStore store(dir.path());
  store.start({"broken.mp4", "small.mp4", "tall.mp4", "missing.mp4"});
  const auto status = wait_idle(store);
  // The unreadable, small and missing clips are neither counted in the total nor reported as
  // failed.
  EXPECT_EQ(status.dump(),
            R"({"total":1,"ready":1,"failed":0,"error":null,"working":false})");
  const auto proxy = store.path_for("tall.mp4");
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ(probe(*proxy).height, 720);
  EXPECT_FALSE(store.path_for("small.mp4"));
  EXPECT_FALSE(store.path_for("missing.mp4"));
  EXPECT_FALSE(store.path_for("../tall.mp4"));
  EXPECT_EQ(files_in(dir / ".proxy"), std::vector<std::string>{proxy->filename().string()});
  EXPECT_FALSE(fs::exists(dir / ".cache"));

  // A changed source (other size) no longer has a ready proxy.
  std::ofstream(dir / "tall.mp4", std::ios::app) << "x";
  // Both calls look at the source as it is now. One more byte leads to another proxy name, for
  // which no file exists, so ready drops from 1 to 0 without a new start().
  EXPECT_FALSE(store.path_for("tall.mp4"));
  EXPECT_EQ(store.status()["ready"], 0);
}

TEST(ProxyStore, FailedCopyIsRecordedAndClaimReleased) {
  SKARVEL_NEEDS_SHELL();
  TempDir dir;
  test::copy_clip(TALL, dir / "a.mp4");
  test::copy_clip(TALL, dir / "bad.mp4");
  choose_tools_with_real_ffmpeg();
  FakeTools tools;
  // The marker can match only the source path, since the output name has the size between "bad"
  // and ".mp4".
  tools.add("ffmpeg", fake_ffmpeg(dir / "log", "0", "bad.mp4"));
  ProxyStore store(dir.path());
  store.start({"a.mp4", "bad.mp4"});
  const auto status = wait_idle(store);
  // One failure does not stop the other clip, and the error text arrives without the blanks the
  // script printed around it.
  EXPECT_EQ(status.dump(),
            R"({"total":2,"ready":1,"failed":1,"error":"Invalid data found","working":false})");
  EXPECT_TRUE(store.path_for("a.mp4"));
  EXPECT_FALSE(store.path_for("bad.mp4"));
  EXPECT_EQ(files_in(dir / ".proxy").size(), 1u);  // no claim, no temporary
}

TEST(ProxyStore, TwoStoresOnOneFolderMakeEachProxyOnce) {
  SKARVEL_NEEDS_SHELL();
  TempDir dir;
  std::vector<std::string> names = {"a.mp4", "b.mp4", "c.mp4"};
  for (const auto& n : names) test::copy_clip(TALL, dir / n);
  choose_tools_with_real_ffmpeg();
  FakeTools tools;
  const fs::path log = dir / "log";
  // Half a second per copy makes the two stores overlap on the same clips, so one meets claims
  // held by the other.
  tools.add("ffmpeg", fake_ffmpeg(log, "0.5"));
  {
    ProxyStore first(dir.path());
    ProxyStore second(dir.path());
    first.start(names);
    second.start(names);
    wait_idle(first);
    const auto status = wait_idle(second);
    EXPECT_EQ(status["ready"], 3);
    EXPECT_EQ(first.status()["ready"], 3);
  }
  // Without respect for claims, two stores with three clips each could start up to 6 runs. Both
  // stores are destroyed by now, so no worker can add another line.
  EXPECT_EQ(count_lines(log), 3);
  EXPECT_EQ(files_in(dir / ".proxy").size(), 3u);
}

TEST(ProxyStore, LiveClaimKeepsItWorkingAndStaleClaimIsTakenOver) {
  SKARVEL_NEEDS_SHELL();
  TempDir dir;
  const fs::path source = test::copy_clip(TALL, dir / "g.mp4");
  // Derived the same way as in the store, so the claim taken here is the one its worker will meet.
  const fs::path proxy = proxy_file_path(dir / ".proxy", source, fs::file_size(source));
  const fs::path claim = claim_file_path(proxy);
  ASSERT_TRUE(_claim(claim));
  // A temporary left by a run that died (its process no longer exists).
  const fs::path dead_part =
      proxy.parent_path() / ("." + proxy.stem().string() + ".999999999-7.part.mp4");
  test::write_text(dead_part, "half");
  choose_tools_with_real_ffmpeg();
  FakeTools tools;
  const fs::path log = dir / "log";
  tools.add("ffmpeg", fake_ffmpeg(log));

  ProxyStore store(dir.path());
  store.start({"g.mp4"});
  std::this_thread::sleep_for(1500ms);
  // A clip claimed elsewhere still counts as work, because this store may have to take it over.
  EXPECT_TRUE(store.status()["working"].get<bool>());
  EXPECT_EQ(count_lines(log), 0);  // the live claim is respected

  // No new start() is needed: the waiting store notices by itself that the claim has gone stale.
  set_age(claim, 11 * 60);
  const auto status = wait_idle(store);
  EXPECT_EQ(status["ready"], 1);
  EXPECT_EQ(count_lines(log), 1);
  // The dead run's temporary and the claim are both gone, and only the proxy remains.
  EXPECT_EQ(files_in(dir / ".proxy"), std::vector<std::string>{proxy.filename().string()});
}

TEST(ProxyStore, PausesWhileThePredicateHolds) {
  SKARVEL_NEEDS_SHELL();
  TempDir dir;
  test::copy_clip(TALL, dir / "g.mp4");
  choose_tools_with_real_ffmpeg();
  FakeTools tools;
  const fs::path log = dir / "log";
  tools.add("ffmpeg", fake_ffmpeg(log));
  // Declared before the store, so it is destroyed after it: the predicate holds a reference, and
  // background threads may read it until the store is gone. They also make the atomic necessary.
  std::atomic<bool> rendering{true};
  ProxyStore store(dir.path(), [&] { return rendering.load(); });
  store.start({"g.mp4"});
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(store.status()["working"].get<bool>());
  EXPECT_EQ(count_lines(log), 0);
  rendering = false;
  EXPECT_EQ(wait_idle(store)["ready"], 1);
}

TEST(ProxyStore, StopDropsQueuedClipsAtOnceAndFinishesTheCopyInProgress) {
  SKARVEL_NEEDS_SHELL();
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back("c" + std::to_string(i) + ".mp4");
    test::copy_clip(TALL, dir / names.back());
  }
  choose_tools_with_real_ffmpeg();
  FakeTools tools;
  const fs::path log = dir / "log";
  tools.add("ffmpeg", fake_ffmpeg(log, "1"));
  // One worker and no pause predicate: while c0 is copied for a second, the other nine clips must
  // wait in the queue.
  ProxyStore store(dir.path(), {}, 1);
  store.start(names);
  ASSERT_TRUE(wait_for([&] { return count_lines(log) == 1; }));  // c0 being written
  EXPECT_TRUE(store.status()["working"].get<bool>());
  store.stop();
  // Working turns false at once although c0 is still being written. That is why the next step
  // waits for path_for() and not for an idle status.
  EXPECT_FALSE(store.status()["working"].get<bool>());
  ASSERT_TRUE(wait_for([&] { return store.path_for("c0.mp4").has_value(); }));
  // Leaves time for a queued clip to start by mistake before the runs are counted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_lines(log), 1);
  EXPECT_EQ(store.status()["ready"], 1);
  store.start(names);  // never restarts after stop
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_lines(log), 1);
}

TEST(ProxyStore, DestructionCancelsTheCopyInProgress) {
  SKARVEL_NEEDS_SHELL();
  TempDir dir;
  test::copy_clip(TALL, dir / "g.mp4");
  choose_tools_with_real_ffmpeg();
  FakeTools tools;
  const fs::path log = dir / "log";
  // With exec the shell becomes the sleep, so killing the started process leaves no child running
  // on.
  tools.add("ffmpeg", "echo run >> '" + log.string() + "'\nexec sleep 60\n");
  const auto before = std::chrono::steady_clock::now();
  {
    ProxyStore store(dir.path());
    store.start({"g.mp4"});
    ASSERT_TRUE(wait_for([&] { return count_lines(log) == 1; }));
  }
  // The script would take 60 s, so ending within 20 s shows that it was killed and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  EXPECT_TRUE(files_in(dir / ".proxy").empty());  // no claim, no temporary
}

// --- the command --------------------------------------------------------

TEST(ProxyCommand, ReportsEachFolderAndFailsWhenACopyFailed) {
  SKARVEL_NEEDS_SHELL();
  TempDir dir;
  test::copy_clip(TALL, dir / "good" / "a.mp4");
  test::copy_clip(SMALL, dir / "good" / "b.mp4");
  test::copy_clip(TALL, dir / "bad" / "x.mp4");
  choose_tools_with_real_ffmpeg();
  FakeTools tools;
  tools.add("ffmpeg", fake_ffmpeg(dir / "log", "0", "/bad/"));
  std::ostringstream out, err;
  // The trailing slash on the second folder must not empty its name, which is reported as "bad".
  const int status = make_proxies_for_folders({dir / "good", dir / "bad/"}, 2, out, err);
  EXPECT_EQ(status, 1);
  const std::string text = out.str();
  // Progress lines are rewritten in place; each folder ends with one line.
  const std::regex expected(
      "(\rgood: [01]/1)*\rgood: 1/1 ready in [0-9]+s\n"
      "(\rbad: 0/1)*\rbad: 0/1 ready in [0-9]+s, 1 FAILED \\(Invalid data found\\)\n");
  // The whole text must match, but the number of progress lines depends on timing and is left
  // open. The small b.mp4 is not counted, hence 1/1 for the first folder.
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  EXPECT_EQ(err.str(), "");

  std::ostringstream out2, err2;
  EXPECT_EQ(make_proxies_for_folders({dir / "good"}, 3, out2, err2), 0);
  // The proxy from the first call is still valid, so the second reports it as ready without any
  // intermediate progress line.
  EXPECT_EQ(out2.str(), "\rgood: 1/1 ready in 0s\n");
  EXPECT_EQ(make_proxies_for_folders({dir / "nowhere"}, 3, out2, err2), 1);
  EXPECT_NE(err2.str().find("nowhere"), std::string::npos);
}


}  // namespace
}  // namespace skarvel
