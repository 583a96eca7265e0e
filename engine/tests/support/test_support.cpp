/*
 * Makes and caches small test clips, puts fake tools on PATH, and compares folders and rendered
 * files. A clip is encoded once by fixture_clip into SKARVEL_FIXTURE_DIR, and copy_clip hands
 * tests their own copy of its bytes. Renders are compared in stages by same_render: frame timing
 * and sound from framemd5 listings, then picture by picture through PSNR. PATH is shared by the
 * whole process, so a FakeTools object affects everything that looks tools up while it lives.
 */
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "skarvel/atomic_file.h"
#include "skarvel/numfmt.h"
#include "skarvel/process.h"

namespace skarvel::test {

std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto status = entry.symlink_status();
    // last_write_time follows links and would throw on a dangling one, so a link gets 0 instead.
    // Folders get size 0 below, since file_size is meant for regular files.
    const auto mtime = fs::is_symlink(status) ? 0 : entry.last_write_time().time_since_epoch().count();
    const auto size = fs::is_regular_file(status) ? entry.file_size() : 0;
    entries[fs::relative(entry.path(), root).string()] = std::to_string(static_cast<int>(status.type())) +
                                                         ":" + std::to_string(size) + ":" + std::to_string(mtime);
  }
  return entries;
}

fs::path fixture_clip(const ClipSpec& clip) {
  const fs::path dir = SKARVEL_FIXTURE_DIR;
  fs::create_directories(dir);
  std::ostringstream name;
  // The name is the cache key and must carry every ClipSpec field, or two different clips would
  // share one file. Changing the ffmpeg arguments below does not replace clips already in the
  // cache.
  name << "clip_" << clip.width << "x" << clip.height << "_" << clip.fps << "fps_"
       << format_float(clip.seconds) << "s" << (clip.audio ? "" : "_silent") << ".mp4";
  const fs::path out = dir / name.str();
  if (fs::exists(out)) return out;

  // Generated under a per-process name and renamed into place, so parallel
  // test processes never see a half-written fixture.
  const fs::path tmp = hidden_part_path(out);
  const std::string size = std::to_string(clip.width) + "x" + std::to_string(clip.height);
  std::vector<std::string> argv = {
      "ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
      "testsrc2=size=" + size + ":rate=" + std::to_string(clip.fps) + ":duration=" +
          format_float(clip.seconds)};
  if (clip.audio) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=48000:duration=" +
                                 format_float(clip.seconds)});
  }
  // The keyframe interval equals the frame rate, so at 30 fps a keyframe comes at least every 30
  // frames, or once a second.
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g",
                           std::to_string(clip.fps), "-pix_fmt", "yuv420p"});
  if (clip.audio) argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "64k"});
  argv.insert(argv.end(), {"-movflags", "+faststart", tmp.string()});
  RunOptions opts;
  // Sends ffmpeg's messages to r.out, which the exception below quotes.
  opts.merge_stderr = true;
  const RunResult r = run(argv, opts);
  if (!r.ok()) {
    fs::remove(tmp);
    throw std::runtime_error("cannot generate fixture " + out.string() + ": " + r.out);
  }
  fs::rename(tmp, out);
  return out;
}

fs::path copy_clip(const ClipSpec& clip, const fs::path& dest) {
  const fs::path src = fixture_clip(clip);
  if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
  // The bytes only: some file systems (a FAT stick) refuse to take permissions.
  const std::string bytes = read_text(src);
  std::error_code ec;
  // Writing over an existing link would go through to its target; removing the entry first makes
  // dest a new file of its own.
  fs::remove(dest, ec);
  write_text(dest, bytes);
  return dest;
}

fs::path write_not_a_video(const fs::path& dest) {
  write_text(dest, "this is not a video\n");
  return dest;
}

FakeTools::FakeTools() {
  const char* old = std::getenv("PATH");
  old_path_ = old ? old : "";
  // The folder comes first so that its scripts win over installed tools of the same name. With an
  // empty old PATH the colon is left out, because an empty PATH element means the current
  // directory.
  const std::string path = dir_.path().string() + (old_path_.empty() ? "" : ":" + old_path_);
  set_env("PATH", path.c_str());
}

