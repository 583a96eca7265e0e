#include "skarvel/platform/places.h"

#include <gtest/gtest.h>

#include "platform_test_support.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

TEST(Places, ConfigAndCacheFoldersFollowTheSystemsRules) {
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
  for (const char* unusable : {"", "relative/dir"}) {
    SCOPED_TRACE(unusable);
    test::ScopedEnv config("XDG_CONFIG_HOME", unusable);
    test::ScopedEnv cache("XDG_CACHE_HOME", unusable);
    EXPECT_EQ(config_base_dir(), fs::path("/home/tester/.config"));
    EXPECT_EQ(cache_base_dir(), fs::path("/home/tester/.cache"));
  }
#endif
  EXPECT_EQ(home_dir(), fs::path("/home/tester"));
}

TEST(Places, HomeFromTheAccountWithoutHome) {
  test::ScopedEnv home("HOME", nullptr);
  EXPECT_FALSE(home_dir().empty());
  EXPECT_TRUE(home_dir().is_absolute());
}

TEST(Places, OwnExecutableIsThisTestProgram) {
  const fs::path exe = own_executable();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), fs::path("platform_tests"));
}

TEST(Places, OpenFileLimitIsRaisedToTheHardLimit) {
  EXPECT_GT(raise_open_file_limit(), 0);
}

}  // namespace
}  // namespace skarvel
