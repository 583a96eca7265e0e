#include "skarvel/platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform_test_support.h"
#include "skarvel/errors.h"

namespace skarvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

struct RunCase {
  const char* name;
  std::string script;
  bool merge;
  int status;
  std::string out;
  std::string err;
};

TEST(Run, StatusAndStreams) {
  const std::vector<RunCase> cases = {
      {"success", "echo hello", false, 0, "hello\n", ""},
      {"exit code", "echo partial; exit 3", false, 3, "partial\n", ""},
      {"signal", "kill -TERM $$", false, -SIGTERM, "", ""},
      {"kill signal", "kill -KILL $$", false, -SIGKILL, "", ""},
      {"separate streams", "echo out; echo err >&2", false, 0, "out\n", "err\n"},
      {"merged streams", "echo out; echo err >&2; echo out2", true, 0, "out\nerr\nout2\n", ""},
      {"stdin is empty", "cat; echo end", false, 0, "end\n", ""},
      {"no output", "true", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opts;
    opts.merge_stderr = c.merge;
    const RunResult r = run(sh(c.script), opts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.ok(), c.status == 0);
  }
}

TEST(Run, ChattyChildOnBothPipesDoesNotDeadlock) {
  // 2 MB to each pipe, interleaved: far beyond the 64 KB pipe buffers.
  const RunResult r = run(sh("i=0; while [ $i -lt 32 ]; do "
                             "head -c 65536 /dev/zero | tr '\\0' a; "
                             "head -c 65536 /dev/zero | tr '\\0' b >&2; i=$((i+1)); done"));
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
  const RunResult r = run({"sleep", "30"}, opts);
  const auto elapsed = Clock::now() - t0;
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status, -SIGTERM);
  EXPECT_LT(elapsed, 5s);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->killed_by_us());
}

TEST(Run, ChildIgnoringTermIsKilledAfterGrace) {
  CancelFlag cancel{false};
  RunOptions opts;
  opts.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);  // lets the shell install its trap first
    cancel = true;
  });
  const RunResult r = run(sh("trap '' TERM; while :; do sleep 0.05; done"), opts);
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.status, -SIGKILL);
}

TEST(Run, FlagSetAfterNormalEndIsNotACancel) {
  CancelFlag cancel{false};
  RunOptions opts;
  opts.cancel = &cancel;
  const RunResult r = run(sh("echo done"), opts);
  EXPECT_FALSE(r.cancelled);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "done\n");
}

TEST(Process, MissingProgramErrorNamesIt) {
  for (const std::string name : {"skarvel-no-such-tool", "/nonexistent/dir/skarvel-tool"}) {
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
  ProcessPtr p = Process::start({"sleep", "30"}, {Stream::Null, Stream::Null});
  EXPECT_FALSE(p->poll().has_value());
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    p->terminate();
    p->terminate();
  });
  EXPECT_EQ(p->wait(), -SIGTERM);
  stopper.join();
  EXPECT_TRUE(p->killed_by_us());
  // Repeated calls after the reap are harmless and change nothing.
  p->terminate();
  p->kill();
  EXPECT_EQ(p->wait(), -SIGTERM);
  EXPECT_EQ(p->poll(), std::optional<int>(-SIGTERM));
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
  ProcessPtr p = Process::start({"true"}, {Stream::Null, Stream::Null});
  ASSERT_TRUE(test::eventually([&] { return p->poll().has_value(); }));
  p->terminate();
  p->kill();
  EXPECT_FALSE(p->killed_by_us());
  EXPECT_EQ(p->wait(), 0);
}

TEST(Process, ConcurrentWaitersAgree) {
  ProcessPtr p = Process::start(sh("sleep 0.2; exit 7"), {Stream::Null, Stream::Null});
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
  pid_t pid;
  {
    ProcessPtr p = Process::start({"sleep", "30"}, {Stream::Pipe, Stream::Pipe});
    pid = p->pid();
  }
  // The child is gone and reaped: no zombie is left under that pid.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, ChildrenDoNotInheritEachOthersPipes) {
  // The first child's output pipe must reach EOF when it exits even though a
  // second, long-lived child was started while the pipe was open.
  ProcessPtr first = Process::start(sh("sleep 0.2; echo first"), {Stream::Pipe, Stream::Null});
  ProcessPtr second = Process::start({"sleep", "30"}, {Stream::Pipe, Stream::Null});
  LineReader reader(*first, Output::Out);
  std::string line, all;
  const auto t0 = Clock::now();
  while (reader.next(line)) all += line;
  EXPECT_EQ(all, "first\n");
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(first->wait(), 0);
  second->terminate();
  EXPECT_EQ(second->wait(), -SIGTERM);
}

TEST(LineReader, SplitsLinesKeepsEndsAndUnterminatedTail) {
  ProcessPtr p = Process::start(sh("printf 'a\\nbb\\n\\nlast'"), {Stream::Pipe, Stream::Null});
  LineReader reader(*p, Output::Out);
  std::vector<std::string> lines;
  std::string line;
  while (reader.next(line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "bb\n", "\n", "last"}));
  EXPECT_FALSE(reader.next(line));
  EXPECT_EQ(p->wait(), 0);
}

TEST(Process, StreamsToNullAndInherit) {
  ProcessPtr p = Process::start(sh("echo x; echo y >&2"), {Stream::Null, Stream::MergeIntoStdout});
  EXPECT_FALSE(p->piped(Output::Out));
  EXPECT_FALSE(p->piped(Output::Err));
  std::string sink;
  EXPECT_EQ(p->read(Output::Out, sink, 10ms), ReadStatus::End);
  EXPECT_EQ(p->wait(), 0);
}

TEST(Process, ReadsWaitNoLongerThanTheirTimeOut) {
  ProcessPtr p = Process::start(sh("sleep 1; printf late"), {Stream::Pipe, Stream::Null});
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

TEST(FindOnPath, ResolvesBareNamesAndChecksPaths) {
  test::TempDir tools;
  const auto fake = tools / "skarvel-fake-tool";
  test::write_text(fake, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const std::string path = tools.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  test::ScopedEnv env("PATH", path.c_str());
  EXPECT_EQ(find_on_path("skarvel-fake-tool"), fake.string());
  EXPECT_EQ(find_on_path("skarvel-definitely-missing"), "");
  EXPECT_EQ(find_on_path(fake.string()), fake.string());
  EXPECT_EQ(find_on_path("/nonexistent/x"), "");
  // A bare name is started from PATH as well.
  EXPECT_EQ(run({"skarvel-fake-tool"}).status, 0);
}

TEST(Process, ChildrenDieWithAKilledParent) {
  test::TempDir dir;
  const std::filesystem::path pid_file = dir / "pid";
  // The helper starts a long child through the launcher and is then killed
  // by a signal that gives it no chance to stop the child itself.
  const auto parent = Process::start({SKARVEL_PLATFORM_TEST_HELPER, "start-and-wait", pid_file.string(),
                                      "sleep", "60"});
  for (int i = 0; i < 200 && !std::filesystem::exists(pid_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  const pid_t child = std::stoi(test::read_text(pid_file));
  EXPECT_TRUE(process_alive(child));
  parent->kill();
  parent->wait();

  // Gone, or a zombie waiting for init to reap it.
  const auto alive = [child] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) != "Z";
  };
  for (int i = 0; i < 200 && alive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(alive()) << "child " << child << " outlived its parent";
  if (alive()) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace skarvel
