#include "skarvel/platform/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform_test_support.h"
#include "skarvel/errors.h"
#include "skarvel/platform/names.h"
#include "skarvel/platform/process.h"

namespace skarvel {
namespace {

using namespace std::chrono_literals;

TEST(ReplacingAFile, SucceedsWhileAReaderHoldsTheOldFile) {
  test::TempDir dir;
  const auto target = dir / "clips.json";
  test::write_text(target, "old");
  // The reader keeps what it opened. On Windows only a reader that shares
  // delete (as read_file_shared does) lets the replace through at once.
#ifdef _WIN32
  const HANDLE reader = ::CreateFileW(target.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    ::CloseHandle(reader);
    GTEST_SKIP() << "wine replaces no file that is open, whatever the reader shares";
  }
#else
  std::ifstream reader(target, std::ios::binary);
  ASSERT_TRUE(reader);
#endif
  write_durably(dir / "clips.json.tmp", "new");
  replace_file(dir / "clips.json.tmp", target);
  EXPECT_EQ(test::read_text(target), "new");
#ifdef _WIN32
  char buffer[16];
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(reader, buffer, sizeof buffer, &got, nullptr));
  ::CloseHandle(reader);
  const std::string held(buffer, got);
#else
  std::string held((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
#endif
  EXPECT_EQ(held, "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "clips.json.tmp"));
  EXPECT_THROW(replace_file(dir / "missing", target), Error);
  EXPECT_EQ(test::read_text(target), "new");
}

TEST(ReplacingAFile, WaitsForAReaderThatSharesNothing) {
  // A plain stream shares no delete on Windows: the replace goes through
  // once the reader closes, not with an error while it reads.
  test::TempDir dir;
  const auto target = dir / "clips.json";
  test::write_text(target, "old");
  auto reader = std::make_unique<std::ifstream>(target, std::ios::binary);
  ASSERT_TRUE(*reader);
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    reader.reset();
  });
  write_durably(dir / "clips.json.tmp", "new");
  EXPECT_NO_THROW(replace_file(dir / "clips.json.tmp", target));
  closer.join();
  EXPECT_EQ(test::read_text(target), "new");
}

TEST(ReadFileShared, ReadsWholeFileAndReportsMissing) {
  test::TempDir dir;
  std::string big(200000, 'x');
  big += "end";
  test::write_text(dir / "big", big);
  EXPECT_EQ(read_file_shared(dir / "big"), big);
  EXPECT_EQ(read_file_shared(dir / "missing"), std::nullopt);
}

TEST(CreateExclusiveAndRenameNoReplace, NeverOverwrite) {
  test::TempDir dir;
  EXPECT_TRUE(create_exclusive(dir / "claim", "1"));
  EXPECT_FALSE(create_exclusive(dir / "claim", "2"));
  EXPECT_EQ(test::read_text(dir / "claim"), "1");
  EXPECT_THROW(create_exclusive(dir / "no-such-dir" / "claim", "1"), Error);

  test::write_text(dir / "a", "a");
  test::write_text(dir / "b", "b");
  EXPECT_FALSE(rename_no_replace(dir / "a", dir / "b"));
  EXPECT_EQ(test::read_text(dir / "b"), "b");
  EXPECT_TRUE(std::filesystem::exists(dir / "a"));
  EXPECT_TRUE(rename_no_replace(dir / "a", dir / "c"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_EQ(test::read_text(dir / "c"), "a");
}

TEST(WriteDurably, AppliesModeBeforeContent) {
  test::TempDir dir;
  test::write_text(dir / "token", "old and longer");
  write_durably(dir / "token", "secret", 0600);
  EXPECT_EQ(test::read_text(dir / "token"), "secret");
#ifndef _WIN32
  const auto perms = std::filesystem::status(dir / "token").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST(FileLock, ExcludesAnotherProcess) {
  test::TempDir dir;
  const auto lock_path = dir / ".lock";
  const auto ready = dir / "ready";
  // The helper holds the lock until it is killed.
  auto holder = Process::start({SKARVEL_PLATFORM_TEST_HELPER, "lock-and-hold", utf8_from_path(lock_path), utf8_from_path(ready)},
                               {Stream::Null, Stream::Null});
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(ready); }));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    FileLock lock(lock_path);
    got = true;
  });
  std::this_thread::sleep_for(200ms);  // a chance to (wrongly) take the lock
  EXPECT_FALSE(got.load());
  holder->kill();
  holder->wait();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(FileStampAndIdentity, SeeChangesAndLinks) {
  test::TempDir dir;
  test::write_text(dir / "a", "12345");
  // From a whole second: mingw's std::filesystem drops the fraction of the
  // times it sets, and would else move the start too.
  const std::filesystem::file_time_type whole =
      std::chrono::floor<std::chrono::seconds>(std::filesystem::last_write_time(dir / "a"));
  std::filesystem::last_write_time(dir / "a", whole);
  const auto stamp = file_stamp(dir / "a");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 5);
  std::filesystem::last_write_time(dir / "a", whole + 1500ms);
  const auto later = file_stamp(dir / "a");
  ASSERT_TRUE(later);
#if defined(_WIN32)
  // mingw's std::filesystem sets whole seconds, cutting the fraction off.
  constexpr double resolution_ns = 1.1e9;
#elif defined(SKARVEL_PORTABLE_POSIX)
  // The stand-in build reads whole seconds: its stat has no portable
  // nanosecond field (macOS names it differently).
  constexpr double resolution_ns = 1e9;
#else
  constexpr double resolution_ns = 1e6;
#endif
  EXPECT_NEAR(static_cast<double>(later->modified_ns - stamp->modified_ns), 1.5e9, resolution_ns);
  EXPECT_FALSE(file_stamp(dir / "missing"));

