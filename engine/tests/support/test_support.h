#pragma once
// Shared helpers of the test suites: temporary folders, tiny media clips
// generated with the system ffmpeg (cached between test processes), and fake
// ffmpeg/ffprobe scripts put first on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Tests that run real media tools or fake ones begin with these: the test
// is skipped, with the reason, where the tools cannot run (fake tools are
// POSIX shell scripts; Windows builds find no ffmpeg unless one is
// installed).
#define SKARVEL_NEEDS_SHELL()                                                               \
  do {                                                                                      \
    if (auto why = ::skarvel::test::missing_shell()) GTEST_SKIP() << *why;                  \
  } while (0)
#define SKARVEL_NEEDS_FFMPEG()                                                              \
  do {                                                                                      \
    if (auto why = ::skarvel::test::missing_ffmpeg()) GTEST_SKIP() << *why;                 \
  } while (0)

namespace skarvel::test {

namespace fs = std::filesystem;

// Why tests of fake tools / of real ffmpeg runs cannot run here; nothing
// when they can.
std::optional<std::string> missing_shell();
std::optional<std::string> missing_ffmpeg();

// Sets (or, with nullptr, removes) an environment variable.
void set_env(const char* name, const char* value);

// A fresh folder under the system temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct ClipSpec {
  double seconds = 3.0;
  int width = 160;
  int height = 120;
  int fps = 30;
  bool audio = true;
};

// A tiny H.264/AAC MP4 made with the system ffmpeg (test pattern picture, a
// sine tone). Generated once per clip into the fixture cache and reused by
// later tests and test processes; the returned file must not be modified:
// copy it (copy_clip) into a game folder.
fs::path fixture_clip(const ClipSpec& clip = {});

// Copies a fixture clip to `dest` (creating folders) and returns dest.
fs::path copy_clip(const ClipSpec& clip, const fs::path& dest);

// A file with a video extension that is not a video.
fs::path write_not_a_video(const fs::path& dest);

void write_text(const fs::path& path, const std::string& text);
std::string read_text(const fs::path& path);

// Every entry below `root` (relative path) with its kind, size and
// modification time, links not followed: equal snapshots mean nothing was
// added, removed or written.
std::map<std::string, std::string> tree_snapshot(const fs::path& root);

// Puts executable scripts first on PATH for the object's lifetime and
// restores PATH afterwards. Scripts are /bin/sh bodies.
class FakeTools {
 public:
  FakeTools();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;
  // Writes `dir/name` with "#!/bin/sh\n" + body, mode 0755.
  fs::path add(const std::string& name, const std::string& body);
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_path_;
};

// Stream duration (seconds) of the first stream of `kind` ("video" or
// "audio") of a media file, read with ffprobe; -1 when absent.
double stream_duration(const fs::path& media, const std::string& kind);

// Whether two renders of the same inputs show the same thing: the same frame
// times, identical sound, and every picture within 40 dB PSNR of the other's.
// Checksums of the pictures are not compared: encodes of identical inputs on
// a loaded machine are not always bit-identical (one in four differed, by
// 46.7 dB at worst), while a wrong, stale or damaged piece changes the
// timing, the sound or a picture far more.
::testing::AssertionResult same_render(const fs::path& a, const fs::path& b);

}  // namespace skarvel::test
