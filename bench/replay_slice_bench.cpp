// A one-POI scene preview two ways, on a generated clip:
//  - the single command (render_scene), which interpolates its one replay
//    on one core;
//  - the way a preview is made: the replay interpolated in time slices, one
//    process per core, then the scene assembled from it;
// with their frames compared, and the slices' figures put on paper for 8
// and 16 cores.
//   replay_slice_bench [WxH] [replay-seconds] [slices]
//     (default 1280x720, 2, cores): both ways in one run, with the ratio.
// Each way alone, to be timed from outside (for example by /usr/bin/time,
// in turns):
//   replay_slice_bench --prepare DIR [WxH] [replay-seconds]
//   replay_slice_bench --single DIR
//   replay_slice_bench --preview DIR [slices]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "skarvel/errors.h"
#include "skarvel/label_png.h"
#include "skarvel/platform/places.h"
#include "skarvel/probe.h"
#include "skarvel/process.h"
#include "skarvel/scene_render.h"
#include "skarvel/tools.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string framemd5(const fs::path& media) {
  return skarvel::run({"ffmpeg", "-v", "error", "-i", media.string(), "-map", "0:v", "-fps_mode",
                       "passthrough", "-f", "framemd5", "-"})
      .out;
}

// The checksums alone, every frame: a joined intermediate times its frames
// its own way.
std::vector<std::string> frame_hashes(const fs::path& media) {
  std::vector<std::string> hashes;
  const std::string text = framemd5(media);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
    at = end + 1;
  }
  return hashes;
}

int cores() { return skarvel::usable_cores(); }

// A prepared folder: the clip, its labels and the replay's length.
struct Setup {
  fs::path dir;
  fs::path clip;
  fs::path label;
  std::vector<fs::path> replay_labels;
  skarvel::ClipInfo info;
  skarvel::SceneParams params;
  skarvel::TimeWindow window;
};

Setup setup_of(const fs::path& dir) {
  Setup s;
  s.dir = dir;
  s.clip = dir / "clip.mp4";
  s.label = dir / "label.png";
  s.replay_labels = {dir / "replay.png"};
  double replay = 2.0;
  std::ifstream(dir / "replay-seconds") >> replay;
  s.info = skarvel::probe(s.clip);
  const double length = s.info.duration;
  s.params.pois = {length / 2};
  s.params.x2 = s.params.y2 = 1.0;
  s.params.x3 = s.params.y3 = replay / 2;
  s.params.slow_mo = true;
  s.params.show_label = true;
  s.params.label = "Scene 1";
  s.params = s.params.normalized(length);
  s.window = s.params.slow_window(s.params.pois[0], length);
  return s;
}

void prepare(const fs::path& dir, const std::string& size, double replay) {
  fs::create_directories(dir);
  const std::string length = std::to_string(replay + 4.0);
  const auto made = skarvel::run(
      {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
       "testsrc2=size=" + size + ":rate=30:duration=" + length, "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=" + length, "-c:v", "libx264", "-preset",
       "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", (dir / "clip.mp4").string()});
  if (!made.ok()) throw skarvel::ToolError("cannot generate the clip: " + made.err);
  std::ofstream(dir / "replay-seconds") << replay;
  const skarvel::ClipInfo info = skarvel::probe(dir / "clip.mp4");
  skarvel::make_label_png("Scene 1", dir / "label.png", info.width);
  skarvel::make_label_png("Scene 1 replay", dir / "replay.png", info.width);
}

void single(const Setup& s, const fs::path& out) {
  skarvel::render_scene(s.clip, out, s.params, s.label, s.replay_labels, s.info, 60);
}

int preview(const Setup& s, const fs::path& replay, const fs::path& out, int slices) {
  const int used = skarvel::render_replay(s.clip, replay, s.window, {}, {}, slices);
  skarvel::assemble_scene(s.clip, out, s.params, s.label, s.replay_labels, {replay}, s.info, 60);
  return used;
}

