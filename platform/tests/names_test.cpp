/*
 * Checks the rules that decide whether a string may serve as a file name, how UTF-8 text becomes a
 * path and back, how a path is written as an ffmpeg argument, and which files a program lookup
 * tries. The tests compare results with expected values, looping over tables where there are many
 * inputs and tracing each entry so that a failure shows which one it was. Lookup rules are passed
 * in as data, so the Windows and macOS cases run on every system, while expectations that differ
 * by system sit behind _WIN32.
 */
#include "skarvel/platform/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skarvel/platform/process.h"

namespace skarvel {
namespace {

TEST(PlainFileName, RefusesEverySystemsWayOut) {
  struct Case {
    std::string name;
    bool plain;
  };
  // Backslashes, colons and control characters are refused on every system, even where the file
  // system would allow them in a name. The NUL case needs its explicit length of 7, since a string
  // built from the literal alone would end after "a".
  const std::vector<Case> cases = {
      {"g_101500_48213377.mp4", true},
      {"Café.mp4", true},
      {"球場.mp4", true},
      {"🏐 rally.mp4", true},
      {".hidden.mp4", true},
      {"a..b.mp4", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b.mp4", false},
      {"../other/secret.mp4", false},
      {"/etc/passwd", false},
      {"x\\..\\..\\other\\secret.mp4", false},
      {"..\\secret.mp4", false},
      {"\\\\server\\share\\a.mp4", false},
      {"C:\\Users\\a.mp4", false},
      {"C:a.mp4", false},
      {"a.mp4:stream", false},
      {std::string("a\0b.mp4", 7), false},
      {"line\nbreak.mp4", false},
      {"tab\t.mp4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_plain_file_name(c.name), c.plain);
  }
}

TEST(PlainFileName, DeviceNamesAndTrailingDotsOnlyMatterOnWindows) {
#ifdef _WIN32
  const bool plain = false;
#else
  const bool plain = true;  // ordinary names here
#endif
  for (const std::string name : {"CON", "con.mp4", "NUL.txt", "aux", "COM1.mp4", "lpt9", "a.mp4.", "a.mp4 "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_plain_file_name(name), plain);
  }
  // Names that only resemble a device name stay plain everywhere: COM10 has a digit too many, and
  // icon merely ends in "con".
  for (const std::string name : {"CONSOLE.mp4", "COM10.mp4", "icon.mp4", "nul_x.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_plain_file_name(name));
  }
}

TEST(Utf8Path, RoundTripsAccentsCjkAndEmoji) {
  for (const std::string text : {"Café.mp4", "試合/球場.mp4", "🏐 final.mp4", "plain.mp4"}) {
    SCOPED_TRACE(text);
    const auto path = path_from_utf8(text);
    EXPECT_EQ(utf8_from_path(path), text);
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text is expected;
    // "試合/球場.mp4" leaves "球場.mp4".
    EXPECT_EQ(utf8_from_path(path.filename()), text.substr(text.rfind('/') + 1));
  }
}

TEST(FfmpegFileArg, AbsoluteAsItIsRelativeFromTheCurrentFolder) {
#ifdef _WIN32
  EXPECT_EQ(ffmpeg_file_arg("C:\\games\\a.mp4"), "C:\\games\\a.mp4");
  EXPECT_EQ(ffmpeg_file_arg("\\\\server\\share\\a.mp4"), "\\\\server\\share\\a.mp4");
#else
  EXPECT_EQ(ffmpeg_file_arg("/games/a.mp4"), "/games/a.mp4");
  // A drive letter means nothing here, so this is a relative name and gets the "./" prefix.
  EXPECT_EQ(ffmpeg_file_arg("C:\\games\\a.mp4"), "./C:\\games\\a.mp4");
#endif
  // The prefix keeps ffmpeg from taking a leading dash for an option, or the text before a colon
  // for a protocol.
  EXPECT_EQ(ffmpeg_file_arg("-i.mp4"), "./-i.mp4");
  EXPECT_EQ(ffmpeg_file_arg("http:x.mp4"), "./http:x.mp4");
  EXPECT_EQ(ffmpeg_file_arg(path_from_utf8("Café.mp4")), "./Café.mp4");
  // An empty path stays empty; "./" would turn it into the current folder.
  EXPECT_EQ(ffmpeg_file_arg(""), "");
}

TEST(ProgramLookup, SplitsThePathAndTriesOnlyExecutableExtensions) {
  // Left at its defaults, which the posix rows below rely on: a colon as separator and no
  // extensions added.
  LookupRules posix;
  LookupRules mac;
  mac.front_folders = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
  LookupRules windows;
  windows.list_separator = ';';
  windows.extensions = {".exe", ".com"};
  windows.windows_paths = true;
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string program;
    std::string path;
    const LookupRules* rules;
    V expected;
  };
  // Order matters, as the first candidate has precedence. In "/usr/bin::/bin/" the empty middle
  // entry means the current folder, giving "./ffmpeg", and the final slash is not doubled. For
  // mac, /usr/local/bin is also a front folder, so it appears once, at its earlier place.
  const std::vector<Case> cases = {
      {"posix path", "ffmpeg", "/usr/bin::/bin/", &posix, V{"/usr/bin/ffmpeg", "./ffmpeg", "/bin/ffmpeg"}},
      {"posix name with separator", "bin/ffmpeg", "/usr/bin", &posix, V{"bin/ffmpeg"}},
      {"posix backslash is a name", "a\\ffmpeg", "/usr/bin", &posix, V{"/usr/bin/a\\ffmpeg"}},
      {"posix semicolon is not a separator", "ffmpeg", "/a;/b", &posix, V{"/a;/b/ffmpeg"}},
      {"mac package folders first, once", "ffmpeg", "/usr/bin:/usr/local/bin", &mac,
       V{"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/opt/local/bin/ffmpeg", "/usr/bin/ffmpeg"}},
      {"windows extensions", "ffmpeg", "C:\\ff\\bin;\"C:\\Program Files\\x\"", &windows,
       V{"C:\\ff\\bin\\ffmpeg.exe", "C:\\ff\\bin\\ffmpeg.com", "C:\\Program Files\\x\\ffmpeg.exe",
         "C:\\Program Files\\x\\ffmpeg.com"}},
      {"windows name with extension", "ffmpeg.EXE", "C:\\bin", &windows, V{"C:\\bin\\ffmpeg.EXE"}},
      {"windows never a script", "ffmpeg.bat", "C:\\bin", &windows,
       V{"C:\\bin\\ffmpeg.bat.exe", "C:\\bin\\ffmpeg.bat.com"}},
      {"windows path", "C:\\ff\\ffmpeg", "C:\\bin", &windows, V{"C:\\ff\\ffmpeg.exe", "C:\\ff\\ffmpeg.com"}},
      {"windows colon is not a separator", "ffmpeg.exe", "C:\\a:b", &windows, V{"C:\\a:b\\ffmpeg.exe"}},
      {"empty name", "", "/usr/bin", &posix, V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_lookup_candidates(c.program, c.path, *c.rules), c.expected);
  }
}

}  // namespace
}  // namespace skarvel
