/*
 * Joins rendered scenes into one reel and marks where each begins. Probed durations are summed
 * into back-to-back chapters, which are passed to the join and also written as a plain text list
 * beside the reel. The text helpers work on the finished chapter vector, so the list and the
 * metadata share the same times.
 */
#include "skarvel/chapters.h"

#include <cmath>
#include <cstdio>

#include "skarvel/atomic_file.h"
#include "skarvel/cuts.h"
#include "skarvel/errors.h"
#include "skarvel/numfmt.h"
#include "skarvel/probe.h"
#include "skarvel/scene_params.h"

namespace skarvel {

namespace fs = std::filesystem;

// Each chapter starts where the previous one ends, and a negative duration counts as zero: 4, -1
// and 2.5 give 0 to 4, 4 to 4 and 4 to 6.5.
std::vector<Chapter> chapters_from(const std::vector<std::string>& titles,
                                   const std::vector<double>& durations) {
  if (titles.size() != durations.size()) throw InternalError("chapters: one title per scene");
  std::vector<Chapter> chapters;
  double at = 0.0;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const double end = at + std::max(0.0, durations[i]);
    chapters.push_back({at, end, titles[i]});
    at = end;
  }
  return chapters;
}

std::string chapter_title(const SceneParams& params, int scene_number) {
  if (params.show_label && !params.label.empty()) return params.label;
  return "Scene " + std::to_string(scene_number);
}

std::string chapter_time_text(double start, bool long_reel) {
  // Rounded down: the jump lands on the scene's first second, never after
  // its start.
  const auto s = static_cast<long long>(std::floor(std::max(0.0, start)));
  char text[32];
  if (long_reel) {
    // 3725 seconds gives "1:02:05" here and "62:05" in the short form.
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

// Chapters abut from zero, so the last end is the length of the whole reel. The answer sets one
// time format for the entire list.
bool is_long_reel(const std::vector<Chapter>& chapters) {
  return !chapters.empty() && chapters.back().end >= LONG_REEL_S;
}

std::string chapter_list_text(const std::vector<Chapter>& chapters) {
  const bool long_reel = is_long_reel(chapters);
  std::string text;
  for (const auto& chapter : chapters) {
    std::string title = chapter.title;
    // A line break inside a title would split its entry over two lines of the list.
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
  // Whole milliseconds, to match the 1/1000 time base: 1.2346 s becomes 1235.
  auto ms = [](double seconds) { return format_int(std::llround(seconds * 1000.0)); };
  std::string text = ";FFMETADATA1\n";
  for (const auto& chapter : chapters) {
    text += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + ms(chapter.start) + "\nEND=" + ms(chapter.end) +
            "\ntitle=";
    for (char c : chapter.title) {
      // These characters have a meaning in the metadata format, so a backslash goes before them;
      // carriage returns are dropped.
      if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n') text += '\\';
      if (c != '\r') text += c;
    }
    text += '\n';
  }
  return text;
}

std::vector<Chapter> join_reel(const std::vector<fs::path>& scenes,
                               const std::vector<std::string>& titles, const fs::path& master) {
  std::vector<double> durations;
  for (const auto& result : probe_many(scenes)) {
    // One unreadable scene stops the join before anything is written, since later start times
    // depend on its length.
    if (!result.ok()) throw ToolError(result.error);
    durations.push_back(result.info->duration);
  }
  const std::vector<Chapter> chapters = chapters_from(titles, durations);
  fs::create_directories(master.parent_path());
  const fs::path part = hidden_part_path(master);
  RemoveOnExit cleanup(part);
  concat_scenes(scenes, part, chapters);
  std::error_code ec;
  fs::rename(part, master, ec);
  if (ec) throw Error("Cannot replace " + master.string() + ": " + ec.message());
  // Written only once the reel is in place, so a failed join leaves an earlier list as it was.
  write_file_atomic(chapter_list_path(master), chapter_list_text(chapters));
  return chapters;
}

}  // namespace skarvel