// This body runs before dir_ is destroyed, so PATH stops naming the folder before it is deleted.
FakeTools::~FakeTools() { set_env("PATH", old_path_.c_str()); }

fs::path FakeTools::add(const std::string& name, const std::string& body) {
  const fs::path p = dir_.path() / name;
  write_text(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
  return p;
}

double stream_duration(const fs::path& media, const std::string& kind) {
  const RunResult r = run({"ffprobe", "-v", "error", "-print_format", "json", "-show_streams",
                           media.string()});
  if (!r.ok()) throw std::runtime_error("ffprobe failed on " + media.string() + ": " + r.err);
  const auto doc = nlohmann::json::parse(r.out);
  for (const auto& s : doc.value("streams", nlohmann::json::array())) {
    // ffprobe writes the duration as a JSON string, hence the stod. A stream of the right kind
    // without a duration is passed over, and the search goes on to the next one.
    if (s.value("codec_type", "") == kind && s.contains("duration")) {
      return std::stod(s["duration"].get<std::string>());
    }
  }
  return -1.0;
}

namespace {

// The lines of one stream in an ffmpeg framemd5 listing, with or without
// the checksum at their end.
std::vector<std::string> stream_lines(const std::string& listing, char stream, bool with_hash) {
  std::vector<std::string> lines;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    // Header lines of the listing start with # and drop out here. Without the hash, a line is cut
    // at its last comma: "0, 5, 5, 1, 28800, <md5>" becomes "0, 5, 5, 1, 28800", which keeps the
    // timing and size.
    if (line.empty() || line[0] != stream) continue;
    lines.push_back(with_hash ? line : line.substr(0, line.rfind(',')));
  }
  return lines;
}

std::string framemd5_of(const fs::path& media) {
  const RunResult r = run({"ffmpeg", "-v", "error", "-i", media.string(), "-f", "framemd5", "-"});
  if (r.status != 0) throw std::runtime_error("framemd5 of " + media.string() + ": " + r.err);
  return r.out;
}

// The lowest PSNR of any video frame of `a` against the same frame of `b`.
double lowest_psnr(const fs::path& a, const fs::path& b) {
  const RunResult r = run({"ffmpeg", "-v", "error", "-i", a.string(), "-i", b.string(), "-lavfi",
                           "[0:v][1:v]psnr=stats_file=-", "-f", "null", "-"});
  if (r.status != 0) throw std::runtime_error("PSNR of " + a.string() + ": " + r.err);
  // Identical frames report inf and are skipped, so two equal videos return this starting value,
  // well above the limit in same_render.
  double lowest = 1000.0;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("psnr_avg:");
    if (at == std::string::npos) continue;
    // 9 is the length of "psnr_avg:". In "psnr_avg:46.70 " the space lies 14 past at, which leaves
    // 5 characters, 46.70.
    const std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
    if (value != "inf") lowest = std::min(lowest, std::stod(value));
  }
  return lowest;
}

}  // namespace

::testing::AssertionResult same_render(const fs::path& a, const fs::path& b) {
  const std::string la = framemd5_of(a), lb = framemd5_of(b);
  // Checked before the PSNR, which pairs frames and means little if their number or times differ.
  // Stream 0 is taken as the picture and stream 1 as the sound; two silent files give two empty
  // sound lists, which match.
  if (stream_lines(la, '0', false) != stream_lines(lb, '0', false))
    return ::testing::AssertionFailure() << "the video frames differ in number or timing";
  if (stream_lines(la, '1', true) != stream_lines(lb, '1', true))
    return ::testing::AssertionFailure() << "the sound differs";
  const double psnr = lowest_psnr(a, b);
  if (psnr < 40.0) return ::testing::AssertionFailure() << "a picture differs: " << psnr << " dB";
  return ::testing::AssertionSuccess();
}

}  // namespace skarvel::test
