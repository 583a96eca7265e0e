#include "skarvel/platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "platform_test_support.h"
#include "skarvel/errors.h"
#include "skarvel/platform/names.h"

namespace skarvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The statuses a stop from us leaves, the same numbers on every system.
constexpr int kTerminated = -15;
constexpr int kKilled = -9;

// The tests' own child program (see helper/platform_test_child.cpp) doing
// `steps` in order.
std::vector<std::string> child(std::vector<std::string> steps = {}) {
  steps.insert(steps.begin(), SKARVEL_PLATFORM_TEST_CHILD);
  return steps;
}

struct RunCase {
  const char* name;
  std::vector<std::string> steps;
  bool merge;
  int status;
  std::string out;
  std::string err;
};

TEST(Run, StatusAndStreams) {
  const std::vector<RunCase> cases = {
      {"success", {"out:hello\n"}, false, 0, "hello\n", ""},
      {"exit code", {"out:partial\n", "exit:3"}, false, 3, "partial\n", ""},
      {"separate streams", {"out:out\n", "err:err\n"}, false, 0, "out\n", "err\n"},
      {"merged streams", {"out:out\n", "err:err\n", "out:out2\n"}, true, 0, "out\nerr\nout2\n", ""},
      {"stdin is empty", {"stdin", "out:end\n"}, false, 0, "stdin:0\nend\n", ""},
      {"no output", {}, false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opts;
    opts.merge_stderr = c.merge;
    const RunResult r = run(child(c.steps), opts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.ok(), c.status == 0);
  }
}

TEST(Run, ArgumentsArriveIntact) {
  // What a command line can mangle: quoting and backslashes (Windows builds
  // one command line from the list), shell and environment syntax that must
  // stay literal, and names in other scripts.
  const std::vector<std::string> args = {
      "", "two words", "a\"quote", "\"", "C:\\dir\\", "C:\\dir with space\\", "back\\\\\"slash",
      "tab\tand\nnewline", "%PATH%", "$HOME", "*", "a&b|c>d", "-version", "Café", "試合のクリップ.mp4"};
  std::vector<std::string> steps = {"echo"};
  steps.insert(steps.end(), args.begin(), args.end());
  const RunResult r = run(child(steps));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> got;
  for (std::size_t begin = 0, end; (end = r.out.find('\0', begin)) != std::string::npos; begin = end + 1)
    got.push_back(r.out.substr(begin, end - begin));
  EXPECT_EQ(got, args);
}

#ifndef _WIN32
TEST(Run, SignalsReportMinusTheSignal) {
  for (const auto& [script, status] : {std::pair{"kill -TERM $$", -SIGTERM}, std::pair{"kill -KILL $$", -SIGKILL}}) {
    SCOPED_TRACE(script);
    EXPECT_EQ(run({"/bin/sh", "-c", script}).status, status);
  }
}
#endif

TEST(Run, ChattyChildOnBothPipesDoesNotDeadlock) {
  // 2 MB to each pipe, interleaved: far beyond the 64 KB pipe buffers.
  const RunResult r = run(child({"flood:32"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 32u * 65536u);
  EXPECT_EQ(r.err.size(), 32u * 65536u);
  EXPECT_EQ(r.out.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('b'), std::string::npos);
}

TEST(Run, CancelFlagStopsLongChild) {
  CancelFlag cancel{false};
  ProcessPtr seen;
  std::function<void(const ProcessPtr&)> registry = [&](const ProcessPtr& p) { seen = p; };
  RunOptions opts;
  opts.cancel = &cancel;
  opts.registry = &registry;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  const auto t0 = Clock::now();
  const RunResult r = run(child({"sleep:30000"}), opts);
  const auto elapsed = Clock::now() - t0;
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status, kTerminated);
  EXPECT_LT(elapsed, 5s);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->killed_by_us());
}

#ifndef _WIN32
// Windows has no request to stop that a child could ignore.
TEST(Run, ChildIgnoringTermIsKilledAfterGrace) {
  CancelFlag cancel{false};
  RunOptions opts;
  opts.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);  // lets the shell install its trap first
    cancel = true;
  });
  const RunResult r = run({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"}, opts);
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.status, -SIGKILL);
}
#endif

TEST(Run, FlagSetAfterNormalEndIsNotACancel) {
  CancelFlag cancel{false};
  RunOptions opts;
  opts.cancel = &cancel;
  const RunResult r = run(child({"out:done\n"}), opts);
  EXPECT_FALSE(r.cancelled);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "done\n");
}

