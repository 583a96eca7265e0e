/*
 * Joins rendered scenes into one reel with chapter marks and a text list. join_reel adds up the
 * probed durations to predict where each scene starts, concatenates the scenes into a hidden
 * working file and looks up the real starts among its keyframes. A second ffmpeg run then copies
 * the joined streams, together with the chapters, into another working file. That one is renamed
 * onto the master and the list is written last, so a failure before the rename leaves an earlier
 * master as it was.
 */
#include "skarvel/chapters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "skarvel/atomic_file.h"
#include "skarvel/cuts.h"
#include "skarvel/errors.h"
#include "skarvel/numfmt.h"
#include "skarvel/probe.h"
#include "skarvel/process.h"
#include "skarvel/tools.h"
#include "skarvel/scene_params.h"

namespace skarvel {

namespace fs = std::filesystem;

std::string chapter_title(const SceneParams& params, int scene_number) {
  if (params.show_label && !params.label.empty()) return params.label;
  return "Scene " + std::to_string(scene_number);
}

std::string chapter_time_text(double start, bool long_reel) {
  // Rounded down: the jump lands on the scene's first second, never after
  // its start.
  const auto s = static_cast<long long>(std::floor(std::max(0.0, start)));
  char text[32];
  // 3725.9 seconds become 1:02:05 in a long reel and 62:05 in any other.
  if (long_reel) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

bool is_long_reel(const std::vector<Chapter>& chapters) {
  return !chapters.empty() && chapters.back().end >= LONG_REEL_S;
}

std::string chapter_list_text(const std::vector<Chapter>& chapters) {
  // Decided once for the whole list, from the last chapter's end, so that all lines share one time
  // format.
  const bool long_reel = is_long_reel(chapters);
  std::string text;
  for (const auto& chapter : chapters) {
    std::string title = chapter.title;
    for (char& c : title)
      if (c == '\n' || c == '\r') c = ' ';
    text += chapter_time_text(chapter.start, long_reel) + " " + title + "\n";
  }
  return text;
}

fs::path chapter_list_path(const fs::path& master) {
  return master.parent_path() / (master.stem().string() + "_chapters.txt");
}

std::string _ffmetadata_text(const std::vector<Chapter>& chapters) {
  auto ms = [](double seconds) { return format_int(std::llround(seconds * 1000.0)); };
  std::string text = ";FFMETADATA1\n";
  for (const auto& chapter : chapters) {
    text += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + ms(chapter.start) + "\nEND=" + ms(chapter.end) +
            "\ntitle=";
    for (char c : chapter.title) {
      // The metadata format reserves these characters, so each gets a backslash: a title A=B is
      // written A\=B. Carriage returns are dropped.
      if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n') text += '\\';
      if (c != '\r') text += c;
    }
    text += '\n';
  }
  return text;
}

// The first scene starts at 0. Each later one snaps to the keyframe nearest its predicted time, or
// keeps the predicted time, rounded up, when no keyframe lies within half a second of it.
std::vector<double> _scene_starts(const std::vector<double>& predicted,
                                  const std::vector<std::int64_t>& keyframes,
                                  std::pair<std::int64_t, std::int64_t> time_base) {
  const auto [num, den] = time_base;
  if (num <= 0 || den <= 0) throw InternalError("chapters: bad time base");
  // Milliseconds rounded up of a presentation time (exact, in integers).
  auto ceil_ms = [&](std::int64_t pts) {
    const std::int64_t scaled = pts * num * 1000;
    // Integer division truncates toward zero, so positive values need den - 1 added while negative
    // ones already round up. With time base 1/15360, pts 30976 is 2016.67 ms and gives 2.017.
    return static_cast<double>(scaled >= 0 ? (scaled + den - 1) / den : -(-scaled / den)) / 1000.0;
  };
  std::vector<double> starts;
  if (predicted.empty()) return starts;
  starts.push_back(0.0);
  const std::int64_t first =
      keyframes.empty() ? 0 : *std::min_element(keyframes.begin(), keyframes.end());
  for (std::size_t i = 1; i < predicted.size(); ++i) {
    // The expected time in time-base units, counted from the first frame.
    const double target = first + predicted[i] * static_cast<double>(den) / static_cast<double>(num);
    const std::int64_t* best = nullptr;
    for (const auto& k : keyframes)
      if (!best || std::abs(k - target) < std::abs(*best - target)) best = &k;
    const double half_second = 0.5 * static_cast<double>(den) / static_cast<double>(num);
    const std::int64_t at =
        best && std::abs(*best - target) <= half_second ? *best : std::llround(std::ceil(target));
    // Keeps the starts from running backwards, so that no chapter ends before it begins.
    starts.push_back(std::max(starts.back(), ceil_ms(at)));
  }
  return starts;
}

std::vector<std::string> _keyframe_probe_args(const fs::path& file,
                                              const std::vector<double>& predicted) {
  // Reads one packet at the beginning, for the time the timestamps count from, then one second
  // around each predicted start: 12.5 is searched from 12 to 13. This spares listing every packet
  // of a long reel.
  std::string intervals = "%+#1";
  for (std::size_t i = 1; i < predicted.size(); ++i) {
    intervals += "," + format_seconds3(std::max(0.0, predicted[i] - 0.5)) + "%+" +
                 format_seconds3(1.0);
  }
  return {"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", intervals,
          "-show_entries", "stream=time_base:packet=pts,flags", "-of", "json",
          _ffmpeg_file_arg(file)};
}

std::vector<std::string> _chapter_mux_args(const fs::path& joined, const fs::path& metadata_file,
                                           const fs::path& output) {
  // Streams come from the first input and chapters from the second. Copying avoids another encode,
  // and faststart moves the index to the front so playback can begin early.
  return {"ffmpeg", "-y", "-hide_banner", "-loglevel", "warning",
          "-i", _ffmpeg_file_arg(joined), "-i", _ffmpeg_file_arg(metadata_file),
          "-map", "0", "-map_chapters", "1", "-c", "copy", "-movflags", "+faststart",
          _ffmpeg_file_arg(output)};
}

namespace {

// Where each scene starts in the joined file (see _scene_starts).
std::vector<double> measured_starts(const fs::path& joined, const std::vector<double>& predicted) {
  const RunResult r = run(_keyframe_probe_args(joined, predicted));
  if (r.status != 0) throw ToolError("Cannot read the joined reel: " + r.err);
  // With exceptions off, unreadable output becomes a value that is not an object, so it ends in
  // the time base error below.
  const auto doc = nlohmann::json::parse(r.out, nullptr, false);
  std::pair<std::int64_t, std::int64_t> time_base{0, 0};
  std::vector<std::int64_t> keyframes;
  if (doc.is_object()) {
    for (const auto& stream : doc.value("streams", nlohmann::json::array())) {
      const std::string tb = stream.value("time_base", "");
      long long num = 0, den = 0;
      if (std::sscanf(tb.c_str(), "%lld/%lld", &num, &den) == 2) time_base = {num, den};
    }
    for (const auto& packet : doc.value("packets", nlohmann::json::array())) {
      if (packet.contains("pts") && packet["pts"].is_number_integer() &&
          packet.value("flags", "").find('K') != std::string::npos)
        keyframes.push_back(packet["pts"].get<std::int64_t>());
    }
  }
  if (time_base.first <= 0 || time_base.second <= 0)
    throw ToolError("Cannot read the joined reel's video time base");
  return _scene_starts(predicted, keyframes, time_base);
}

void write_working_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw Error("Cannot write " + path.string());
}

}  // namespace

std::vector<Chapter> join_reel(const std::vector<fs::path>& scenes,
                               const std::vector<std::string>& titles, const fs::path& master) {
  if (titles.size() != scenes.size()) throw InternalError("chapters: one title per scene");
  std::vector<double> durations;
  for (const auto& result : probe_many(scenes)) {
    if (!result.ok()) throw ToolError(result.error);
    durations.push_back(result.info->duration);
  }
  std::vector<double> predicted;
  double total = 0.0;
  for (double d : durations) {
    // Each scene is predicted at the sum of the durations before it: 10, 5 and 8 seconds give 0,
    // 10 and 15.
    predicted.push_back(total);
    total += std::max(0.0, d);
  }
  fs::create_directories(master.parent_path());
  // The extra ".joined" keeps this name apart from the master's own part file, as both carry the
  // same process and thread.
  const fs::path joined =
      hidden_part_path(master.parent_path() / (master.stem().string() + ".joined" +
                                               master.extension().string()));
  RemoveOnExit joined_cleanup(joined);
  concat_scenes(scenes, joined);

  const std::vector<double> starts = measured_starts(joined, predicted);
  std::vector<Chapter> chapters;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    // A chapter ends where the next begins, leaving no gaps; the last ends at the summed durations
    // rounded up to a millisecond, but not before its own start.
    const double end = i + 1 < starts.size() ? starts[i + 1]
                                             : std::max(starts[i], std::ceil(total * 1000) / 1000);
    chapters.push_back({starts[i], end, titles[i]});
  }

  const fs::path part = hidden_part_path(master);
  RemoveOnExit cleanup(part);
  const fs::path metadata = _concat_metadata_path(part);
  RemoveOnExit metadata_cleanup(metadata);
  write_working_file(metadata, _ffmetadata_text(chapters));
  const RunResult r = run(_chapter_mux_args(joined, metadata, part));
  if (r.status != 0) throw ToolError("concat failed:\n" + r.err);
  std::error_code ec;
  fs::rename(part, master, ec);
  if (ec) throw Error("Cannot replace " + master.string() + ": " + ec.message());
  write_file_atomic(chapter_list_path(master), chapter_list_text(chapters));
  return chapters;
}

}  // namespace skarvel
