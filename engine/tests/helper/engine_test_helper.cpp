// A second process for the tests that need one:
//   engine_test_helper edit-loop CLIPS_JSON CLIP COUNT
//     edits CLIP COUNT times through its own store (clicks 1, then 1 2, ...)
//     and, before each edit, checks in the file that none of its earlier
//     edits was lost; exits 3 naming the first loss.
//   engine_test_helper open GAME_DIR
//     opens the game and prints how many ffprobe runs that took.
//   engine_test_helper remember-many CACHE_DIR PREFIX COUNT
//     records COUNT clips' pieces (PREFIX1 ... PREFIXCOUNT) in the game's
//     piece index, one call each; exits 1 at the first failure.
//   engine_test_helper lease-and-wait CACHE_DIR PIECE PID_FILE
//     leases PIECE for a render of its own, writes its pid to PID_FILE and
//     waits to be killed.
//   engine_test_helper start-and-wait PID_FILE PROGRAM [ARG...]
//     starts PROGRAM through the launcher, writes its pid to PID_FILE and
//     waits to be killed.
#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "skarvel/atomic_file.h"
#include "skarvel/platform/files.h"
#include "skarvel/clips_json.h"
#include "skarvel/probe.h"
#include "skarvel/process.h"
#include "skarvel/project.h"
#include "skarvel/render_pieces.h"
#include "skarvel/sidecar.h"

namespace {

int edit_loop(const std::string& clips_json, const std::string& clip, int count) {
  skarvel::SidecarStore store(clips_json);
  std::vector<double> clicks;
  for (int i = 1; i <= count; ++i) {
    // Read as any other reader of the file would: sharing it with writers
    // (on Windows a plain open would hold up, or fail beside, the other
    // process's replace).
    const std::optional<std::string> text = skarvel::read_file_shared(clips_json);
    if (!text) {
      std::fprintf(stderr, "%s: cannot read %s before edit %d\n", clip.c_str(), clips_json.c_str(), i);
      return 3;
    }
    const skarvel::Project on_disk = skarvel::read_clips_json(*text, clips_json);
    const skarvel::ClipState* mine = on_disk.clips.find(clip);
    if (!mine || mine->clicks != clicks) {
      std::fprintf(stderr, "%s: edit %zu lost before edit %d\n", clip.c_str(), clicks.size(), i);
      return 3;
    }
    clicks.push_back(i);
    store.update_clip(clip, {{"clicks", clicks}});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "edit-loop") {
      return edit_loop(args[1], args[2], std::atoi(args[3].c_str()));
    }
    if (args.size() == 2 && args[0] == "open") {
      skarvel::open_project(args[1]);
      std::printf("%llu\n", static_cast<unsigned long long>(skarvel::probe_run_count()));
      return 0;
    }
    if (args.size() == 4 && args[0] == "remember-many") {
      const skarvel::PieceStore pieces(args[1]);
      const int count = std::atoi(args[3].c_str());
      for (int i = 1; i <= count; ++i) {
        const std::string clip = args[2] + std::to_string(i);
        pieces.remember(clip, {pieces.path("scene", clip, ".mp4")});
      }
      return 0;
    }
    if (args.size() == 4 && args[0] == "lease-and-wait") {
      const skarvel::PieceStore pieces(args[1]);
      pieces.lease({pieces.dir() / args[2]});
      skarvel::write_file_atomic(args[3], std::to_string(::getpid()));
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (args.size() >= 3 && args[0] == "start-and-wait") {
      const auto child = skarvel::Process::start(
          std::vector<std::string>(args.begin() + 2, args.end()),
          {skarvel::Stream::Null, skarvel::Stream::Null});
      skarvel::write_file_atomic(args[1], std::to_string(child->pid()));
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: see the top of engine_test_helper.cpp\n");
  return 2;
}