TEST(Process, MissingProgramErrorNamesIt) {
  const std::string missing_dir =
      utf8_from_path(std::filesystem::temp_directory_path() / "skarvel-no-such-folder" / "skarvel-tool");
  for (const std::string& name : {std::string("skarvel-no-such-tool"), missing_dir}) {
    SCOPED_TRACE(name);
    try {
      run({name, "-version"});
      FAIL() << "expected ToolError";
    } catch (const ToolError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(name), std::string::npos) << what;
      EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
    }
  }
}

TEST(Process, NonExecutableFileCannotStart) {
  test::TempDir dir;
  test::write_text(dir / "tool", "#!/bin/sh\necho hi\n");
  EXPECT_THROW(Process::start({(dir / "tool").string()}), ToolError);
}

TEST(Process, TerminateFromAnotherThreadAndIdempotent) {
  ProcessPtr p = Process::start(child({"sleep:30000"}), {Stream::Null, Stream::Null});
  EXPECT_FALSE(p->poll().has_value());
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    p->terminate();
    p->terminate();
  });
  EXPECT_EQ(p->wait(), kTerminated);
  stopper.join();
  EXPECT_TRUE(p->killed_by_us());
  // Repeated calls after the reap are harmless and change nothing.
  p->terminate();
  p->kill();
  EXPECT_EQ(p->wait(), kTerminated);
  EXPECT_EQ(p->poll(), std::optional<int>(kTerminated));

  ProcessPtr forced = Process::start(child({"sleep:30000"}), {Stream::Null, Stream::Null});
  forced->kill();
  EXPECT_EQ(forced->wait(), kKilled);
}

#if defined(__linux__) && !defined(SKARVEL_PORTABLE_POSIX)
// Linux only: waits for the exit without reaping it (waitid), which the
// portable launcher cannot do.
TEST(Process, SignalAfterNaturalExitIsNotKilledByUs) {
  ProcessPtr p = Process::start({"true"}, {Stream::Null, Stream::Null});
  // Let it exit (but stay unreaped), then ask it to stop.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(p->pid()), &info, WEXITED | WNOWAIT), 0);
  p->terminate();
  EXPECT_FALSE(p->killed_by_us());
  EXPECT_EQ(p->wait(), 0);
}
#endif

TEST(Process, ExitedChildIsNotKilledByUs) {
  ProcessPtr p = Process::start(child(), {Stream::Null, Stream::Null});
  ASSERT_TRUE(test::eventually([&] { return p->poll().has_value(); }));
  p->terminate();
  p->kill();
  EXPECT_FALSE(p->killed_by_us());
  EXPECT_EQ(p->wait(), 0);
}

TEST(Process, ConcurrentWaitersAgree) {
  ProcessPtr p = Process::start(child({"sleep:200", "exit:7"}), {Stream::Null, Stream::Null});
  int a = -100, b = -100;
  std::optional<int> c;
  std::thread t1([&] { a = p->wait(); });
  std::thread t2([&] { b = p->wait(); });
  while (!(c = p->poll())) std::this_thread::sleep_for(10ms);
  t1.join();
  t2.join();
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(*c, 7);
}

TEST(Process, DestructorStopsAndReapsRunningChild) {
  std::int64_t pid;
  {
    ProcessPtr p = Process::start(child({"sleep:30000"}), {Stream::Pipe, Stream::Pipe});
    pid = p->pid();
  }
#ifdef _WIN32
  EXPECT_FALSE(process_alive(pid));
#else
  // The child is gone and reaped: no zombie is left under that pid.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
#endif
}

TEST(Process, ChildrenDoNotInheritEachOthersPipes) {
  // The first child's output pipe must reach EOF when it exits even though a
  // second, long-lived child was started while the pipe was open.
  ProcessPtr first = Process::start(child({"sleep:200", "out:first\n"}), {Stream::Pipe, Stream::Null});
  ProcessPtr second = Process::start(child({"sleep:30000"}), {Stream::Pipe, Stream::Null});
  LineReader reader(*first, Output::Out);
  std::string line, all;
  const auto t0 = Clock::now();
  while (reader.next(line)) all += line;
  EXPECT_EQ(all, "first\n");
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(first->wait(), 0);
  second->terminate();
  EXPECT_EQ(second->wait(), kTerminated);
}