  test::write_text(dir / "b", "12345");
  EXPECT_EQ(file_identity(dir / "a"), file_identity(dir / "." / "a"));
  EXPECT_NE(file_identity(dir / "a"), file_identity(dir / "b"));
  EXPECT_FALSE(file_identity(dir / "missing"));

  // One look tells the same, plus the names a file has and what it is.
  std::filesystem::create_hard_link(dir / "a", dir / "a2");
  const auto status = file_status(dir / "a2");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->identity, file_identity(dir / "a"));
  EXPECT_EQ(status->size, 5);
  EXPECT_EQ(status->modified_ns, later->modified_ns);
  EXPECT_EQ(status->links, 2u);
  EXPECT_TRUE(status->regular);
  const auto folder = file_status(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->regular);
  EXPECT_FALSE(file_status(dir / "missing"));

  // Looked up in a folder held open: the same stamps, non-ASCII names too,
  // and a file replaced since the folder was opened is seen anew.
  const OpenFolder open(dir.path());
  EXPECT_EQ(open.stamp("a"), later);
  EXPECT_FALSE(open.stamp("missing"));
  test::write_text(dir.path() / path_from_utf8("Caf\xc3\xa9.mp4"), "1234567");
  ASSERT_TRUE(open.stamp("Caf\xc3\xa9.mp4"));
  EXPECT_EQ(open.stamp("Caf\xc3\xa9.mp4")->size, 7);
  test::write_text(dir / "a.new", "123");
  replace_file(dir / "a.new", dir / "a");
  EXPECT_EQ(open.stamp("a"), file_stamp(dir / "a"));
  EXPECT_EQ(open.stamp("a")->size, 3);
  // A folder that cannot be opened looks names up by path, and finds none.
  EXPECT_FALSE(OpenFolder(dir / "no-such-folder").stamp("a"));
}

TEST(CopyFileContent, MakesAnIndependentFlushedCopy) {
  test::TempDir dir;
  std::string big(3 << 20, 'x');  // more than one buffer
  big += "end";
  test::write_text(dir / "piece", big);
  test::write_text(dir / "copy", "an older, longer file that the copy must replace entirely........");
  copy_file_content(dir / "piece", dir / "copy");
  EXPECT_EQ(test::read_text(dir / "copy"), big);
  EXPECT_NE(file_identity(dir / "copy"), file_identity(dir / "piece"));
  EXPECT_EQ(file_status(dir / "copy")->links, 1u);
  EXPECT_NO_THROW(flush_file(dir / "copy"));
  flush_folder(dir.path());
  flush_folder(dir / "missing");  // never fails
  EXPECT_THROW(flush_file(dir / "missing"), Error);
  EXPECT_THROW(copy_file_content(dir / "missing", dir / "other"), Error);
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
  EXPECT_THROW(copy_file_content(dir / "piece", dir / "no-folder" / "copy"), Error);
}

TEST(ProcessAlive, TellsLivingFromGone) {
  EXPECT_FALSE(host_name().empty());
  EXPECT_TRUE(process_alive(current_process_id()));
  auto child = Process::start({SKARVEL_PLATFORM_TEST_CHILD}, {Stream::Null, Stream::Null});
  const auto pid = child->pid();
  child->wait();
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));
}

TEST(CalendarTime, UtcFieldsRoundTrip) {
  struct Case {
    std::time_t when;
    int year, mon, mday, hour, min, sec;
  };
  const std::vector<Case> cases = {
      {0, 1970, 0, 1, 0, 0, 0},
      {951782400, 2000, 1, 29, 0, 0, 0},     // a leap day of a 400-year
      {1709164799, 2024, 1, 28, 23, 59, 59},
      {4102444800, 2100, 0, 1, 0, 0, 0},
      {-86400, 1969, 11, 31, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    const auto tm = utc_time(c.when);
    ASSERT_TRUE(tm);
    EXPECT_EQ(tm->tm_year + 1900, c.year);
    EXPECT_EQ(tm->tm_mon, c.mon);
    EXPECT_EQ(tm->tm_mday, c.mday);
    EXPECT_EQ(tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec, c.hour * 3600 + c.min * 60 + c.sec);
    EXPECT_EQ(time_from_utc(*tm), c.when);
  }
  test::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const auto local = local_time(86400 * 365);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->tm_year, 71);
}

}  // namespace
}  // namespace skarvel
