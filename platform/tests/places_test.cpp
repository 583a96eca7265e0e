/*
 * Checks the folders, limits and core count that the platform layer reads from the running system.
 * The tests change process-wide state, namely environment variables, the open file limit and the
 * CPU affinity, and then compare what the functions report. Variables are restored when their
 * ScopedEnv leaves scope, and the affinity by hand; the raised file limit stays for the rest of
 * the process.
 */
#include "skarvel/platform/places.h"

#include <gtest/gtest.h>

#include "platform_test_support.h"

#if defined(__linux__) && !defined(SKARVEL_PORTABLE_POSIX)
#include <sched.h>
#endif

namespace skarvel {
namespace {

namespace fs = std::filesystem;

TEST(Places, ConfigAndCacheFoldersFollowTheSystemsRules) {
#ifdef _WIN32
  test::ScopedEnv home("USERPROFILE", "C:\\Users\\tester");
  {
    test::ScopedEnv config("APPDATA", "D:\\roaming");
    test::ScopedEnv cache("LOCALAPPDATA", "D:\\local");
    EXPECT_EQ(config_base_dir(), fs::path("D:\\roaming"));
    EXPECT_EQ(cache_base_dir(), fs::path("D:\\local"));
  }
  // The block above has ended and put the real values back, so both variables are removed here to
  // make the folders derive from USERPROFILE.
  test::ScopedEnv config("APPDATA", nullptr);
  test::ScopedEnv cache("LOCALAPPDATA", nullptr);
  EXPECT_EQ(config_base_dir(), fs::path("C:\\Users\\tester\\AppData\\Roaming"));
  EXPECT_EQ(cache_base_dir(), fs::path("C:\\Users\\tester\\AppData\\Local"));
  EXPECT_EQ(home_dir(), fs::path("C:\\Users\\tester"));
#else
  test::ScopedEnv home("HOME", "/home/tester");
#if defined(__APPLE__)
  EXPECT_EQ(config_base_dir(), fs::path("/home/tester/Library/Application Support"));
  EXPECT_EQ(cache_base_dir(), fs::path("/home/tester/Library/Caches"));
#elif !defined(_WIN32)
  {
    test::ScopedEnv config("XDG_CONFIG_HOME", "/x/cfg");
    test::ScopedEnv cache("XDG_CACHE_HOME", "/x/cache");
    EXPECT_EQ(config_base_dir(), fs::path("/x/cfg"));
    EXPECT_EQ(cache_base_dir(), fs::path("/x/cache"));
  }
  // An empty or relative value counts as unset, so the result falls back to the folders under
  // HOME.
  for (const char* unusable : {"", "relative/dir"}) {
    SCOPED_TRACE(unusable);
    test::ScopedEnv config("XDG_CONFIG_HOME", unusable);
    test::ScopedEnv cache("XDG_CACHE_HOME", unusable);
    EXPECT_EQ(config_base_dir(), fs::path("/home/tester/.config"));
    EXPECT_EQ(cache_base_dir(), fs::path("/home/tester/.cache"));
  }
#endif
  EXPECT_EQ(home_dir(), fs::path("/home/tester"));
#endif
}

TEST(Places, HomeFromTheAccountWithoutHome) {
#ifdef _WIN32
  test::ScopedEnv home("USERPROFILE", nullptr);
#else
  test::ScopedEnv home("HOME", nullptr);
#endif
  // Only the form can be checked, since the actual folder depends on the account running the
  // tests.
  EXPECT_FALSE(home_dir().empty());
  EXPECT_TRUE(home_dir().is_absolute());
}

TEST(Places, OwnExecutableIsThisTestProgram) {
  const fs::path exe = own_executable();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(exe.is_absolute());
  // The stem drops ".exe", so one expectation serves every system; renaming the test binary means
  // changing it here.
  EXPECT_EQ(exe.stem(), fs::path("platform_tests"));
}

TEST(Places, OpenFileLimitIsRaisedToTheHardLimit) {
#ifdef _WIN32
  EXPECT_EQ(raise_open_file_limit(), 0);  // no such limit there
  EXPECT_EQ(open_file_limit(), 0);
#else
  const long raised = raise_open_file_limit();
  EXPECT_GT(raised, 0);
  EXPECT_EQ(open_file_limit(), raised);
#endif
}

TEST(Places, UsableCoresFollowTheAffinityWhereThereIsOne) {
  const int all = usable_cores();
  EXPECT_GE(all, 1);
#if defined(__linux__) && !defined(SKARVEL_PORTABLE_POSIX)
  // Pinned to one core of those it may use, the process counts one.
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  // Core 0 may be outside the allowed set: with cores 2 and 3 allowed, this stops at 2.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const int pinned = usable_cores();
  // The saved mask goes back before the result is checked, so later tests do not stay pinned to
  // one core.
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1);
  EXPECT_EQ(usable_cores(), all);
#else
  GTEST_SKIP() << "affinity is read on Linux only; elsewhere the machine's count is used";
#endif
}

}  // namespace
}  // namespace skarvel
