/*
 * Checks how ffmpeg's progress output is turned into fractions and how a run ends. The two line
 * parsers are tested alone first; the other tests run shell scripts that stand in for ffmpeg and
 * pass through the whole runner. A run hands its process to the registry callback, then reports
 * fractions to the progress callback, and throws if the program fails. The tests with endless
 * scripts finish only if the runner really stops its child.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "skarvel/errors.h"
#include "skarvel/progress_runner.h"
#include "test_support.h"

namespace {

using skarvel::_progress_fraction;
using skarvel::_run_with_progress;
using skarvel::ProcessPtr;
using skarvel::test::FakeTools;

TEST(ProgressRunner, ProgressLinesBecomeFractions) {
  // With a total of 10 s, 5000000 microseconds give 0.5. Values past the end are capped at 1.0,
  // but a negative time stays negative. The out_time_ms line is ignored whatever its value.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"out_time_us=5000000", 0.5},
      {"  out_time_us=5000000\r\n", 0.5},
      {"out_time_us=N/A", std::nullopt},
      {"out_time_us=12000000", 1.0},
      {"out_time_us=-1000000", -0.1},
      {"out_time_ms=5000000", std::nullopt},
      {"progress=continue", std::nullopt},
      {"progress=end", 1.0},
      {"frame=12", std::nullopt},
      {"out_time_us=", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(_progress_fraction(line, 10.0), want) << line;
}

TEST(ProgressRunner, FrameLinesCountAgainstTheExpectedFrames) {
  // Out of 120 expected frames, 30 give 0.25 and 240 are capped at 1.0.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"frame=30", 0.25}, {" frame=240\n", 1.0}, {"frame=0", 0.0},
      {"frame=N/A", std::nullopt}, {"fps=30", std::nullopt}, {"frame=", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(skarvel::_frame_fraction(line, 120), want) << line;
  // With no expected count there is nothing to divide by, so the line gives no fraction.
  EXPECT_EQ(skarvel::_frame_fraction("frame=30", 0), std::nullopt);
}

TEST(ProgressRunner, WithFramesExpectedProgressMovesBeforeTheOutputTimeAndNeverBack) {
  SKARVEL_NEEDS_SHELL();
  FakeTools tools;
  tools.add("ffmpeg", "echo frame=10\necho out_time_us=N/A\necho frame=30\n"
                      "echo out_time_us=500000\necho frame=90\necho progress=end\n");
  std::vector<double> seen;
  _run_with_progress({"ffmpeg", "-progress", "pipe:1", "out.mp4"},
                     skarvel::ProgressTarget{2.0, 120}, [&](double f) { seen.push_back(f); });
  EXPECT_EQ(seen, (std::vector<double>{10.0 / 120, 0.25, 0.75, 1.0}));
}

// A fake ffmpeg: progress on stdout, 100 numbered lines on stderr, then exit 3.
const char* kFailingFfmpeg = R"sh(
echo "out_time_us=N/A"
echo "out_time_ms=2500000"
echo "out_time_us=2500000"
i=1
while [ $i -le 100 ]; do echo "warning line $i" >&2; i=$((i+1)); done
echo "out_time_us=5000000"
echo "progress=end"
exit 3
)sh";

TEST(ProgressRunner, ReportsProgressAndFailsWithTheLastThirtyStderrLines) {
  SKARVEL_NEEDS_SHELL();
  FakeTools tools;
  tools.add("ffmpeg", kFailingFfmpeg);
  std::vector<double> seen;
  // Becomes true only if a valid process arrives before any fraction, which is what lets a caller
  // stop the run from its first progress call.
  bool registered_first = false;
  try {
    _run_with_progress({"ffmpeg", "-progress", "pipe:1", "out.mp4"}, 10.0,
                       [&](double f) { seen.push_back(f); },
                       [&](const ProcessPtr& p) { registered_first = p && seen.empty(); });
    FAIL() << "a failing ffmpeg must throw";
  } catch (const skarvel::ToolError& e) {
    std::string want = "ffmpeg failed (rc=3):\n";
    // Of 100 lines the last thirty are 71 to 100. The whole message is compared, so the order and
    // the final newline count too.
    for (int i = 71; i <= 100; ++i) want += "warning line " + std::to_string(i) + "\n";
    EXPECT_EQ(e.what(), want);
  }
  EXPECT_TRUE(registered_first);
  // The end line is reported as 1.0 although the program then exits with 3, so a fraction of 1.0
  // does not yet mean success.
  EXPECT_EQ(seen, (std::vector<double>{0.25, 0.5, 1.0}));
}

TEST(ProgressRunner, ChattyStreamsDoNotBlockAndSuccessIsQuiet) {
  SKARVEL_NEEDS_SHELL();
  // Far more than a pipe holds on both streams, interleaved.
  FakeTools tools;
  tools.add("ffmpeg", R"sh(
i=0
while [ $i -lt 3000 ]; do
  echo "out_time_us=$((i * 1000))"
  echo "a fairly long diagnostic line that fills the standard error pipe quickly $i" >&2
  i=$((i+1))
done
echo "progress=end"
)sh");
  double last = -1;
  int calls = 0;
  _run_with_progress({"ffmpeg"}, 3.0, [&](double f) {
    last = f;
    ++calls;
  });
  // The 3000 times rise from 0 to 2999000 microseconds of 3 s, so each is a new fraction, and the
  // end line adds one more.
  EXPECT_EQ(calls, 3001);
  EXPECT_EQ(last, 1.0);
  // Without a callback or registry the run still completes.
  _run_with_progress({"ffmpeg"}, 0.0);
}

TEST(ProgressRunner, ATerminatedProcessFailsAndIsReaped) {
  SKARVEL_NEEDS_SHELL();
  FakeTools tools;
  tools.add("ffmpeg", R"sh(
while true; do echo "out_time_us=1000"; echo "noise" >&2; done
)sh");
  // The registry callback fills this before the progress callback uses it; the other order would
  // dereference a null pointer.
  ProcessPtr proc;
  bool terminated = false;
  try {
    _run_with_progress({"ffmpeg"}, 1.0,
                       [&](double) {
                         // The flag keeps any further progress call from sending the signal again.
                         if (!terminated) proc->terminate();
                         terminated = true;
                       },
                       [&](const ProcessPtr& p) { proc = p; });
    FAIL() << "a terminated ffmpeg must throw";
  } catch (const skarvel::ToolError& e) {
    // A death by signal is given as the negative signal number, and SIGTERM is 15. Only the start
    // of the message is compared, because the amount of noise after it depends on timing.
    EXPECT_EQ(std::string(e.what()).rfind("ffmpeg failed (rc=-15):\n", 0), 0u) << e.what();
  }
  ASSERT_TRUE(proc);
  // A value from poll means that the exit status was collected, so no zombie is left.
  EXPECT_TRUE(proc->poll().has_value());
}

TEST(ProgressRunner, AnExceptionFromTheCallbackStopsTheChild) {
  SKARVEL_NEEDS_SHELL();
  FakeTools tools;
  tools.add("ffmpeg", R"sh(
while true; do echo "out_time_us=1000"; done
)sh");
  ProcessPtr proc;
  // The callback's own exception must come through with its type intact, and only after the
  // endless script has been stopped.
  EXPECT_THROW(_run_with_progress({"ffmpeg"}, 1.0,
                                  [](double) { throw std::runtime_error("callback broke"); },
                                  [&](const ProcessPtr& p) { proc = p; }),
               std::runtime_error);
  ASSERT_TRUE(proc);
  EXPECT_TRUE(proc->poll().has_value());
}

TEST(ProgressRunner, AMissingProgramIsReportedBeforeAnyRun) {
  SKARVEL_NEEDS_SHELL();
  FakeTools tools;
  EXPECT_THROW(_run_with_progress({"skarvel-no-such-program"}, 1.0), skarvel::ToolError);
}

}  // namespace