TEST(LineReader, SplitsLinesKeepsEndsAndUnterminatedTail) {
  ProcessPtr p = Process::start(child({"out:a\nbb\n\nlast"}), {Stream::Pipe, Stream::Null});
  LineReader reader(*p, Output::Out);
  std::vector<std::string> lines;
  std::string line;
  while (reader.next(line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "bb\n", "\n", "last"}));
  EXPECT_FALSE(reader.next(line));
  EXPECT_EQ(p->wait(), 0);
}

TEST(Process, StreamsToNullAndInherit) {
  ProcessPtr p = Process::start(child({"out:x\n", "err:y\n"}), {Stream::Null, Stream::MergeIntoStdout});
  EXPECT_FALSE(p->piped(Output::Out));
  EXPECT_FALSE(p->piped(Output::Err));
  std::string sink;
  EXPECT_EQ(p->read(Output::Out, sink, 10ms), ReadStatus::End);
  EXPECT_EQ(p->wait(), 0);
}

TEST(Process, ReadsWaitNoLongerThanTheirTimeOut) {
  ProcessPtr p = Process::start(child({"sleep:1000", "out:late"}), {Stream::Pipe, Stream::Null});
  std::string got;
  const auto t0 = Clock::now();
  EXPECT_EQ(p->read(Output::Out, got, 50ms), ReadStatus::Timeout);
  EXPECT_LT(Clock::now() - t0, 900ms);
  EXPECT_EQ(got, "");
  ReadStatus status;
  while ((status = p->read(Output::Out, got, 100ms)) != ReadStatus::End) {
  }
  EXPECT_EQ(got, "late");
  EXPECT_EQ(p->wait(), 0);
}

TEST(FindOnPath, FindsAStandInFfmpegOnTheSearchPath) {
#ifdef _WIN32
  const std::string exe = ".exe", separator = ";";
#else
  const std::string exe, separator = ":";
#endif
  // An earlier folder holds only what must not be started: scripts (run
  // through a shell on Windows) and a file that is no program.
  test::TempDir scripts, tools;
  for (const char* name : {"ffmpeg.bat", "ffmpeg.cmd", "ffmpeg"}) test::write_text(scripts / name, "exit 0\n");
  const auto fake = tools / ("ffmpeg" + exe);
  std::filesystem::copy_file(SKARVEL_PLATFORM_TEST_CHILD, fake);
  const char* old_path = std::getenv("PATH");
  const std::string path = utf8_from_path(scripts.path()) + separator + utf8_from_path(tools.path()) +
                           separator + (old_path ? old_path : "");
  test::ScopedEnv env("PATH", path.c_str());
  EXPECT_EQ(std::filesystem::path(find_on_path("ffmpeg")), fake);
  EXPECT_EQ(find_on_path("skarvel-definitely-missing"), "");
  EXPECT_EQ(std::filesystem::path(find_on_path(utf8_from_path(fake))), fake);
  EXPECT_EQ(find_on_path(utf8_from_path(scripts / "missing")), "");
  // A bare name is started from the search path as well.
  const RunResult r = run({"ffmpeg", "-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ffmpeg version skarvel-test-stand-in\n");
}

TEST(Process, ChildrenDieWithAKilledParent) {
  test::TempDir dir;
  const std::filesystem::path pid_file = dir / "pid";
  // The helper starts a long child through the launcher and is then killed
  // by a signal that gives it no chance to stop the child itself.
  const auto parent = Process::start(
      {SKARVEL_PLATFORM_TEST_HELPER, "start-and-wait", utf8_from_path(pid_file), SKARVEL_PLATFORM_TEST_CHILD, "sleep:60000"});
  // Read until it holds the pid: under wine the replaced file can be seen
  // before a read of it gives its text.
  std::string written;
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(pid_file)) written = test::read_text(pid_file);
    if (!written.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_FALSE(written.empty()) << "the helper never wrote its child's pid";
  const std::int64_t grandchild = std::stoll(written);
  EXPECT_TRUE(process_alive(grandchild));
  parent->kill();
  parent->wait();

#ifdef _WIN32
  const auto alive = [grandchild] { return process_alive(grandchild); };
#else
  // Gone, or a zombie waiting for init to reap it.
  const auto alive = [grandchild] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) != "Z";
  };
#endif
  for (int i = 0; i < 200 && alive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(alive()) << "child " << grandchild << " outlived its parent";
#ifndef _WIN32
  if (alive()) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
#endif
}

}  // namespace
}  // namespace skarvel