int both(const std::string& size, double replay, int slices) {
  const fs::path dir =
      fs::temp_directory_path() / ("skarvel-slice-bench-" + std::to_string(::getpid()));
  int rc = 0;
  try {
    prepare(dir, size, replay);
    const Setup s = setup_of(dir);
    skarvel::_video_encoder_args();  // chosen outside the timed runs
    skarvel::_decode_hwaccel_args();

    auto start = Clock::now();
    single(s, dir / "single.mp4");
    const double single_s = seconds_since(start);

    start = Clock::now();
    skarvel::render_replay(s.clip, dir / "whole.mkv", s.window);
    const double whole_replay_s = seconds_since(start);

    start = Clock::now();
    const int used = skarvel::render_replay(s.clip, dir / "sliced.mkv", s.window, {}, {}, slices);
    const double sliced_replay_s = seconds_since(start);
    const auto assemble_start = Clock::now();
    skarvel::assemble_scene(s.clip, dir / "preview.mp4", s.params, s.label, s.replay_labels,
                            {dir / "sliced.mkv"}, s.info, 60);
    const double assemble_s = seconds_since(assemble_start);
    const double preview_s = seconds_since(start);

    // The interpolated frames must be equal; the final encodes are
    // compared too, though an encoder on a loaded machine may differ.
    const bool same_replay = frame_hashes(dir / "sliced.mkv") == frame_hashes(dir / "whole.mkv");
    const bool same_scene = frame_hashes(dir / "preview.mp4") == frame_hashes(dir / "single.mp4");
    std::printf("one-POI scene: %s, %.1f s replay, %d cores, %d slices used, lead-in %.2f s\n",
                size.c_str(), s.window.length(), cores(), used, skarvel::REPLAY_SLICE_LEAD_S);
    std::printf("single command:               %.2f s\n", single_s);
    std::printf("replay in one run:            %.2f s\n", whole_replay_s);
    std::printf("replay in %d slices:           %.2f s\n", used, sliced_replay_s);
    std::printf("assembly:                     %.2f s\n", assemble_s);
    std::printf("preview (slices + assembly):  %.2f s\n", preview_s);
    std::printf("ratio preview/single:         %.3f (goal <= 0.60 on 2 cores)\n",
                preview_s / single_s);
    std::printf("same replay frames (framemd5): %s\n", same_replay ? "yes" : "NO");
    std::printf("same scene frames (framemd5):  %s\n", same_scene ? "yes" : "no (final encode)");
    // On paper: a slice of K interpolates L/K plus its lead-in and the
    // next slice's check frames; the assembly stays as measured.
    const double per_second = whole_replay_s / s.window.length();
    for (int k : {8, 16}) {
      const int ks = static_cast<int>(skarvel::_replay_slice_bounds(s.window, k).size()) + 1;
      const double slice_s =
          per_second * (s.window.length() / ks + skarvel::REPLAY_SLICE_LEAD_S +
                        static_cast<double>(skarvel::REPLAY_SLICE_CHECK_FRAMES) /
                            skarvel::REPLAY_FPS);
      std::printf("on paper, %2d cores: %d slices, replay %.2f s, preview %.2f s, ratio %.3f\n", k,
                  ks, slice_s, slice_s + assemble_s, (slice_s + assemble_s) / single_s);
    }
    if (!same_replay) rc = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replay_slice_bench: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 2 && std::strcmp(argv[1], "--prepare") == 0) {
      prepare(argv[2], argc > 3 ? argv[3] : "1280x720", argc > 4 ? std::atof(argv[4]) : 2.0);
      return 0;
    }
    if (argc > 2 && std::strcmp(argv[1], "--single") == 0) {
      single(setup_of(argv[2]), fs::path(argv[2]) / "single.mp4");
      return 0;
    }
    if (argc > 2 && std::strcmp(argv[1], "--preview") == 0) {
      const int used = preview(setup_of(argv[2]), fs::path(argv[2]) / "replay.mkv",
                               fs::path(argv[2]) / "preview.mp4",
                               argc > 3 ? std::atoi(argv[3]) : cores());
      std::printf("%d slices\n", used);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replay_slice_bench: %s\n", e.what());
    return 1;
  }
  const std::string size = argc > 1 ? argv[1] : "1280x720";
  const double replay = argc > 2 ? std::atof(argv[2]) : 2.0;
  const int slices = argc > 3 ? std::atoi(argv[3]) : cores();
  return both(size, replay, slices);
}
